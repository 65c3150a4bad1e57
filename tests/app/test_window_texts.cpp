// The window's static texts in both languages, exactly as the user reads them.
#include "window_env.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// One row per static text: a name for failure traces, a getter that reads the text off a built
// form, and the text expected in each language.
struct TTextRow {
    const char* Name;
    // The getters take the form by const reference and reach different widgets and accessors
    // (window title, hint, placeholder, link text, button text), so each row carries its own
    // lambda.
    std::function<QString(const TForm1&)> Get;
    QString English;
    QString German;
};

// A function-local static, so the table is built on the first call and then shared by every test
// and both language instances.
const std::vector<TTextRow>& TextTable() {
    static const std::vector<TTextRow> rows = {
        // Hyphen-minus in the caption, en dash in the title; the product name in both languages.
        {"caption", [](const TForm1& f) { return f.windowTitle(); },
         QStringLiteral("Orvanta Bravuno - Nomvariq"),
         QStringLiteral("Orvanta Bravuno - Nomvariq")},
        {"title", [](const TForm1& f) { return f.FLblTitle->text(); },
         QStringLiteral("Nomvariq \u2013 Registration"),
         QStringLiteral("Nomvariq \u2013 Registrierung")},
        {"first name", [](const TForm1& f) { return f.FEdFirst->TextHint(); },
         QStringLiteral("First name"), QStringLiteral("Vorname")},
        {"last name", [](const TForm1& f) { return f.FEdLast->TextHint(); },
         QStringLiteral("Last name"), QStringLiteral("Nachname")},
        {"e-mail", [](const TForm1& f) { return f.FEdEmail->TextHint(); }, QStringLiteral("Email"),
         QStringLiteral("E-Mail")},
        {"country", [](const TForm1& f) { return f.FCbCountry->Placeholder(); },
         QStringLiteral("Country"), QStringLiteral("Land")},
        {"consent link", [](const TForm1& f) { return f.FLblPrivacy->LinkText(); },
         QStringLiteral("privacy policy"), QStringLiteral("Datenschutzerklärung")},
        {"consent", [](const TForm1& f) { return f.FLblPrivacy->Text(); },
         QStringLiteral("By submitting this form you agree to the processing of your data "
                        "according to our privacy policy and to receiving our weekly newsletter."),
         QStringLiteral("Mit Abschicken dieses Formulars stimmen Sie der Verarbeitung Ihrer Daten "
                        "gemäß unserer Datenschutzerklärung und dem Erhalt unseres wöchentlichen "
                        "Newsletters zu.")},
        {"submit", [](const TForm1& f) { return f.FBtnReg->ButtonText(); },
         QStringLiteral("Submit"), QStringLiteral("Abschicken")},
        {"web link", [](const TForm1& f) { return f.FLnkWeb->LinkText(); },
         QStringLiteral("web registration"), QStringLiteral("Web-Registrierung")},
        {"web sentence", [](const TForm1& f) { return f.FLnkWeb->Text(); },
         QStringLiteral("Problems registering? Alternatively, use the web registration."),
         QStringLiteral("Probleme mit der Registrierung? Nutzen Sie alternativ die "
                        "Web-Registrierung.")},
        {"resend", [](const TForm1& f) { return f.FBtnResend->ButtonText(); },
         QStringLiteral("Resend email"), QStringLiteral("E-Mail erneut senden")},
        {"other address", [](const TForm1& f) { return f.FLnkOther->text(); },
         QStringLiteral("Use a different email address"),
         QStringLiteral("Andere E-Mail-Adresse verwenden")},
        {"cancel", [](const TForm1& f) { return f.FLnkCancelDl->text(); }, QStringLiteral("Cancel"),
         QStringLiteral("Abbrechen")},
        {"continue", [](const TForm1& f) { return f.FBtnManual->ButtonText(); },
         QStringLiteral("Continue"), QStringLiteral("Weiter")},
        {"back", [](const TForm1& f) { return f.FLnkBack->text(); },
         QStringLiteral("Back to registration"), QStringLiteral("Zurück zur Registrierung")},
    };
    return rows;
}

// The parameter is the language: true means German, false means English.
class WindowTexts : public ::testing::TestWithParam<bool> {};

} // namespace

TEST_P(WindowTexts, EveryStaticTextInTheWindowsLanguage) {
    const bool german = GetParam();
    // TTestWindow sets LC_ALL to de_DE.UTF-8 or en_US.UTF-8 and forces 96 ppi before creating the
    // form, and restores both when w is destroyed at the end of the test.
    TTestWindow w(german, 96);
    // Stops here if the form did not pick up the language from the environment; otherwise every
    // row below would fail for that one cause.
    ASSERT_EQ(w->FGerman, german);
    for (const TTextRow& row : TextTable()) {
        // Labels any failure inside this iteration with the row's name, such as "consent link".
        SCOPED_TRACE(row.Name);
        // With german true, for example, the "submit" row must read "Abschicken".
        EXPECT_EQ(row.Get(*w.Form), german ? row.German : row.English);
    }
    // Each link phrase occurs in its sentence word for word.
    EXPECT_TRUE(w->FLblPrivacy->Text().contains(w->FLblPrivacy->LinkText()));
    // The link phrase must occur inside its sentence, e.g. "Web-Registrierung" in the German web
    // sentence, so that the table's link and sentence rows stay consistent.
    EXPECT_TRUE(w->FLnkWeb->Text().contains(w->FLnkWeb->LinkText()));
    // The web link sentence is centred, while the consent text is not.
    EXPECT_TRUE(w->FLnkWeb->Centered());
    EXPECT_FALSE(w->FLblPrivacy->Centered());
}

TEST_P(WindowTexts, WaitingInstructionsInTheWindowsLanguage) {
    const bool german = GetParam();
    TTestWindow w(german, 96);
    // An address with a non-ASCII letter checks that the body inserts the address unchanged, in
    // both languages.
    w->FEmail = QStringLiteral("jörg@example.de");
    // Entering the waiting state fills the wait box from FEmail and the window's language.
    w->SetState(gsWaiting);
    if (german) {
        EXPECT_EQ(w->FBoxWait->Title(), QStringLiteral("Bitte bestätigen Sie Ihre E-Mail-Adresse"));
        EXPECT_EQ(w->FBoxWait->Body(),
                  QStringLiteral("Wir haben eine E-Mail an jörg@example.de gesendet. Klicken Sie "
                                 "darin auf den Bestätigungslink. Dieses Fenster erkennt die "
                                 "Bestätigung automatisch - Sie müssen nichts weiter tun."));
        EXPECT_EQ(w->FBoxWait->Footer(),
                  QStringLiteral("Keine E-Mail erhalten? Bitte prüfen Sie auch den Spam-Ordner. "
                                 "Die Zustellung kann einige Minuten dauern."));
        // The steps are compared as a whole list, so order and count matter as well as wording.
        EXPECT_EQ(w->FBoxWait->Steps(),
                  QStringList({QStringLiteral("Registrierung abgesendet"),
                               QStringLiteral("Bestätigungslink in der E-Mail anklicken"),
                               QStringLiteral("Download und Installation starten automatisch")}));
    } else {
        EXPECT_EQ(w->FBoxWait->Title(), QStringLiteral("Please confirm your email address"));
        // The English case checks only the title and the start of the body, up to the inserted
        // address.
        EXPECT_TRUE(w->FBoxWait->Body().startsWith(
            QStringLiteral("We have sent an email to jörg@example.de. Click")));
    }
}

// Bool() runs false then true; the name generator turns these into the suffixes English and German
// in the test names.
INSTANTIATE_TEST_SUITE_P(Language, WindowTexts, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "German" : "English"; });

// Texts in failure messages read as text, also inside lists, rather than as dumps of QChars.
TEST(QtPrinters, FailedComparisonsOfTextsShowTheTexts) {
    // With the printer from QtPrinters.h, a QString prints as a quoted string with its inner
    // quotes escaped.
    EXPECT_EQ(::testing::PrintToString(QStringLiteral("Ada \"L\"")), R"("Ada \"L\"")");
    // Checks that the comparison fails without ending the test and that its message shows the text
    // as "Eve" in quotes.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(QStringLiteral("Ada"), QStringLiteral("Eve")), "\"Eve\"");
    // A QStringList prints as a braced list of quoted strings, e.g. { "Ada" }.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(QStringList{QStringLiteral("Ada")}, QStringList()),
                            "{ \"Ada\" }");
}
