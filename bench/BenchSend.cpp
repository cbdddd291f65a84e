/*
 * Configures a TNMSMTP for the loopback sink and fills in the large message with its attachment.
 */
#include "BenchSend.h"

#include <cstdlib>

void SetUpForSink(TNMSMTP& Smtp, const char* Port)
{
    Smtp.Host = "127.0.0.1";
    // atoi gives 0 for a port argument that is not a number.
    Smtp.Port = std::atoi(Port);
    Smtp.TimeOut = 20000;
    Smtp.UserID = "bench";
}

void FillBigMessage(TNMSMTP& Smtp, const char* Path)
{
    Smtp.PostMessage.FromAddress = "bench@localhost";
    Smtp.PostMessage.ToAddress.Add("sink@localhost");
    Smtp.PostMessage.Subject = "bench";
    Smtp.PostMessage.LocalProgram = "Pellicork's Quillpost";
    Smtp.PostMessage.Body.Add("64 MiB attached.");
    Smtp.PostMessage.Attachments.Add(Path);
}
