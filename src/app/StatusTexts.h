// The status line's texts: one for each step of a send, and the progress text. The compose
// window and quillpost-send's progress output both take them from here.
#pragma once

#include <cstdint>
#include <string>

enum class TSendStatus : uint8_t {
    Idle, // nothing running, or the user ended the send in a prompt
    Connecting, // from the click until the server has greeted and taken the user id
    Sending, // the message is about to go (then the progress text)
    EncodingFile,
    FileEncoded,
    FileNotFound,
    AskingUserId, // the server refused the user id; the prompt for another is open
    AskingSender, // the prompt for the missing sender address is open
    AskingRecipients, // the prompt for the missing recipients is open
    Failure,
    Sent,
    Canceled, // the user stopped the send (Escape)
};

const char* StatusText(TSendStatus Status);

// "Sending Message....Nkb of Mkb": bytes of the message stream sent so far and its size,
// each divided by 1000 with the remainder dropped.
std::string ProgressText(int64_t BytesSent, int64_t BytesTotal);
