// Form decoding and input checks of the registration service.
#include "KelvoServerText.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kelvo {
namespace {

TEST(ServiceForm, DecodesFieldsLikeTheClientEncodesThem) {
    struct TCase {
        std::string Body;
        std::map<std::string, std::string> Fields;
    };
    const TCase cases[] = {
        {"", {}},
        {"action=countries&lang=de", {{"action", "countries"}, {"lang", "de"}}},
        {"first_name=%C3%BC%20x", {{"first_name", "ü x"}}},
        {"v=a%3Db%26c", {{"v", "a=b&c"}}},           // "=" and "&" arrive whole
        {"v=a=b", {{"v", "a=b"}}},                   // the value is all after the first "="
        {"v=1%2B1+2", {{"v", "1+1 2"}}},             // "+" is a space, %2B a plus
        {"e=%E2%82%AC&&x", {{"e", "€"}, {"x", ""}}}, // empty pieces skipped, bare name empty
        {"%61ction=status", {{"action", "status"}}}, // names are decoded too
        {"n=O%27Brien%22%3B--", {{"n", "O'Brien\";--"}}},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> fields;
        std::string err;
        EXPECT_TRUE(ParseFormBody(c.Body, fields, err)) << c.Body << ": " << err;
        EXPECT_EQ(fields, c.Fields) << c.Body;
    }
}

TEST(ServiceForm, RefusesMalformedBodiesWhole) {
    const char* bad[] = {
        "v=%",            // escape cut short
        "v=%4",           // one digit
        "v=%G1",          // not hexadecimal
        "v=ok&w=%zz",     // a later field spoils the body
        "v=%C3%28",       // invalid UTF-8
        "v=%C0%AF",       // overlong "/"
        "v=%ED%A0%80",    // a UTF-16 surrogate
        "v=%F4%90%80%80", // above U+10FFFF
        "v=\xff",         // raw byte that is not UTF-8
        "a=1&a=2",        // a field given twice
        "action=register&action=status",
    };
    for (const char* body : bad) {
        std::map<std::string, std::string> fields;
        std::string err;
        EXPECT_FALSE(ParseFormBody(body, fields, err)) << body;
        EXPECT_FALSE(err.empty()) << body;
        EXPECT_TRUE(fields.empty()) << body;
    }
}

TEST(ServiceInput, EmailShape) {
    const char* good[] = {
        "anna@example.com", "a.b+tag@sub.example.de", "o'neil@example.org",
        "x@b-c.io",         "müller@bücher.de",       "UPPER@EXAMPLE.COM",
    };
    for (const char* e : good)
        EXPECT_TRUE(IsPlausibleEmail(e)) << e;
    std::string longLocal = std::string(65, 'a') + "@example.com";
    std::string longAll = "a@" + std::string(250, 'b') + ".de";
    const std::string bad[] = {
        "",
        "anna",
        "@example.com",
        "anna@",
        "anna@example",      // one label
        "anna@@example.com", // the client lets this pass; the service does not
        "an na@example.com",
        "anna@exa mple.com",
        "anna@example..com",
        "anna@.example.com",
        "anna@example.com.",
        "anna@-example.com",
        "anna@example-.com",
        ".anna@example.com",
        "an..na@example.com",
        "anna@exam_ple.com",
        "<anna>@example.com",
        "anna\"@example.com",
        "an\x01na@example.com",
        std::string("an\0na@example.com", 17),
        longLocal,
        longAll,
    };
    for (const auto& e : bad)
        EXPECT_FALSE(IsPlausibleEmail(e)) << e;
}

TEST(ServiceInput, TrimsBlanksAndControlsOnlyAtTheEnds) {
    EXPECT_EQ(TrimBlanks(" \t\r\n Anna Maria \x01"), "Anna Maria");
    EXPECT_EQ(TrimBlanks("   "), "");
    EXPECT_EQ(TrimBlanks("ü"), "ü");
    EXPECT_TRUE(HasControlChars("a\x7f"));
    EXPECT_TRUE(HasControlChars("a\xc2\x85")); // U+0085, a C1 control
    EXPECT_FALSE(HasControlChars("Zoë O'Brien-Łukasz"));
    EXPECT_EQ(Utf8Length("Zoë"), 3u);
}

TEST(ServiceText, HtmlEscapeCoversEveryMarkupCharacter) {
    EXPECT_EQ(HtmlEscape("<script>alert(\"x\")</script> & 'q'"),
              "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;q&#39;");
    EXPECT_EQ(HtmlEscape("Grüße"), "Grüße");
}

TEST(ServiceText, SortKeyFoldsDiacriticsAndCase) {
    EXPECT_EQ(SortKey("Ägypten"), "agypten");
    EXPECT_EQ(SortKey("Åland Islands"), "aland islands");
    EXPECT_EQ(SortKey("Côte d'Ivoire"), "cote d'ivoire");
    EXPECT_EQ(SortKey("Weißrussland"), "weissrussland");
    EXPECT_EQ(SortKey("Łódź"), "lodz");
    EXPECT_LT(SortKey("Ägypten"), SortKey("Albanien"));
    EXPECT_LT(SortKey("Österreich"), SortKey("Pakistan"));
}

TEST(ServiceText, TokensAreRandomHexOfTheAskedLength) {
    std::string a = RandomToken(32), b = RandomToken(32);
    EXPECT_TRUE(IsHexToken(a, 64));
    EXPECT_TRUE(IsHexToken(b, 64));
    EXPECT_NE(a, b);
    EXPECT_FALSE(IsHexToken(a.substr(1), 64));
    EXPECT_FALSE(IsHexToken(std::string(63, 'a') + "G", 64));
    EXPECT_FALSE(IsHexToken(std::string(63, 'a') + "A", 64)); // we only hand out lower case
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
} // namespace kelvo
