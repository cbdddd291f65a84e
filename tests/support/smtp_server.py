"""A real SMTP server for tests: aiosmtpd on a free 127.0.0.1 port.

Usage: smtp_server.py FOLDER [options]   (--help lists them: TLS, login, extensions)
Prints the port on the first line of stdout once it listens, then serves until
SIGTERM. Message N is stored as N.eml (the data as the server received it,
transparency dots removed) and N.envelope (the MAIL FROM address, then one
RCPT TO address per line; written last, so its presence means "stored"). Every attachment part K of a
multipart message is also decoded independently, as N.K.mime (Base64) and
N.K.uu (uuencode lines, "begin" and "end" lines skipped), so a test can compare it with the original file.
Every command line is logged to FOLDER/commands.log as "plain COMMAND ARGS" or
"tls COMMAND ARGS", so a test can see what went out before TLS.
"""
import argparse
import asyncio
import base64
import binascii
import hashlib
import hmac
import os
import re
import signal
import ssl

from aiosmtpd.smtp import SMTP, AuthResult


def parts_of(message):
    match = re.search(rb'boundary="([^"]+)"', message)
    if not match:
        return []
    delimiter = b"--" + match.group(1)
    pieces = message.split(delimiter + b"\r\n")
    parts = []
    for piece in pieces[1:]:
        piece = piece.split(b"\r\n" + delimiter + b"--\r\n")[0]
        head, _, body = piece.partition(b"\r\n\r\n")
        if b"Content-Disposition: attachment" in head:
            parts.append(body)
    return parts


def decode_mime(body):
    return binascii.a2b_base64(body.replace(b"\r\n", b""), strict_mode=False)


def decode_uu(body):
    lines = body.split(b"\r\n")
    out = bytearray()
    for line in lines:
        if line in (b"", b"`", b"end") or line.startswith(b"begin "):
            continue
        out += binascii.a2b_uu(line)
    return bytes(out)


def try_write(path, decode, body):
    try:
        data = decode(body)
    except (binascii.Error, ValueError):
        return
    with open(path, "wb") as f:
        f.write(data)


class Store:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, str(self.count))
        data = envelope.original_content
        with open(base + ".eml", "wb") as f:
            f.write(data)
        for k, body in enumerate(parts_of(data), 1):
            try_write(f"{base}.{k}.mime", decode_mime, body)
            try_write(f"{base}.{k}.uu", decode_uu, body)
        with open(base + ".envelope.tmp", "wb") as f:
            for address in [envelope.mail_from] + envelope.rcpt_tos:
                f.write(address.encode("utf-8", "surrogateescape") + b"\n")
        os.replace(base + ".envelope.tmp", base + ".envelope")
        return "250 Message accepted for delivery"


class Extended(Store):
    """The store, and PIPELINING in the EHLO reply when asked for."""

    def __init__(self, folder, options):
        super().__init__(folder)
        self.options = options

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.options.pipelining:
            responses.insert(1, "250-PIPELINING")
        return responses


class WithScram(Extended):
    """Also SCRAM-SHA-256 logins (aiosmtpd finds mechanisms by method name)."""

    async def auth_SCRAM__SHA__256(self, server, args):
        # RFC 5802 / 7677, the server side, written from the RFC.
        first = (base64.b64decode(args[1]) if len(args) > 1 else await server.challenge_auth(""))
        if not isinstance(first, bytes):   # the refusal is already sent
            return AuthResult(success=False, handled=True)
        gs2, _, bare = first.partition(b",,")
        fields = dict(f.split(b"=", 1) for f in bare.split(b","))
        nonce = fields[b"r"] + base64.b64encode(os.urandom(18))
        salt = os.urandom(16)
        iterations = 4096
        server_first = b"r=" + nonce + b",s=" + base64.b64encode(salt) + b",i=" + str(iterations).encode()
        final = await server.challenge_auth(server_first)
        if not isinstance(final, bytes):
            return AuthResult(success=False, handled=True)
        without_proof, _, proof = final.rpartition(b",p=")
        user, password = self.options.auth.split(":", 1)
        salted = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations)
        client_key = hmac.digest(salted, b"Client Key", "sha256")
        stored_key = hashlib.sha256(client_key).digest()
        auth_message = bare + b"," + server_first + b"," + without_proof
        signature = hmac.digest(stored_key, auth_message, "sha256")
        expected = bytes(a ^ b for a, b in zip(client_key, signature))
        final_fields = dict(f.split(b"=", 1) for f in without_proof.split(b","))
        good = (fields[b"n"] == user.encode() and final_fields[b"r"] == nonce
                and base64.b64decode(final_fields[b"c"]) == gs2 + b",,"
                and hmac.compare_digest(base64.b64decode(proof), expected))
        if not good:
            return AuthResult(success=False, handled=False)
        server_key = hmac.digest(salted, b"Server Key", "sha256")
        verifier = hmac.digest(server_key, auth_message, "sha256")
        if self.options.scram_wrong_verifier:
            verifier = bytes(b ^ 1 for b in verifier)
        answer = await server.challenge_auth(b"v=" + base64.b64encode(verifier))
        if answer != b"":
            return AuthResult(success=False, handled=not isinstance(answer, bytes))
        return AuthResult(success=True)


class LoggingSMTP(SMTP):
    """Logs each command line with whether TLS carried it."""

    def __init__(self, *args, log_path, implicit_tls, **kwargs):
        super().__init__(*args, **kwargs)
        self.log_path = log_path
        self.implicit_tls = implicit_tls
        for command, method in list(self._smtp_methods.items()):
            self._smtp_methods[command] = self.logged(command, method)

    def logged(self, command, method):
        async def run(arg):
            secure = self.implicit_tls or self._tls_protocol is not None
            with open(self.log_path, "a", encoding="utf-8", errors="surrogateescape") as f:
                f.write(f"{'tls' if secure else 'plain'} {command} {arg or ''}".rstrip() + "\n")
            await method(arg)
        return run


def options_of(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--cert", help="certificate chain (PEM): STARTTLS is offered")
    parser.add_argument("--key", help="the certificate's key (PEM)")
    parser.add_argument("--implicit-tls", action="store_true", help="TLS from the first byte")
    parser.add_argument("--require-starttls", action="store_true")
    parser.add_argument("--auth", help="USER:PASSWORD, the one login accepted")
    parser.add_argument("--auth-plain-text", action="store_true", help="offer AUTH without TLS")
    parser.add_argument("--scram", action="store_true", help="offer SCRAM-SHA-256")
    parser.add_argument("--scram-wrong-verifier", action="store_true")
    parser.add_argument("--size", type=int, default=0, help="SIZE limit in octets")
    parser.add_argument("--smtputf8", action="store_true")
    parser.add_argument("--pipelining", action="store_true", help="announce PIPELINING")
    return parser.parse_args(argv)


def authenticator_for(credentials):
    def check(server, session, envelope, mechanism, auth_data):
        user, password = credentials.split(":", 1)
        good = auth_data.login == user.encode() and auth_data.password == password.encode()
        return AuthResult(success=good, handled=False)
    return check


async def main(options):
    store = (WithScram if options.scram else Extended)(options.folder, options)
    context = None
    if options.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(options.cert, options.key)
    settings = dict(
        data_size_limit=options.size or None, hostname="localhost",
        enable_SMTPUTF8=options.smtputf8,
        log_path=os.path.join(options.folder, "commands.log"),
        implicit_tls=options.implicit_tls)
    if options.auth:
        settings["authenticator"] = authenticator_for(options.auth)
        settings["auth_require_tls"] = not (options.auth_plain_text or options.implicit_tls)
    if context and not options.implicit_tls:
        settings["tls_context"] = context
        settings["require_starttls"] = options.require_starttls
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: LoggingSMTP(store, **settings), host="127.0.0.1", port=0,
        ssl=context if options.implicit_tls else None)
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    print(server.sockets[0].getsockname()[1], flush=True)
    await stop
    server.close()


if __name__ == "__main__":
    asyncio.run(main(options_of()))
