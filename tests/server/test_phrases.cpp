// The service's German and English wording: the table is complete in both languages, and
// filling in a phrase puts the values in as they are.
#include "KelvoServerPhrases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

namespace kelvo {
namespace {

// The placeholders of a text; a brace that opens no well-formed "{name}" fails the test.
std::multiset<std::string> Placeholders(std::string_view Text) {
    std::multiset<std::string> names;
    for (size_t at = Text.find('{'); at != std::string_view::npos; at = Text.find('{', at + 1)) {
        const size_t close = Text.find('}', at);
        EXPECT_NE(close, std::string_view::npos) << "unclosed brace in: " << Text;
        if (close == std::string_view::npos)
            break;
        const std::string name(Text.substr(at + 1, close - at - 1));
        EXPECT_FALSE(name.empty()) << Text;
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos)
            << "not a placeholder name: {" << name << "} in: " << Text;
        names.insert(name);
    }
    EXPECT_EQ(std::count(Text.begin(), Text.end(), '{'), std::count(Text.begin(), Text.end(), '}'))
        << "stray brace in: " << Text;
    return names;
}

TEST(ServicePhrases, EveryPhraseIsThereInBothLanguagesWithTheSamePlaceholders) {
    const auto table = PhraseTable();
    ASSERT_EQ(table.size(), static_cast<size_t>(phCount));
    for (size_t i = 0; i < table.size(); ++i) {
        const TPhraseRow& row = table[i];
        SCOPED_TRACE("phrase " + std::to_string(i));
        ASSERT_NE(row.De, nullptr);
        ASSERT_NE(row.En, nullptr);
        const std::string de = row.De, en = row.En;
        EXPECT_FALSE(de.empty());
        EXPECT_FALSE(en.empty());
        EXPECT_NE(de, en) << "the German text is still the English one";
        EXPECT_EQ(Placeholders(de), Placeholders(en)) << de << "\n" << en;
        // Unfilled, Say() gives the row's own text: it finds each phrase where its key says.
        EXPECT_EQ(Say(row.Key, true), de);
        EXPECT_EQ(Say(row.Key, false), en);
    }
}

TEST(ServicePhrases, FillsInValuesAsTheyAre) {
    struct TCase {
        std::string Said, Expected;
    };
    const TCase cases[] = {
        {Say(phSent, false, {{"email", "a@b.de"}}), "We have sent a confirmation email to a@b.de."},
        {Say(phSent, true, {{"email", "a@b.de"}}),
         "Wir haben eine Bestätigungs-E-Mail an a@b.de gesendet."},
        // A value that looks like a placeholder stays as typed.
        {Say(phThankYou, false, {{"first", "{first}{last}"}}), "Thank you, {first}{last}!"},
        // Values the phrase does not use change nothing; a missing value leaves its placeholder.
        {Say(phThankYou, true, {{"email", "x"}}), "Vielen Dank, {first}!"},
        // An empty value is a value.
        {Say(phMinutes, false, {{"n", ""}}), " minutes"},
        {Say(phMinute, true, {{"n", "1"}}), "1 Minute"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(c.Said, c.Expected);

    const std::string body =
        Say(phMailBody, false, {{"first", "Ann {link}"}, {"last", "O'Neil"}, {"link", "L"}});
    EXPECT_EQ(body.rfind("Hello Ann {link} O'Neil,\n\n", 0), 0u) << body;
    EXPECT_NE(body.find(":\n\nL\n\n"), std::string::npos) << body;
    EXPECT_EQ(std::count(body.begin(), body.end(), '{'), 1) << "only the typed name keeps a brace";
}

} // namespace
} // namespace kelvo
