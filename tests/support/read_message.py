"""Reads one stored message with Python's email package (policy.default), as a
mail reader would, and prints what it found: one "key hex" line per value, the
value's UTF-8 bytes (attachment data: its bytes) in hex.

Usage: read_message.py FILE
"""
import email
import sys
from email import policy


def out(key, value):
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    print(key, value.hex())


def main(path):
    with open(path, "rb") as f:
        raw = f.read()
    message = email.message_from_bytes(raw, policy=policy.default)
    out("subject", str(message["subject"] or ""))
    out("date", str(message["date"] or ""))
    out("message-id", str(message["message-id"] or ""))
    for field in ("from", "to", "cc", "bcc", "reply-to"):
        header = message[field]
        for address in header.addresses if header is not None else ():
            out(field + "-name", address.display_name)
            out(field + "-address", address.addr_spec)
    body = message.get_body(preferencelist=("plain", "html"))
    out("body", body.get_content().replace("\r\n", "\n") if body is not None else "")
    for part in message.iter_attachments():
        out("attachment-name", part.get_filename() or "")
        out("attachment-data", part.get_payload(decode=True) or b"")
    for part in message.walk():
        for defect in part.defects:
            out("defect", type(defect).__name__)
    out("longest-line", str(max(len(line.rstrip(b"\r")) for line in raw.split(b"\n"))))


if __name__ == "__main__":
    main(sys.argv[1])
