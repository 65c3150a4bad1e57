// The pending registration in the real registry of the test's Wine prefix (or Windows account).
#include "KelvoSystem.h"
#include "WinTestUtil.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// The key of the pending registration under HKEY_CURRENT_USER; the fixture removes the whole tree
// from Software\Orvanta, so each test starts and ends with none of it.
const wchar_t* const kKey = L"Software\\Orvanta\\Bravuno\\Nomvariq";

// Opens for reading only, so checking never creates the key.
bool KeyExists(const wchar_t* Path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, Path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The raw value as stored: its type and, for strings, its text.
struct TRaw {
    // REG_NONE until RegGetValueW reports the stored type.
    DWORD Type = REG_NONE;
    std::wstring Text;
};

TRaw ReadRaw(const wchar_t* Name) {
    TRaw raw;
    // 512 zeroed wide characters, passed as a size in bytes; any type is accepted and nothing is
    // expanded, but text is kept only for REG_SZ.
    wchar_t buffer[512] = {};
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, kKey, Name, RRF_RT_ANY | RRF_NOEXPAND, &raw.Type, buffer,
                     &size) == ERROR_SUCCESS &&
        raw.Type == REG_SZ)
        raw.Text = buffer;
    return raw;
}

void SetRaw(const wchar_t* Name, DWORD Type, const void* Data, DWORD Size) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, Name, 0, Type, static_cast<const BYTE*>(Data), Size),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

void SetString(const wchar_t* Name, const std::wstring& Text, DWORD Type = REG_SZ) {
    // The size counts the terminating zero: "abc" gives (3 + 1) * 2 = 8 bytes.
    SetRaw(Name, Type, Text.c_str(), static_cast<DWORD>((Text.size() + 1) * sizeof(wchar_t)));
}

class PendingRegistry : public ::testing::Test {
  protected:
    void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Orvanta"); }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Orvanta"); }
};

TEST_F(PendingRegistry, SaveWritesTwoStringsAtTheKeyAndDeleteRemovesOnlyTheKey) {
    // The second save replaces the first; the literal is split because "\xBCcher" would read the c
    // as one more hex digit.
    SavePending("tok-1", "first@example.com");
    SavePending("tok-2", "J\xC3\xBCrgen@b\xC3\xBC"
                         "cher.de");
    const TRaw token = ReadRaw(L"Token");
    const TRaw email = ReadRaw(L"Email");
    EXPECT_EQ(token.Type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(token.Text, L"tok-2");
    EXPECT_EQ(email.Type, static_cast<DWORD>(REG_SZ));
    // The UTF-8 given to SavePending is stored as the same text in UTF-16.
    EXPECT_EQ(email.Text, L"J\u00fcrgen@b\u00fccher.de");

    // Stale values show that LoadPending overwrites both outputs.
    std::string t = "stale";
    std::string e = "stale";
    ASSERT_TRUE(LoadPending(t, e));
    EXPECT_EQ(t, "tok-2");
    EXPECT_EQ(e, "J\xC3\xBCrgen@b\xC3\xBC"
                 "cher.de");

    DeletePending();
    EXPECT_FALSE(KeyExists(kKey));
    EXPECT_TRUE(KeyExists(L"Software\\Orvanta\\Bravuno")) << "the parents stay";
    EXPECT_FALSE(LoadPending(t, e));
    // A failed load empties both outputs instead of leaving what they held.
    EXPECT_EQ(t, "");
    EXPECT_EQ(e, "");
    // A second delete with no key left must neither fail nor remove the parents.
    DeletePending(); // nothing left: no effect, no failure
    EXPECT_TRUE(KeyExists(L"Software\\Orvanta\\Bravuno"));
}

TEST_F(PendingRegistry, LoadAndDeleteCreateNothing) {
    std::string t;
    std::string e;
    EXPECT_FALSE(LoadPending(t, e));
    DeletePending();
    // Neither a load nor a delete on an empty registry leaves any key behind, not even the vendor
    // root.
    EXPECT_FALSE(KeyExists(L"Software\\Orvanta"));
}

TEST_F(PendingRegistry, OnlyTwoNonEmptyStringsCount) {
    const DWORD number = 42;
    const char bytes[] = "abc";
    const std::wstring unterminated = L"raw";
    const struct {
        const char* Name;
        // A plain function pointer, so each case is a lambda without captures.
        void (*Store)();
        bool Ok;
    } cases[] = {
        {"both", [] { SetString(L"Token", L"abc"), SetString(L"Email", L"a@b.de"); }, true},
        {"only token", [] { SetString(L"Token", L"abc"); }, false},
        {"only email", [] { SetString(L"Email", L"a@b.de"); }, false},
        {"empty email", [] { SetString(L"Token", L"abc"), SetString(L"Email", L""); }, false},
        {"empty token", [] { SetString(L"Token", L""), SetString(L"Email", L"a@b.de"); }, false},
        {"expandable token",
         [] { SetString(L"Token", L"abc", REG_EXPAND_SZ), SetString(L"Email", L"a@b.de"); }, false},
        {"list email",
         [] { SetString(L"Token", L"abc"), SetString(L"Email", L"a@b.de", REG_MULTI_SZ); }, false},
        {"other key",
         [] {
             // Both values sit one level above the pending key, so they must not count; 8 bytes is
             // "abc" or "a@b" with its zero.
             HKEY key = nullptr;
             RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Orvanta\\Bravuno", 0, nullptr, 0,
                             KEY_WRITE, nullptr, &key, nullptr);
             RegSetValueExW(key, L"Token", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"abc"), 8);
             RegSetValueExW(key, L"Email", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"a@b"), 8);
             RegCloseKey(key);
         },
         false},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty tree, so no value carries over from the case before.
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Orvanta");
        c.Store();
        std::string t = "stale";
        std::string e = "stale";
        EXPECT_EQ(LoadPending(t, e), c.Ok) << c.Name;
        EXPECT_EQ(t, c.Ok ? "abc" : "") << c.Name;
        EXPECT_EQ(e, c.Ok ? "a@b.de" : "") << c.Name;
    }

    // Values of other types than strings.
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Orvanta");
    // A number where the token string belongs.
    SetRaw(L"Token", REG_DWORD, &number, sizeof number);
    SetString(L"Email", L"a@b.de");
    std::string t;
    std::string e;
    EXPECT_FALSE(LoadPending(t, e)) << "a number";
    // Three raw bytes with no string type.
    SetRaw(L"Token", REG_BINARY, bytes, 3);
    EXPECT_FALSE(LoadPending(t, e)) << "bytes";

    // A string stored without its terminating zero still reads as what it holds.
    SetRaw(L"Token", REG_SZ, unterminated.data(),
           static_cast<DWORD>(unterminated.size() * sizeof(wchar_t)));
    ASSERT_TRUE(LoadPending(t, e));
    EXPECT_EQ(t, "raw");
}

} // namespace
