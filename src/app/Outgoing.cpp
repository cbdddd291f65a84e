/*
 * Rewrites a message's three recipient lists into single addresses and stamps its Date and
 * Message-ID.
 */
#include "Outgoing.h"

#include "codec/MessageStamp.h"
#include "codec/Recipients.h"

#include <climits>
#include <ctime>
#include <unistd.h>

namespace {

void SplitEntries(TStringList& List)
{
    // Copied before Clear, since List is refilled in place.
    const std::vector<std::string> entries = List.Lines();
    List.Clear();
    for (const std::string& entry : entries)
        for (const std::string& address : SplitRecipients(entry))
            List.Add(address);
}

std::string HostName()
{
    // Zero-filled and given one byte less, so the name stays terminated even when cut short; a
    // failure yields an empty name.
    char name[HOST_NAME_MAX + 1] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

} // namespace

void SplitRecipientEntries(TPostMessage& Message)
{
    SplitEntries(Message.ToAddress);
    SplitEntries(Message.ToCarbonCopy);
    SplitEntries(Message.ToBlindCarbonCopy);
}

void StampMessage(TPostMessage& Message, const std::string& GivenDate)
{
    Message.Date = GivenDate.empty() ? MessageDate(std::time(nullptr)) : GivenDate;
    Message.MessageID = NewMessageID(MessageIDDomain(Message.FromAddress, HostName()));
}
