// The event pump of the GUI thread and the application's standard exception handler.
#pragma once

#include <exception>
#include <functional>
#include <string>

// Runs every pending event and returns without waiting.
void ProcessMessages();
// Runs what is pending and, unless that delivered a message to a message window or
// Done() now holds, blocks in the event dispatcher until the next event (posted
// message, socket readiness, timer tick or user action) and runs it.
void WaitMessage(const std::function<bool()>& Done);

// Reports a failure that left a handler without a caller to take it. The default
// handler writes the message to standard error (quillpost-send keeps it); the window
// program installs its error box at start-up.
using TExceptionHandler = std::function<void(const std::string& Message)>;
void SetApplicationExceptionHandler(TExceptionHandler Handler);
void ApplicationHandleException(const std::exception& E);
