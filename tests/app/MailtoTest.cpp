// mailto: links read as a desktop hands them over, and the recipient field's copy lines.
#include "app/Mailto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Each row pairs a link with the fields ParseMailto must give; Cc and Bcc default to empty, so
// rows that set no copies can stop after Body.
struct LinkCase {
    std::string Link;
    Strings To;
    std::string Subject;
    std::string Body;
    Strings Cc = {};
    Strings Bcc = {};
};

const LinkCase LinkCases[] = {
    // The examples of RFC 6068, sections 6.1 and 6.2.
    {"mailto:chris@example.com", {"chris@example.com"}, "", ""},
    {"mailto:infobot@example.com?subject=current-issue", {"infobot@example.com"}, "current-issue", ""},
    {"mailto:infobot@example.com?body=send%20current-issue", {"infobot@example.com"}, "",
     "send current-issue"},
    {"mailto:infobot@example.com?body=send%20current-issue%0D%0Asend%20index",
     {"infobot@example.com"}, "", "send current-issue\nsend index"},
    {"mailto:list@example.org?In-Reply-To=%3C3469A91.D10AF4C@example.com%3E", {"list@example.org"}, "", ""},
    {"mailto:majordomo@example.com?body=subscribe%20bamboo-l", {"majordomo@example.com"}, "",
     "subscribe bamboo-l"},
    {"mailto:joe@example.com?cc=bob@example.com&body=hello", {"joe@example.com"}, "", "hello",
     {"bob@example.com"}},
    {"mailto:gorby%25kremvax@example.com", {"gorby%kremvax@example.com"}, "", ""},
    {"mailto:unlikely%3Faddress@example.com?blat=foop", {"unlikely?address@example.com"}, "", ""},
    {"mailto:Mike%26family@example.org", {"Mike&family@example.org"}, "", ""},
    {"mailto:%22not%40me%22@example.org", {"\"not@me\"@example.org"}, "", ""},
    {"mailto:%22oh%5C%5Cno%22@example.org", {"\"oh\\\\no\"@example.org"}, "", ""},
    {"mailto:%22%5C%5C%5C%22it's%5C%20ugly%5C%5C%5C%22%22@example.org",
     {"\"\\\\\\\"it's\\ ugly\\\\\\\"\"@example.org"}, "", ""},
    {"mailto:user@example.org?subject=caf%C3%A9", {"user@example.org"}, "caf\xC3\xA9", ""},
    {"mailto:user@example.org?subject=%3D%3Futf-8%3FQ%3Fcaf%3DC3%3DA9%3F%3D", {"user@example.org"},
     "=?utf-8?Q?caf=C3=A9?=", ""},
    {"mailto:user@example.org?subject=caf%C3%A9&body=caf%C3%A9", {"user@example.org"}, "caf\xC3\xA9",
     "caf\xC3\xA9"},
    {"mailto:user@%E7%B4%8D%E8%B1%86.example.org?subject=Test&body=NATTO",
     {"user@\xE7\xB4\x8D\xE8\xB1\x86.example.org"}, "Test", "NATTO"},
    {"mailto:?to=addr1@an.example,addr2@an.example", {"addr1@an.example", "addr2@an.example"}, "", ""},
    {"mailto:addr1@an.example,addr2@an.example", {"addr1@an.example", "addr2@an.example"}, "", ""},
    {"mailto:addr1@an.example?to=addr2@an.example", {"addr1@an.example", "addr2@an.example"}, "", ""},

    // Scheme and field names in any case; values keep theirs.
    {"MAILTO:Ann@Example.org?Subject=Hello%20World", {"Ann@Example.org"}, "Hello World", ""},
    {"MailTo:ann@x.org?SUBJECT=Re:%20Hi&BoDy=Dear%20Ann", {"ann@x.org"}, "Re: Hi", "Dear Ann"},
    {"mailto:ann?subject=re: hi", {"ann"}, "re: hi", ""},
    // "+" is a plus in mailto:, not a blank.
    {"mailto:a+tag@x.org?subject=1+1", {"a+tag@x.org"}, "1+1", ""},
    // Several addresses, blanks around them, empty entries, an encoded comma.
    {"mailto:a@x.org,%20b@x.org,,c@x.org%2Cd@x.org", {"a@x.org", "b@x.org", "c@x.org", "d@x.org"}, "", ""},
    // A comma inside a quoted local part belongs to the address.
    {"mailto:%22a,b%22@x.org,c@x.org", {"\"a,b\"@x.org", "c@x.org"}, "", ""},
    {"mailto:%22a%5C%22,b%22@x.org", {"\"a\\\",b\"@x.org"}, "", ""},
    // Semicolons separate as in a typed recipient entry.
    {"mailto:a@x.org;b@x.org?cc=Carl%20%3Cc@x.org%3E;%20d@x.org", {"a@x.org", "b@x.org"}, "", "",
     {"Carl <c@x.org>", "d@x.org"}},
    // Copies: several fields add up; the first subject and body count.
    {"mailto:a@x.org?cc=b@x.org,c@x.org&bcc=d@x.org&CC=e@x.org&subject=one&subject=two&body=1&body=2",
     {"a@x.org"}, "one", "1", {"b@x.org", "c@x.org", "e@x.org"}, {"d@x.org"}},
    // Unknown fields, fields without "=", empty fields.
    {"mailto:a@x.org?x-mailer=evil&from=me@evil.org&&nonsense&subject=ok", {"a@x.org"}, "ok", ""},
    {"mailto:?subject=&body=", {}, "", ""},
    {"mailto:", {}, "", ""},
    // A second "?" belongs to the value.
    {"mailto:joe@example.com?cc=bob@example.com?body=hello", {"joe@example.com"}, "", "",
     {"bob@example.com?body=hello"}},
    // Encoded "&" and "=" stay inside a value.
    {"mailto:a@x.org?subject=a%26b%3Dc", {"a@x.org"}, "a&b=c", ""},
    // Malformed escapes stay as written; a lone high byte becomes U+FFFD.
    {"mailto:a@x.org?subject=100%&body=%zz%4", {"a@x.org"}, "100%", "%zz%4"},
    {"mailto:a@x.org?subject=50%25%2", {"a@x.org"}, "50%%2", ""},
    {"mailto:a@x.org?subject=caf%E9", {"a@x.org"}, "caf\xEF\xBF\xBD", ""},
    {"mailto:a@x.org?subject=%C3%28%ED%A0%80", {"a@x.org"},
     "\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},
    {"mailto:a@x.org?subject=%F0%9F%98%80%C0%AF", {"a@x.org"}, "\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD", ""},
    // Line breaks: LF in the body, blanks in the subject (a subject is one header line).
    {"mailto:a@x.org?subject=one%0D%0Atwo%0Athree&body=a%0Db%0D%0A%0D%0Ac", {"a@x.org"},
     "one  two three", "a\nb\n\nc"},
};

} // namespace

// ASSERT_TRUE on IsMailto stops the whole test at the first row the parser would not even take, so
// the field checks below never run on a rejected link.
TEST(Mailto, LinksAreReadAsRfc6068Says)
{
    for (const auto& c : LinkCases) {
        SCOPED_TRACE(c.Link);
        ASSERT_TRUE(IsMailto(c.Link));
        const TMailto m = ParseMailto(c.Link);
        EXPECT_EQ(m.To, c.To);
        EXPECT_EQ(m.Cc, c.Cc);
        EXPECT_EQ(m.Bcc, c.Bcc);
        EXPECT_EQ(m.Subject, c.Subject);
        EXPECT_EQ(m.Body, c.Body);
    }
}

// The scheme must open the argument, in any case and with its colon: a bare "mailto", a leading
// blank, an extra leading letter or a digit in place of a letter all fail, as does the empty
// string.
TEST(Mailto, OnlyTheSchemeAtTheStartMakesALink)
{
    const struct {
        const char* Argument;
        bool Link;
    } cases[] = {
        {"mailto:a@x.org", true}, {"MAILTO:", true},         {"mAiLtO:a", true},
        {"mailto", false},        {"ann@x.org", false},      {" mailto:a@x.org", false},
        {"xmailto:a", false},     {"mailt0:a", false},       {"", false},
        {"--help", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsMailto(c.Argument), c.Link) << c.Argument;
}

// The field written from a TMailto must sort back into the same three lists, so the "Cc: " and
// "Bcc: " prefixes alone carry a copy through the one text field.
TEST(Mailto, CopiesTravelThroughTheRecipientField)
{
    TMailto m;
    m.To = {"a@x.org", "b@x.org"};
    m.Cc = {"c@x.org"};
    m.Bcc = {"d@x.org", "\"e,f\"@x.org"};
    const std::string field = RecipientFieldText(m);
    // To addresses go in bare, each copy gets its own prefixed line, and the quoted "e,f" local
    // part stays one address instead of splitting at its comma.
    EXPECT_EQ(field, "a@x.org\nb@x.org\nCc: c@x.org\nBcc: d@x.org\nBcc: \"e,f\"@x.org");

    Strings lines;
    // Splits at each LF; std::min folds npos into the field's length so the last piece runs to the
    // end, and with start <= size a trailing LF would still yield one empty line. After the fifth
    // piece start becomes size + 1 and the loop stops.
    for (size_t start = 0; start <= field.size();) {
        const auto end = std::min(field.find('\n', start), field.size());
        lines.push_back(field.substr(start, end - start));
        start = end + 1;
    }
    const TRecipientLines sorted = SortRecipientLines(lines);
    EXPECT_EQ(sorted.To, m.To);
    EXPECT_EQ(sorted.Cc, m.Cc);
    EXPECT_EQ(sorted.Bcc, m.Bcc);
}

TEST(Mailto, RecipientLinesWithoutCopiesStayAsWritten)
{
    const Strings plain = {"Ann <ann@x.org>", "", "  bob@x.org ", "ccx@x.org", "bccx:y", "to: c@x.org"};
    const TRecipientLines sorted = SortRecipientLines(plain);
    EXPECT_EQ(sorted.To, plain);
    EXPECT_TRUE(sorted.Cc.empty());
    EXPECT_TRUE(sorted.Bcc.empty());

    // Prefixes match in any case, with or without a blank after the colon; a comma splits one line
    // into several addresses, and an empty "Bcc:" adds none.
    const TRecipientLines copies =
        SortRecipientLines({"CC: a@x.org, b@x.org", "cc:c@x.org", "BCC:  d@x.org", "Bcc:", "e@x.org"});
    EXPECT_EQ(copies.To, Strings{"e@x.org"});
    EXPECT_EQ(copies.Cc, (Strings{"a@x.org", "b@x.org", "c@x.org"}));
    EXPECT_EQ(copies.Bcc, Strings{"d@x.org"});
}
