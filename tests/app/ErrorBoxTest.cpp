// The top-level error box: its caption, the full-stop rule, and the failure's text shown as
// written, whatever it looks like.
#include "AppFixture.h"
#include "app/Application.h"
#include "rtl/Exceptions.h"

#include <QMessageBox>

// The rule looks at the last byte only: "d" and "b" lie above "." and get one, while "!", "\n" and
// "." itself do not; the UTF-8 tail byte 0xA9 also counts as above, so bytes must compare as
// unsigned, and an empty message stays empty.
TEST(ErrorBoxText, FullStopOnlyAfterAByteAboveTheFullStop)
{
    const struct {
        const char* Message;
        const char* Shown;
    } cases[] = {
        {"Connection Failed", "Connection Failed."}, {"Done.", "Done."},
        {"Oops!", "Oops!"},                          {"550 refused\r\n", "550 refused\r\n"},
        {"a/b", "a/b."},                             {"", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorBoxText(c.Message), c.Shown) << c.Message;
}

TEST_F(AppTest, ErrorBoxShowsAServersReplyAsPlainText)
{
    const std::string reply = "550 <b>relay</b> denied &lt;here&gt;\r\n";
    ModalDriver driver;
    driver.Then([&](QWidget* W) {
        auto* box = qobject_cast<QMessageBox*>(W);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), "Quillpost");
        EXPECT_EQ(box->text().toStdString(), reply);
        EXPECT_EQ(box->textFormat(), Qt::PlainText) << "a reply is no markup";
        box->accept();
    });
    bool reached = false;
    // The queued action answers the first Guard's box; the second Guard running its body shows the
    // program goes on once that box is accepted.
    Guard([&] { throw Exception(reply); });
    Guard([&] { reached = true; });
    EXPECT_TRUE(reached);
}
