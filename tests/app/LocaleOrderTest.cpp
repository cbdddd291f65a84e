// The address book's order in the user's language, and the C locale's byte-wise order.
#include "app/LocaleOrder.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <vector>

namespace {

std::vector<std::string> Sorted(const QLocale& Locale, std::vector<std::string> Texts)
{
    TAddressTree tree;
    for (auto& text : Texts)
        tree.AddRoot(text);
    tree.Sort(LocaleTextOrder(Locale));
    std::vector<std::string> out;
    for (const auto& node : tree.Roots())
        out.push_back(node->Text);
    return out;
}

} // namespace

TEST(LocaleOrder, AlphabeticalFirstThenLowerCaseBeforeUpperCase)
{
    const std::vector<std::string> texts{"Zed", "émile", "Emil", "apfel", "Äpfel", "Apfel", "Ölkanne",
                                         "ozean", "b", "B", "1", "élan", "Eve"};
    struct Case {
        QLocale Locale;
        std::vector<std::string> Order;
    };
    const Case cases[] = {
        {QLocale(QLocale::German, QLocale::Germany),
         {"1", "apfel", "Apfel", "Äpfel", "b", "B", "élan", "Emil", "émile", "Eve", "Ölkanne", "ozean", "Zed"}},
        {QLocale(QLocale::French, QLocale::France),
         {"1", "apfel", "Apfel", "Äpfel", "b", "B", "élan", "Emil", "émile", "Eve", "Ölkanne", "ozean", "Zed"}},
        // The C locale keeps the byte order of letters, case only between otherwise equal
        // texts, and every byte above 127 after the letters.
        {QLocale::c(),
         {"1", "apfel", "Apfel", "b", "B", "Emil", "Eve", "ozean", "Zed", "Äpfel", "Ölkanne", "élan", "émile"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Locale.name().toStdString());
        EXPECT_EQ(Sorted(c.Locale, texts), c.Order);
    }
}

// In Swedish, Ö is a letter of its own after Z; in German it sorts with O.
TEST(LocaleOrder, FollowsTheLanguagesAlphabet)
{
    const std::vector<std::string> texts{"Öland", "Zürich", "Oslo"};
    EXPECT_EQ(Sorted(QLocale(QLocale::Swedish, QLocale::Sweden), texts),
              (std::vector<std::string>{"Oslo", "Zürich", "Öland"}));
    EXPECT_EQ(Sorted(QLocale(QLocale::German, QLocale::Germany), texts),
              (std::vector<std::string>{"Öland", "Oslo", "Zürich"}));
}
