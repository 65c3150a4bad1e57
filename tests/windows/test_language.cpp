// The interface language on Windows: the user's UI language, German for every German
// sub-language.
#include "KelvoSystem.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

using namespace kelvo;

namespace {

TEST(UiLanguageRule, EveryGermanSubLanguageAndNothingElse) {
    const struct {
        LANGID Id;
        bool German;
    } cases[] = {
        {MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), true},
        {MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN_SWISS), true},
        {MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN_AUSTRIAN), true},
        {MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN_LUXEMBOURG), true},
        {MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN_LIECHTENSTEIN), true},
        {MAKELANGID(LANG_GERMAN, SUBLANG_NEUTRAL), true},
        {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), false},
        {MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH), false},
        {MAKELANGID(LANG_LOWER_SORBIAN, SUBLANG_LOWER_SORBIAN_GERMANY), false},
        // Only the low ten bits are the language: 0x0447 (Gujarati) is not German.
        {0x0447, false},
        {0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsGermanLangId(c.Id), c.German) << std::hex << c.Id;
}

// Run by CTest under a German and under an English locale (Wine takes the user's UI language
// from it); without KELVO_EXPECT_GERMAN it only checks that the system is asked.
TEST(UiLanguage, FollowsTheUsersInterfaceLanguage) {
    const LANGID ui = GetUserDefaultUILanguage();
    EXPECT_EQ(IsGermanUi(), PRIMARYLANGID(ui) == LANG_GERMAN) << std::hex << ui;
    if (const char* expected = std::getenv("KELVO_EXPECT_GERMAN")) {
        EXPECT_EQ(IsGermanUi(), std::string(expected) == "1") << std::hex << ui;
    }
}

} // namespace
