// The SMTP component as the benchmarks' own senders use it, so that every run of
// Quillpost in a comparison is set up alike.
#pragma once

#include "smtp/NMsmtp.h"

// The sink on loopback at Port, with a time limit far above any round.
void SetUpForSink(TNMSMTP& Smtp, const char* Port);

// The large message: one recipient, a one-line body and the file at Path attached.
void FillBigMessage(TNMSMTP& Smtp, const char* Path);
