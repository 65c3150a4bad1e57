// The registration endpoint: its three actions and the rules of registering, confirming,
// resending, expiry and blocking, over real HTTPS on 127.0.0.1.
#include "KelvoServerText.h"
#include "ServiceTestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace kelvo::test {
namespace {

// Starts a server with the default configuration before every test.
class ServiceApi : public TServiceTest {
  protected:
    void SetUp() override { Start(); }

    // Outbox mails are newest first, so this returns the link of the latest mail to exactly this
    // address (compared with case); it records a failure and returns "" when there is none.
    std::string ConfirmLinkFor(const std::string& Email) {
        for (const auto& m : Outbox().Mails)
            if (m.To == Email)
                return m.Link;
        ADD_FAILURE() << "no email to " << Email;
        return {};
    }
};

// "" and "fr" expect English names, so an empty or unsupported language falls back to English.
TEST_F(ServiceApi, CountriesInTheLanguageAsked) {
    struct TCase {
        std::string Lang;
        std::string Germany, First;
    };
    const TCase cases[] = {{"de", "Deutschland", "Afghanistan"},
                           {"en", "Germany", "Afghanistan"},
                           {"", "Germany", "Afghanistan"},
                           {"fr", "Germany", "Afghanistan"}};
    for (const auto& c : cases) {
        TApiResult r = Api({{"action", "countries"}, {"lang", c.Lang}});
        ASSERT_EQ(r.Http, 200);
        EXPECT_EQ(r.Status, "ok");
        ASSERT_GE(r.Countries.size(), 249u) << c.Lang;
        EXPECT_EQ(r.Countries.front().second, c.First);
        auto de = std::find_if(r.Countries.begin(), r.Countries.end(),
                               [](const auto& p) { return p.first == "DE"; });
        ASSERT_NE(de, r.Countries.end());
        EXPECT_EQ(de->second, c.Germany) << c.Lang;
        std::set<std::string> isos;
        for (const auto& [iso, name] : r.Countries)
            isos.insert(iso);
        // The set only matches the list's size when no code appears twice.
        EXPECT_EQ(isos.size(), r.Countries.size()) << "codes are unique";
    }
    // Display order: umlauts and other marks sort with their base letter.
    auto pos = [](const TApiResult& R, const std::string& Iso) {
        return std::find_if(R.Countries.begin(), R.Countries.end(),
                            [&](const auto& p) { return p.first == Iso; }) -
               R.Countries.begin();
    };
    TApiResult de = Api({{"action", "countries"}, {"lang", "de"}});
    // "+ 1" requires the two entries to be adjacent in the German order.
    EXPECT_EQ(pos(de, "EG") + 1, pos(de, "AX")); // Ägypten, Åland-Inseln
    EXPECT_LT(pos(de, "AT"), pos(de, "PK"));     // Österreich before Pakistan
    EXPECT_GT(pos(de, "AT"), pos(de, "OM"));     // and after Oman
    TApiResult en = Api({{"action", "countries"}, {"lang", "en"}});
    // In English too, Å sorts as A.
    EXPECT_LT(pos(en, "AX"), pos(en, "AL")); // Åland Islands before Albania
}

TEST_F(ServiceApi, RegisterConfirmAndPoll) {
    TPerson p;
    // Blanks and a tab around the address, with mixed letter case.
    p.Email = "  Anna.Berg@Example.com \t";
    TApiResult reg = Register(p);
    ASSERT_EQ(reg.Http, 200);
    EXPECT_EQ(reg.Status, "pending");
    EXPECT_EQ(reg.Code, "");
    EXPECT_EQ(reg.Email, "Anna.Berg@Example.com"); // trimmed, letter case kept
    EXPECT_EQ(reg.Product, "Nomvariq");
    EXPECT_FALSE(reg.Resent);
    EXPECT_FALSE(reg.Blocked);
    // A 64-character hex token is expected.
    EXPECT_TRUE(IsHexToken(reg.PollToken, 64)) << reg.PollToken;

    TApiResult st = Status(reg.PollToken);
    EXPECT_EQ(st.Status, "pending");
    EXPECT_EQ(st.Email, "Anna.Berg@Example.com");

    TOutbox box = Outbox();
    ASSERT_EQ(box.Mails.size(), 1u);
    const TMail mail = box.Mails[0]; // a copy: box is read again below
    EXPECT_EQ(mail.To, "Anna.Berg@Example.com");
    EXPECT_EQ(mail.Subject, "Please confirm your email address for Nomvariq");
    EXPECT_NE(mail.Body.find("Hello Anna Berg,"), std::string::npos) << mail.Body;
    EXPECT_NE(mail.Body.find(mail.Link), std::string::npos) << "the body carries the link";
    // rfind at position 0 returning 0 is a prefix test: the link must start with this server's
    // confirm URL.
    EXPECT_EQ(mail.Link.rfind(Server->BaseUrl() + "/confirm?t=", 0), 0u) << mail.Link;
    EXPECT_EQ(mail.Link.find(reg.PollToken), std::string::npos)
        << "the link must not give away the poll token";
    EXPECT_EQ(mail.State, "pending");

    // Confirms through the HTTPS page, as a recipient of the mail would.
    THttpReply page = OpenLink(mail.Link);
    EXPECT_EQ(page.Status, 200);
    EXPECT_NE(page.Body.find("Email address confirmed"), std::string::npos);
    EXPECT_NE(page.Body.find("Thank you, Anna!"), std::string::npos);

    st = Status(reg.PollToken);
    EXPECT_EQ(st.Status, "confirmed");
    EXPECT_EQ(st.Email, "Anna.Berg@Example.com");
    EXPECT_EQ(st.Product, "Nomvariq");

    // Read again after confirming, because both the registration and the mail change state.
    box = Outbox();
    ASSERT_EQ(box.Registrations.size(), 1u);
    EXPECT_EQ(box.Registrations[0].State, "confirmed");
    EXPECT_EQ(box.Registrations[0].Country, "DE");
    EXPECT_EQ(box.Mails[0].State, "confirmed");

    // Opening the link again changes nothing and says so.
    page = OpenLink(mail.Link);
    EXPECT_EQ(page.Status, 200);
    EXPECT_NE(page.Body.find("was already confirmed"), std::string::npos);
}

TEST_F(ServiceApi, GermanRequestGetsGermanMailAndPage) {
    TPerson p;
    p.Lang = "de";
    p.First = "Jörg";
    p.Last = "Weiß";
    p.Country = "at"; // codes are taken in either case
    TApiResult reg = Register(p);
    ASSERT_EQ(reg.Status, "pending");
    // The reply message carries the address as stored.
    EXPECT_EQ(reg.Message, "Wir haben eine Bestätigungs-E-Mail an anna@example.com gesendet.");
    TOutbox box = Outbox();
    ASSERT_EQ(box.Mails.size(), 1u);
    EXPECT_EQ(box.Mails[0].Subject, "Bitte bestätigen Sie Ihre E-Mail-Adresse für Nomvariq");
    EXPECT_NE(box.Mails[0].Body.find("Guten Tag Jörg Weiß,"), std::string::npos);
    EXPECT_EQ(box.Mails[0].Lang, "de");
    EXPECT_EQ(box.Registrations[0].Country, "AT");
    THttpReply page = OpenLink(box.Mails[0].Link);
    EXPECT_EQ(page.Status, 200);
    EXPECT_NE(page.Body.find("<html lang=\"de\""), std::string::npos);
    EXPECT_NE(page.Body.find("E-Mail-Adresse bestätigt"), std::string::npos);
    EXPECT_NE(page.Body.find("Vielen Dank, Jörg!"), std::string::npos);
    EXPECT_EQ(Status(reg.PollToken, "de").Message,
              "Die E-Mail-Adresse anna@example.com ist bestätigt.");
}

// The second request differs only by letter case of the address and the first name.
TEST_F(ServiceApi, RegisteringAgainWhilePendingResends) {
    TPerson p;
    TApiResult first = Register(p);
    ASSERT_EQ(first.Status, "pending");
    p.Email = "ANNA@example.COM"; // the same address in other letter case
    p.First = "Anne";
    TApiResult second = Register(p);
    ASSERT_EQ(second.Status, "pending");
    EXPECT_TRUE(second.Resent);
    EXPECT_EQ(second.Email, "ANNA@example.COM");
    // Every register request issues a new poll token, even on a resend.
    EXPECT_NE(second.PollToken, first.PollToken);

    TOutbox box = Outbox();
    // Addresses are matched without regard to letter case.
    ASSERT_EQ(box.Registrations.size(), 1u) << "one registration per address";
    ASSERT_EQ(box.Mails.size(), 2u);
    // Mails[0] is the resend, being newest; Mails[1] is the first mail.
    EXPECT_NE(box.Mails[0].Link, box.Mails[1].Link);
    // The resend greets with the name from the latest request.
    EXPECT_NE(box.Mails[0].Body.find("Hello Anne Berg,"), std::string::npos);

    // Both poll tokens follow the registration; the link of the first email still confirms it.
    EXPECT_EQ(Status(first.PollToken).Status, "pending");
    // The older mail's link still works after a resend.
    EXPECT_EQ(OpenLink(box.Mails[1].Link).Status, 200);
    EXPECT_EQ(Status(first.PollToken).Status, "confirmed");
    EXPECT_EQ(Status(second.PollToken).Status, "confirmed");
}

// After confirming, a repeat with the same name in other case and blanks answers "existing", while
// a different first name answers "already".
TEST_F(ServiceApi, ConfirmedAddressAnswersExistingForTheSamePersonAlreadyForAnother) {
    TPerson p;
    TApiResult reg = Register(p);
    ASSERT_EQ(OpenLink(ConfirmLinkFor(p.Email)).Status, 200);

    TPerson same = p;
    same.First = "ANNA";
    same.Last = " berg ";
    same.Email = "Anna@Example.com";
    TApiResult again = Register(same);
    EXPECT_EQ(again.Status, "existing");
    // The address returned is the confirmed one, not the one in this request.
    EXPECT_EQ(again.Email, "anna@example.com") << "the address as confirmed";
    EXPECT_EQ(again.PollToken, "");
    EXPECT_EQ(again.Product, "Nomvariq");

    TPerson other = p;
    other.First = "Bert";
    other.Lang = "de";
    TApiResult taken = Register(other);
    // German message, since this request asked for "de".
    EXPECT_EQ(taken.Status, "already");
    EXPECT_NE(taken.Message.find("bereits unter einem anderen Namen registriert"),
              std::string::npos)
        << taken.Message;

    TOutbox box = Outbox();
    EXPECT_EQ(box.Mails.size(), 1u) << "no email for a confirmed address";
    ASSERT_EQ(box.Registrations.size(), 1u);
    // Neither repeat touched the stored names.
    EXPECT_EQ(box.Registrations[0].First, "Anna") << "the confirmed record stays as it was";
}

TEST_F(ServiceApi, StatusOfUnknownOrMalformedTokens) {
    TApiResult reg = Register(TPerson());
    std::string flipped = reg.PollToken;
    // Changes one character so the token keeps its form but was never issued; either first
    // character leads to a change.
    flipped[0] = flipped[0] == 'a' ? 'b' : 'a';
    // Empty, too short, one character off, one too long, SQL-like text, and the right length with
    // non-hex letters.
    const std::string tokens[] = {
        "", "abc", flipped, reg.PollToken + "0", "' OR '1'='1", std::string(64, 'g')};
    for (const auto& t : tokens) {
        for (const char* lang : {"en", "de"}) {
            TApiResult r = Status(t, lang);
            EXPECT_EQ(r.Http, 200);
            EXPECT_EQ(r.Status, "error") << t;
            EXPECT_EQ(r.Code, "token") << t;
            EXPECT_EQ(r.Message, std::string(lang) == "de"
                                     ? "Diese Registrierung ist nicht bekannt. Bitte starten Sie "
                                       "die Registrierung erneut."
                                     : "This registration is not known. Please start the "
                                       "registration again.");
        }
    }
    // A request without any token field gets the same code.
    TApiResult noToken = Api({{"action", "status"}, {"lang", "en"}});
    EXPECT_EQ(noToken.Code, "token");
    // Blanks around a real token do not matter.
    EXPECT_EQ(Status(" " + reg.PollToken + "\n").Status, "pending");
}

// At 24 h minus 1 s the registration is still pending; at exactly 24 h it has expired.
TEST_F(ServiceApi, PendingRegistrationExpires) {
    TPerson p;
    TApiResult reg = Register(p);
    std::string oldLink = ConfirmLinkFor(p.Email);
    Clock += 24 * 3600 - 1;
    EXPECT_EQ(Status(reg.PollToken).Status, "pending") << "still inside its lifetime";
    Clock += 1;

    TApiResult st = Status(reg.PollToken, "de");
    EXPECT_EQ(st.Status, "error");
    EXPECT_EQ(st.Code, "no_pending");
    EXPECT_EQ(st.Message,
              "Die Registrierung ist abgelaufen. Bitte starten Sie die Registrierung erneut.");
    THttpReply page = OpenLink(oldLink);
    // The expired link answers 410 with an English page, since a link carries no language here.
    EXPECT_EQ(page.Status, 410);
    EXPECT_NE(page.Body.find("This confirmation link has expired."), std::string::npos);
    EXPECT_EQ(Outbox().Registrations[0].State, "expired");

    // Registering again starts over: a first email, not a resend; old token and link are void.
    TApiResult fresh = Register(p);
    EXPECT_EQ(fresh.Status, "pending");
    EXPECT_FALSE(fresh.Resent);
    // After the new registration the old token is unknown ("token"), no longer "no_pending".
    EXPECT_EQ(Status(reg.PollToken).Code, "token");
    // The old link now answers 404, not 410.
    EXPECT_EQ(OpenLink(oldLink).Status, 404);
    EXPECT_EQ(Status(fresh.PollToken).Status, "pending");
    EXPECT_EQ(OpenLink(ConfirmLinkFor(p.Email)).Status, 200);
    EXPECT_EQ(Status(fresh.PollToken).Status, "confirmed");
}

// At 40 h the registration would be past 24 h counted from the first mail, but is only 20 h from
// the resend, so the lifetime restarts with each resend.
TEST_F(ServiceApi, ResendExtendsTheLifetime) {
    TPerson p;
    TApiResult reg = Register(p);
    Clock += 20 * 3600;
    ASSERT_TRUE(Register(p).Resent);
    Clock += 20 * 3600; // 40 hours after the first email, 20 after the second
    EXPECT_EQ(Status(reg.PollToken).Status, "pending");
}

// Attempts at 0, 60, 120, 180 and 240 s; the sixth, at 300 s, is over the limit of five for one
// address.
TEST_F(ServiceApi, TooManyAttemptsForOneAddressAreBlocked) {
    TPerson p;
    for (int i = 0; i < 5; ++i) {
        TApiResult r = Register(p);
        ASSERT_EQ(r.Status, "pending") << "attempt " << i;
        EXPECT_EQ(r.Resent, i > 0);
        Clock += 60;
    }
    TApiResult blocked = Register(p);
    EXPECT_EQ(blocked.Http, 200);
    EXPECT_EQ(blocked.Status, "error");
    EXPECT_EQ(blocked.Code, "blocked");
    EXPECT_TRUE(blocked.Blocked);
    EXPECT_EQ(blocked.PollToken, "");
    // The first attempt leaves the 15-minute window 10 minutes from now.
    EXPECT_EQ(blocked.Message, "Too many registration attempts. Please try again in 10 minutes.");
    p.Lang = "de";
    EXPECT_EQ(Register(p).Message,
              "Zu viele Registrierungsversuche. Bitte versuchen Sie es in 10 Minuten erneut.");
    // Five mails: one per accepted attempt, none for the two blocked ones.
    EXPECT_EQ(Outbox().Mails.size(), 5u) << "a blocked request sends nothing";

    // Another address from the same client is not affected.
    TPerson other;
    other.Email = "otto@example.com";
    EXPECT_EQ(Register(other).Status, "pending");

    // Now at 900 s the first attempt has left the window; this test expects success here, which
    // holds only if the two blocked requests did not count as attempts.
    Clock += 10 * 60;
    TApiResult later = Register(p);
    EXPECT_EQ(later.Status, "pending");
    EXPECT_TRUE(later.Resent);
}

// With a limit of three per client, a fourth address is blocked: at 541 s, 59 s remain and the
// message says "1 minute", so partial minutes round up and use the singular; at 600 s it is
// accepted.
TEST_F(ServiceApi, TooManyAttemptsFromOneClientAreBlocked) {
    TServerConfig c = Config();
    c.Rules.MaxPerClient = 3;
    Start(c);
    for (int i = 0; i < 3; ++i) {
        TPerson p;
        p.Email = "user" + std::to_string(i) + "@example.com";
        ASSERT_EQ(Register(p).Status, "pending");
    }
    TPerson fourth;
    fourth.Email = "user3@example.com";
    TApiResult r = Register(fourth);
    EXPECT_EQ(r.Code, "blocked");
    EXPECT_TRUE(r.Blocked);
    EXPECT_EQ(r.Message, "Too many registration attempts. Please try again in 10 minutes.");
    Clock += 9 * 60 + 1;
    EXPECT_EQ(Register(fourth).Message,
              "Too many registration attempts. Please try again in 1 minute.");
    Clock += 59;
    EXPECT_EQ(Register(fourth).Status, "pending");
    // Three plus the finally accepted fourth; the blocked requests stored nothing.
    EXPECT_EQ(Outbox().Registrations.size(), 4u);
}

TEST_F(ServiceApi, InputChecksAnswerWithCodeAndMessageInTheRequestLanguage) {
    struct TCase {
        TPerson Person;
        std::string Code, En, De;
    };
    auto with = [](auto Change) {
        TPerson p;
        Change(p);
        return p;
    };
    // One character over the limit of 100.
    const std::string longName(101, 'x');
    const TCase cases[] = {
        {with([](TPerson& p) { p.First = ""; }), "first_name", "Please enter your first name.",
         "Bitte geben Sie Ihren Vornamen ein."},
        {with([](TPerson& p) { p.First = " \t "; }), "first_name", "Please enter your first name.",
         "Bitte geben Sie Ihren Vornamen ein."},
        {with([&](TPerson& p) { p.First = longName; }), "first_name",
         "The first name may have at most 100 characters.",
         "Der Vorname darf höchstens 100 Zeichen haben."},
        {with([](TPerson& p) { p.First = "An\x01na"; }), "first_name",
         "The first name contains characters that are not allowed.",
         "Der Vorname enthält unzulässige Zeichen."},
        {with([](TPerson& p) { p.Last = ""; }), "last_name", "Please enter your last name.",
         "Bitte geben Sie Ihren Nachnamen ein."},
        {with([](TPerson& p) { p.Last = std::string("Be\0rg", 5); }), "last_name",
         "The last name contains characters that are not allowed.",
         "Der Nachname enthält unzulässige Zeichen."},
        {with([](TPerson& p) { p.Email = "anna"; }), "email", "Please enter a valid email address.",
         "Bitte geben Sie eine gültige E-Mail-Adresse ein."},
        {with([](TPerson& p) { p.Email = "an na@example.com"; }), "email",
         "Please enter a valid email address.", "Bitte geben Sie eine gültige E-Mail-Adresse ein."},
        {with([](TPerson& p) { p.Email = "anna@@example.com"; }), "email",
         "Please enter a valid email address.", "Bitte geben Sie eine gültige E-Mail-Adresse ein."},
        {with([](TPerson& p) { p.Country = ""; }), "country", "Please select your country.",
         "Bitte wählen Sie Ihr Land aus."},
        {with([](TPerson& p) { p.Country = "XX"; }), "country", "Please select your country.",
         "Bitte wählen Sie Ihr Land aus."},
        {with([](TPerson& p) { p.Country = "Germany"; }), "country", "Please select your country.",
         "Bitte wählen Sie Ihr Land aus."},
        // The first failing check wins, in the order of the form.
        {with([](TPerson& p) {
             // Two fields fail here; only the earlier one in form order is reported.
             p.First = "";
             p.Email = "bad";
         }),
         "first_name", "Please enter your first name.", "Bitte geben Sie Ihren Vornamen ein."},
    };
    // Each case is sent in both languages, and every reply must be an error without a token or
    // block flag.
    for (const auto& c : cases) {
        for (const char* lang : {"en", "de"}) {
            TPerson p = c.Person;
            p.Lang = lang;
            TApiResult r = Register(p);
            EXPECT_EQ(r.Http, 200);
            EXPECT_EQ(r.Status, "error") << c.Code;
            EXPECT_EQ(r.Code, c.Code);
            EXPECT_EQ(r.Message, std::string(lang) == "de" ? c.De : c.En);
            EXPECT_FALSE(r.Blocked);
            EXPECT_EQ(r.PollToken, "");
        }
    }
    // No failing request may leave a registration or a mail behind.
    TOutbox box = Outbox();
    EXPECT_TRUE(box.Registrations.empty());
    EXPECT_TRUE(box.Mails.empty());

    // Limits are in characters, not bytes.
    TPerson umlauts;
    // 100 'ü' are 200 bytes in UTF-8 yet are accepted.
    umlauts.First = std::string();
    for (int i = 0; i < 100; ++i)
        umlauts.First += "ü";
    EXPECT_EQ(Register(umlauts).Status, "pending");
}

// Action names match exactly: other case, a trailing blank, an empty value or no field at all are
// all unknown.
TEST_F(ServiceApi, UnknownActionsAreErrors) {
    const std::vector<std::vector<std::pair<std::string, std::string>>> forms = {
        {{"action", "delete"}, {"lang", "en"}},
        {{"action", "Register"}, {"lang", "en"}},
        {{"action", "countries "}, {"lang", "en"}},
        {{"action", ""}, {"lang", "en"}},
        {{"lang", "en"}},
        {},
    };
    for (const auto& f : forms) {
        TApiResult r = Api(f);
        EXPECT_EQ(r.Http, 200);
        EXPECT_EQ(r.Status, "error");
        EXPECT_EQ(r.Code, "action");
        EXPECT_EQ(r.Message, "Unknown action.");
    }
    EXPECT_EQ(Api({{"action", "x"}, {"lang", "de"}}).Message, "Unbekannte Aktion.");
}

// Any path whose last segment is the endpoint name is served, whatever directories lead to it.
TEST_F(ServiceApi, EveryPathEndingInTheEndpointNameIsTheEndpoint) {
    for (const char* path : {"/kelvo_api.php", "/vollversion/kelvo_api.php",
                             "/fullversion/kelvo_api.php", "/a/b/c/kelvo_api.php"}) {
        TApiResult r = ParseApi(
            PostRaw("action=countries&lang=en", "application/x-www-form-urlencoded", path));
        EXPECT_EQ(r.Status, "ok") << path;
    }
    // The name must end the path: a longer last segment answers 404.
    EXPECT_EQ(PostRaw("action=countries", "application/x-www-form-urlencoded", "/kelvo_api.php.bak")
                  .Status,
              404);
}

} // namespace
} // namespace kelvo::test
