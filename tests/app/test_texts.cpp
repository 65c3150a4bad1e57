// The window's text table: every key has one row, both languages say something, and a value
// that one language fills in the other fills in too.
#include "KelvoTexts.h"
#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <map>
#include <string>
#include <utility>

using namespace kelvo;

namespace {

// The place markers of a text (%1, %2 ...), as QString::arg finds them.
QSet<QString> Markers(const QString& Text) {
    static const QRegularExpression marker(QStringLiteral("%\\d+"));
    QSet<QString> found;
    for (const QRegularExpressionMatch& m : marker.globalMatch(Text))
        found.insert(m.captured());
    return found;
}

QString Describe(const QSet<QString>& Markers) {
    QStringList list(Markers.begin(), Markers.end());
    list.sort();
    return list.join(QLatin1Char(' '));
}

} // namespace

TEST(TextTable, EveryKeyHasExactlyOneRowInKeyOrder) {
    const auto table = AllTexts();
    ASSERT_EQ(table.size(), static_cast<std::size_t>(txTextCount));
    // The lookup reads the row at the key's place: a row out of place answers for another key.
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(static_cast<std::size_t>(table[i].Id), i) << "row " << i;
}

TEST(TextTable, BothLanguagesArePresentAndNotBlank) {
    for (const TTextEntry& row : AllTexts()) {
        SCOPED_TRACE("key " + std::to_string(row.Id));
        ASSERT_NE(row.German, nullptr);
        ASSERT_NE(row.English, nullptr);
        const QString german = QString::fromUtf8(row.German);
        const QString english = QString::fromUtf8(row.English);
        EXPECT_FALSE(german.trimmed().isEmpty());
        EXPECT_FALSE(english.trimmed().isEmpty());
        // Blanks at the ends would be lost to a reader and double up where texts are joined.
        EXPECT_EQ(german, german.trimmed());
        EXPECT_EQ(english, english.trimmed());
        // Valid UTF-8: nothing turned into replacement characters on the way in.
        EXPECT_FALSE(german.contains(QChar::ReplacementCharacter));
        EXPECT_FALSE(english.contains(QChar::ReplacementCharacter));
    }
}

TEST(TextTable, BothLanguagesHaveTheSamePlaceMarkers) {
    for (const TTextEntry& row : AllTexts()) {
        SCOPED_TRACE("key " + std::to_string(row.Id));
        const QSet<QString> german = Markers(QString::fromUtf8(row.German));
        const QSet<QString> english = Markers(QString::fromUtf8(row.English));
        EXPECT_EQ(Describe(german).toStdString(), Describe(english).toStdString());
        // Numbered from %1 without a gap, so that each arg() lands where it is meant to.
        for (int n = 1; n <= german.size(); ++n)
            EXPECT_TRUE(german.contains(QStringLiteral("%") + QString::number(n))) << n;
    }
}

TEST(TextTable, NoTextIsWrittenTwice) {
    std::map<std::pair<std::string, std::string>, int> seen;
    for (const TTextEntry& row : AllTexts()) {
        const auto [it, fresh] = seen.emplace(std::make_pair(row.German, row.English), row.Id);
        EXPECT_TRUE(fresh) << "keys " << it->second << " and " << row.Id << " hold the same text";
    }
}

TEST(TextTable, LookupChoosesTheLanguage) {
    EXPECT_EQ(TextFor(txSubmit, true), QStringLiteral("Abschicken"));
    EXPECT_EQ(TextFor(txSubmit, false), QStringLiteral("Submit"));
    // Non-ASCII survives the lookup: umlauts and the German quotes.
    EXPECT_EQ(TextFor(txCancelledBody, true),
              QStringLiteral("Sie haben den Download abgebrochen. Mit \u201EWeiter\u201C starten "
                             "Sie ihn neu."));
    EXPECT_EQ(TextFor(txRetrying, false).arg(2).arg(5),
              QStringLiteral("Connection lost, retrying (2 of 5) ..."));
    EXPECT_EQ(WaitingSteps(true),
              QStringList({QStringLiteral("Registrierung abgesendet"),
                           QStringLiteral("Bestätigungslink in der E-Mail anklicken"),
                           QStringLiteral("Download und Installation starten automatisch")}));
    EXPECT_EQ(WaitingSteps(false).size(), 3);
}
