/*
 * Builds the values of the Date and Message-ID header fields. MessageDate writes local time with
 * its offset from UTC. MessageIDDomain takes the domain for an ID from the sender address, then
 * from the host name, then falls back to "localhost". NewMessageID joins the time, the process id,
 * a per-process counter and random bits before that domain.
 */
#include "MessageStamp.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <unistd.h>

namespace {

// Letters, digits and the dot-atom characters that also read well in a domain.
bool IsDomain(const std::string& Text)
{
    if (Text.empty() || Text.front() == '.' || Text.back() == '.' || Text.find("..") != std::string::npos)
        return false;
    return std::all_of(Text.begin(), Text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

} // namespace

std::string MessageDate(std::time_t When)
{
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local {};
    localtime_r(&When, &local);
    // tm_gmtoff is in seconds east of UTC. For example, -18000 becomes -300 minutes, which is
    // written as "-0500".
    const long offset = local.tm_gmtoff / 60;
    const long magnitude = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", days[local.tm_wday % 7],
                  local.tm_mday, months[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec, offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return text;
}

std::string MessageIDDomain(const std::string& SenderAddress, const std::string& HostName)
{
    const size_t at = SenderAddress.rfind('@');
    // Only the part after the last '@' counts, and only when it passes IsDomain.
    if (at != std::string::npos && IsDomain(SenderAddress.substr(at + 1)))
        return SenderAddress.substr(at + 1);
    return IsDomain(HostName) ? HostName : "localhost";
}

std::string NewMessageID(const std::string& Domain)
{
    // Atomic, so IDs made in the same second by different threads still differ.
    static std::atomic<unsigned> counter {0};
    std::random_device device;
    // One draw is shifted into the high half and XORed with another to fill the 64-bit field.
    const unsigned long long random = (static_cast<unsigned long long>(device()) << 32) ^ device();
    char left[96];
    std::snprintf(left, sizeof left, "%llx.%lx.%x.%016llx", static_cast<unsigned long long>(std::time(nullptr)),
                  static_cast<long>(getpid()), counter++, random);
    std::string id = "<";
    id.append(left).append("@").append(Domain).append(">");
    return id;
}
