// The address book's order in the user's language, and the C locale's byte-wise order.
#include "app/LocaleOrder.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <vector>

namespace {

std::vector<std::string> Sorted(const QLocale& Locale, std::vector<std::string> Texts)
{
    TAddressTree Tree;
    for (auto& Text : Texts)
        Tree.AddRoot(Text);
    Tree.Sort(LocaleTextOrder(Locale));
    std::vector<std::string> Out;
    for (const auto& Node : Tree.Roots())
        Out.push_back(Node->Text);
    return Out;
}

} // namespace

TEST(LocaleOrder, AlphabeticalFirstThenLowerCaseBeforeUpperCase)
{
    const std::vector<std::string> Texts{"Zed", "émile", "Emil", "apfel", "Äpfel", "Apfel", "Ölkanne",
                                         "ozean", "b", "B", "1", "élan", "Eve"};
    struct Case {
        QLocale Locale;
        std::vector<std::string> Order;
    };
    const Case Cases[] = {
        {QLocale(QLocale::German, QLocale::Germany),
         {"1", "apfel", "Apfel", "Äpfel", "b", "B", "élan", "Emil", "émile", "Eve", "Ölkanne", "ozean", "Zed"}},
        {QLocale(QLocale::French, QLocale::France),
         {"1", "apfel", "Apfel", "Äpfel", "b", "B", "élan", "Emil", "émile", "Eve", "Ölkanne", "ozean", "Zed"}},
        // The C locale keeps the byte order of letters, case only between otherwise equal
        // texts, and every byte above 127 after the letters.
        {QLocale::c(),
         {"1", "apfel", "Apfel", "b", "B", "Emil", "Eve", "ozean", "Zed", "Äpfel", "Ölkanne", "élan", "émile"}},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Locale.name().toStdString());
        EXPECT_EQ(Sorted(C.Locale, Texts), C.Order);
    }
}

// In Swedish, Ö is a letter of its own after Z; in German it sorts with O.
TEST(LocaleOrder, FollowsTheLanguagesAlphabet)
{
    const std::vector<std::string> Texts{"Öland", "Zürich", "Oslo"};
    EXPECT_EQ(Sorted(QLocale(QLocale::Swedish, QLocale::Sweden), Texts),
              (std::vector<std::string>{"Oslo", "Zürich", "Öland"}));
    EXPECT_EQ(Sorted(QLocale(QLocale::German, QLocale::Germany), Texts),
              (std::vector<std::string>{"Öland", "Oslo", "Zürich"}));
}
