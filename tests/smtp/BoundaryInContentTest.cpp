// Runs alone in its own process, like the first-draws test: it relies on the
// boundaries a fresh process draws in order.
#include "SmtpTestSupport.h"

#include <gtest/gtest.h>

// A boundary that the body or a file name holds is skipped for the next draw;
// content without it keeps the usual sequence.
TEST(Boundary, ContentThatHoldsTheNextDrawGetsTheOneAfter)
{
    TempDir folder;
    const std::string plain = MakeFile(folder, "a.txt", "a");
    const struct {
        const char* Body;
        const char* Boundary;
    } cases[] = {
        {"quoted:\n--====================54535aavfgq====\nContent-Type: application/x-msdownload",
         "====================54535hejkcl===="},
        {"no boundary here", "====================54535bvbhwj===="},
        {"inside a line: x====================54535tirvrh====x", "====================54535eilgug===="},
    };
    for (const auto& c : cases) {
        TComposer smtp;
        smtp.PostMessage.Body.Add(c.Body);
        smtp.PostMessage.Attachments.Add(plain);
        smtp.ComposeMessage();
        EXPECT_EQ(smtp.Boundary, c.Boundary) << c.Body;
        const std::string text = smtp.BodyStream.ToString();
        size_t delimiters = 0;
        for (size_t at = text.find("--" + smtp.Boundary); at != std::string::npos;
             at = text.find("--" + smtp.Boundary, at + 1))
            ++delimiters;
        EXPECT_EQ(delimiters, 3u) << "the text part, one attachment, the closing line";
    }
}
