// What the window and quillpost-send add to a message just before it is sent.
#pragma once

#include "smtp/NMsmtp.h"

#include <string>

// Each recipient entry split into its addresses ("A <a@x>, b@y" gives two), so that
// the envelope and the header always name the same recipients.
void SplitRecipientEntries(TPostMessage& Message);

// Date: GivenDate, or when that is empty the current local time; and a new
// Message-ID in the sender's domain (else the host name's).
void StampMessage(TPostMessage& Message, const std::string& GivenDate);
