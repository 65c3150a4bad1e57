// The window's number formatting and input checks, away from any window.
#include "KelvoFormat.h"
#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <cstdint>
#include <limits>
#include <string>

using namespace kelvo;

namespace {

constexpr int64_t kMb = 1048576;
constexpr int64_t kGb = 1024 * kMb;

// Pins the default locale for one test and gives the one before back.
class Format : public ::testing::Test {
  protected:
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override { QLocale::setDefault(FBefore); }

  private:
    QLocale FBefore;
};

} // namespace

TEST_F(Format, ProgressText) {
    struct TCase {
        int64_t Received;
        int64_t Total;
        const char* Text;
    };
    const int64_t max = std::numeric_limits<int64_t>::max();
    const TCase cases[] = {
        // Nothing yet, and no total known: only what has arrived.
        {0, 0, "0.0 MB"},
        {0, -1, "0.0 MB"},
        {3 * kMb / 2, 0, "1.5 MB"},
        {3 * kMb / 2, std::numeric_limits<int64_t>::min(), "1.5 MB"},
        {0, 10 * kMb, "0.0 / 10.0 MB (0 %)"},
        {0, 1, "0.0 / 0.0 MB (0 %)"},
        // Megabytes round to one decimal, the percentage is cut off.
        {52428, 10 * kMb, "0.0 / 10.0 MB (0 %)"}, // 0.04999 MB
        {52429, 10 * kMb, "0.1 / 10.0 MB (0 %)"}, // 0.05000 MB
        {kMb - 1, kMb, "1.0 / 1.0 MB (99 %)"},    // 99.9999 %
        {999, 1000, "0.0 / 0.0 MB (99 %)"},
        {1, 1, "0.0 / 0.0 MB (100 %)"},
        {15 * kMb, 10 * kMb, "15.0 / 10.0 MB (150 %)"}, // more than announced
        // Past 4 GiB nothing wraps, and there is no digit grouping.
        {2048 * kMb, 4096 * kMb, "2048.0 / 4096.0 MB (50 %)"},
        {5 * kGb, 5 * kGb, "5120.0 / 5120.0 MB (100 %)"},
        {4 * kGb + kMb, 8 * kGb, "4097.0 / 8192.0 MB (50 %)"},
        {4 * kGb, 0, "4096.0 MB"},
        // Byte counts whose thousandfold no longer fits: the percentage stays right.
        {max, max / 4, "8796093022208.0 / 2199023255552.0 MB (400 %)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Received) + " of " + std::to_string(c.Total));
        EXPECT_EQ(ProgressText(c.Received, c.Total).toStdString(), c.Text);
    }
}

TEST_F(Format, PerMille) {
    struct TCase {
        int64_t Received;
        int64_t Total;
        int Value;
    };
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int intMax = std::numeric_limits<int>::max();
    const int intMin = std::numeric_limits<int>::min();
    const TCase cases[] = {
        {0, 1, 0},
        {1, 1000, 1},
        {1999, 2000, 999},                          // cut off, not rounded
        {5 * kGb, 10 * kGb, 500},                   // 32-bit byte counts would wrap here
        {max / 1000, max / 1000, 1000},             // the largest count multiplied as it is
        {int64_t{1} << 54, int64_t{1} << 54, 1000}, // too large for that: divided wide
        {int64_t{1} << 54, int64_t{1} << 55, 500},
        {max, max / 4, 4000},
        {max / 1000, 1, intMax}, // held to the int range
        {max, 1, intMax},        // beyond every integer type before it is held
        {-max, 1, intMin},
        {-1, 1, -1000},
        {-kGb, 1, intMin},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Received) + " of " + std::to_string(c.Total));
        EXPECT_EQ(PerMille(c.Received, c.Total), c.Value);
    }
}

TEST_F(Format, TheDecimalSeparatorIsTheDefaultLocales) {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(ProgressText(3 * kMb / 2, 10 * kMb), QStringLiteral("1,5 / 10,0 MB (15 %)"));
    EXPECT_EQ(ProgressText(2048 * kMb, 0), QStringLiteral("2048,0 MB"));
    EXPECT_EQ(Megabytes(5 * kGb), QStringLiteral("5120,0"));
}

TEST_F(Format, GigabytesFollowTheMessagesLanguageNotTheLocale) {
    struct TCase {
        int64_t Bytes;
        bool German;
        const char* Text;
    };
    const TCase cases[] = {
        {0, false, "0.1"}, // never "0.0 GB"
        {-1, true, "0,1"},           {kMb, false, "0.1"},          {kGb, true, "1,0"},
        {3 * kGb / 2, false, "1.5"}, {1536 * kGb, true, "1536,0"}, // no grouping
    };
    // The default locale says German; only the argument decides.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Bytes) + (c.German ? " de" : " en"));
        EXPECT_EQ(Gigabytes(c.Bytes, c.German).toStdString(), c.Text);
    }
}

TEST(InputChecks, TrimInput) {
    struct TCase {
        QString In;
        QString Out;
    };
    const TCase cases[] = {
        {QString(), QString()},
        {QStringLiteral(" \t\r\n"), QString()},
        {QStringLiteral("\x01"
                        "Ada\x1f"),
         QStringLiteral("Ada")},
        {QStringLiteral("  Ada Maria  "), QStringLiteral("Ada Maria")}, // inner blanks stay
        {QStringLiteral("\x7f"
                        "Ada"),
         QStringLiteral("\x7f"
                        "Ada")}, // DEL is no control here
        {QStringLiteral("\u00a0Ada\u00a0"),
         QStringLiteral("\u00a0Ada\u00a0")}, // nor no-break space
    };
    for (const TCase& c : cases)
        EXPECT_EQ(TrimInput(c.In), c.Out) << c.In.toStdString();
}

TEST(InputChecks, Email) {
    struct TCase {
        const char* Email;
        bool Valid;
    };
    const TCase cases[] = {
        {"a@b.c", true},    {"ada+x@example.org", true},
        {"a.b@c", true},   // the dot may stand before the at sign
        {"x@y.", true},    // nor is it examined where the dot is
        {"a@@b.c", true},  // a second at sign is not examined
        {"a@b.c\t", true}, // only the blank is refused inside; trimming is the caller's
        {"", false},        {"@b.c", false},   // at sign first
        {"a@bc", false},                       // no dot
        {"ab.c", false},                       // no at sign
        {"a b@c.d", false}, {" a@b.c", false}, // untrimmed
    };
    for (const TCase& c : cases)
        EXPECT_EQ(IsValidEmail(QString::fromUtf8(c.Email)), c.Valid) << c.Email;
}

TEST(InputChecks, TheFirstFaultInTheFormsOrder) {
    struct TCase {
        const char* First;
        const char* Last;
        const char* Email;
        bool Country;
        TInputFault Fault;
    };
    const TCase cases[] = {
        {"Ada", "Lovelace", "ada@example.org", true, ifNone},
        {"  Ada\t", " Lovelace ", "\r ada@example.org  ", true, ifNone}, // trimmed first
        {"", "", "", false, ifFirstName},
        {" \t\x01 ", "L", "a@b.c", true, ifFirstName}, // blanks and control characters only
        {"A", "  ", "a@b.c", true, ifLastName},
        {"A", "\n", "", false, ifLastName},
        {"A", "L", "a@b", false, ifEmail}, // e-mail before country
        {"A", "L", "  ", true, ifEmail},
        {"A", "L", "a@b.c", false, ifCountry},
        {" \x7f", "L", "a@b.c", true, ifNone}, // DEL is no control character here
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.First) + "|" + c.Last + "|" + c.Email);
        EXPECT_EQ(CheckInput(QString::fromUtf8(c.First), QString::fromUtf8(c.Last),
                             QString::fromUtf8(c.Email), c.Country),
                  c.Fault);
    }
}
