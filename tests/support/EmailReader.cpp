/*
 * Runs the read_message.py script on a stored message and turns its output into a TReadMessage.
 * The combined stdout and stderr is read whole; a nonzero exit throws with that text. Each output
 * line is a key, a space and a hex value; values are decoded from hex and placed by key, and
 * address fields are split as "<field>-name" and "<field>-address". A key that fits no rule, or
 * data arriving before the entry it belongs to, throws with the whole output.
 */
#include "EmailReader.h"

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

// Takes the digits in pairs, so "4142" gives "AB"; a final unpaired digit is ignored and a non-hex
// pair makes stoi throw.
std::string FromHex(const std::string& Hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < Hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(Hex.substr(i, 2), nullptr, 16));
    return bytes;
}

} // namespace

TReadMessage ReadWithPythonEmail(const std::string& File)
{
    // 2>&1 puts the script's error text into output, so a failure message can show it.
    const std::string command = "/usr/bin/python3 " QP_SUPPORT_DIR "/read_message.py '" + File + "' 2>&1";
    // The deleter runs pclose on any exception path before the explicit close below.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        throw std::runtime_error("cannot run /usr/bin/python3");
    std::string output;
    std::array<char, 65536> chunk {};
    for (size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0;)
        output.append(chunk.data(), n);
    // release hands the stream over so pclose runs exactly once here and its exit status can be
    // checked.
    if (::pclose(pipe.release()) != 0)
        throw std::runtime_error("read_message.py failed: " + output);

    TReadMessage message;
    std::map<std::string, std::vector<TReadMessage::TAddress>*> addresses = {
        {"from", &message.From}, {"to", &message.To}, {"cc", &message.Cc}, {"bcc", &message.Bcc},
        {"reply-to", &message.ReplyTo}};
    std::istringstream lines(output);
    for (std::string key, hex; lines >> key;) {
        // After >> reads the key, getline takes the rest of the line including the separating
        // space, which substr(1) drops; a key with nothing after it yields an empty value.
        std::getline(lines, hex);
        const std::string value = FromHex(hex.empty() ? hex : hex.substr(1));
        // The field is everything before the last dash: "reply-to-name" gives field "reply-to" and
        // suffix "name"; a key without a dash is its own field.
        const size_t dash = key.rfind('-');
        const std::string field = dash == std::string::npos ? key : key.substr(0, dash);
        if (key == "subject")
            message.Subject = value;
        else if (key == "date")
            message.Date = value;
        else if (key == "message-id")
            message.MessageID = value;
        else if (key == "body")
            message.Body = value;
        else if (key == "attachment-name")
            message.Attachments.push_back({value, ""});
        else if (key == "attachment-data" && !message.Attachments.empty())
            message.Attachments.back().second = value;
        else if (key == "defect")
            message.Defects.push_back(value);
        else if (key == "longest-line")
            message.LongestLine = std::stoul(value);
        else if (addresses.count(field) && key.substr(dash + 1) == "name")
            addresses[field]->push_back({value, ""});
        else if (addresses.count(field) && key.substr(dash + 1) == "address" && !addresses[field]->empty())
            addresses[field]->back().second = value;
        else
            throw std::runtime_error("read_message.py said: " + output);
    }
    return message;
}
