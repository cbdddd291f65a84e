/*
 * Gives the fixed text shown for each send status, and builds the progress text from the Sending
 * text and byte counts.
 */
#include "app/StatusTexts.h"

const char* StatusText(TSendStatus Status)
{
    switch (Status) {
    case TSendStatus::Idle:
        return "Idle";
    case TSendStatus::Connecting:
        return "Connecting...";
    case TSendStatus::Sending:
        return "Sending Message....";
    case TSendStatus::EncodingFile:
        return "Encoding File";
    case TSendStatus::FileEncoded:
        return "File Encoded";
    case TSendStatus::FileNotFound:
        return "File not found!";
    case TSendStatus::AskingUserId:
        return "The server refused the User ID: waiting for another";
    case TSendStatus::AskingSender:
        return "No from Address: waiting for one";
    case TSendStatus::AskingRecipients:
        return "No To Address: waiting for one";
    case TSendStatus::Failure:
        return "SMTP Send Failure :-(";
    case TSendStatus::Sent:
        return "Idle  -  Message Sent!";
    case TSendStatus::Canceled:
        return "Canceled";
    }
    // Reached only for a value outside the listed enumerators, which gets an empty text.
    return "";
}

std::string ProgressText(int64_t BytesSent, int64_t BytesTotal)
{
    // Integer division truncates: 2500 of 10999 bytes reads "Sending Message....2kb of 10kb", with
    // no space after the dots.
    return StatusText(TSendStatus::Sending) + std::to_string(BytesSent / 1000) + "kb of " +
        std::to_string(BytesTotal / 1000) + "kb";
}
