// Start-up of the window: resume of a saved registration, language and endpoint, and the
// country list with its failures and retries.
#include "flow_fixture.h"

#include <QLineEdit>
#include <QSignalSpy>

using namespace kelvo;
using namespace kelvo::test;

namespace {

class FlowStart : public TFlowTest {};

// True when the focused widget is `Field` itself or any widget inside it, so focus on an inner
// edit of a composite field still counts. No focus at all gives false. `Field` must not be null.
bool HasFocusIn(const QWidget& Window, const QWidget* Field) {
    const QWidget* focus = Window.focusWidget();
    return focus != nullptr && (focus == Field || Field->isAncestorOf(focus));
}

// Returns the selector's entries as a plain list of names, so a whole list can be compared in one
// check.
QStringList Items(const TForm1& w) {
    return w.FCbCountry->Items();
}

} // namespace

// Without a saved registration the window starts in the registration state. The country request is
// sent at creation, and no status poll is made.
TEST_F(FlowStart, WithoutASavedRegistrationTheFormOpensWithFocusInTheFirstName) {
    TForm1& w = Start();
    EXPECT_EQ(w.FState, gsRegister);
    EXPECT_FALSE(w.FPanelReg->isHidden());
    EXPECT_TRUE(w.FPanelWait->isHidden());
    EXPECT_FALSE(w.FTimer->isActive());
    EXPECT_TRUE(w.FCountriesLoading); // asked for at creation, not later
    w.show();
    EXPECT_TRUE(HasFocusIn(w, w.FEdFirst));

    // Waits for the start's own request to finish. Exactly one countries call goes out, and since
    // no language was chosen it carries the code "en".
    ASSERT_TRUE(WaitFor([&] { return !w.FCountriesLoading; }));
    ASSERT_EQ(Calls("countries").size(), 1u);
    EXPECT_EQ(FormValue(Calls("countries")[0].Body, "lang"), "en");
    EXPECT_EQ(Items(w), QStringList({"Austria", "Germany", "United States"}));
    EXPECT_TRUE(Calls("status").empty());
    EXPECT_TRUE(w.FMsgReg->isHidden());
}

// `Standing` answers every status call with pending, so the resumed wait neither ends nor fails
// during the test.
TEST_F(FlowStart, ASavedRegistrationResumesWaitingAndPollsAtOnce) {
    SavePending("tok-saved", "saved@example.org");
    Service.Standing("status", TScriptedReply::Json(R"({"status":"pending"})"));
    TForm1& w = Start();

    EXPECT_EQ(w.FState, gsWaiting);
    EXPECT_TRUE(w.FPolling); // before any tick of the timer
    EXPECT_EQ(w.FToken, "tok-saved");
    EXPECT_EQ(w.FEmail, "saved@example.org");
    EXPECT_EQ(w.FEdEmail->Text(), "saved@example.org");
    // A resumed wait has only the saved token and email and no entered details, which is why the
    // resend button stays hidden.
    EXPECT_FALSE(w.FHaveRegData);
    EXPECT_TRUE(w.FBtnResend->isHidden());
    EXPECT_TRUE(w.FTimer->isActive());
    EXPECT_TRUE(w.FBoxWait->Body().contains("saved@example.org"));

    // Not shown yet, so nothing has activated the application: this is the start's own poll.
    ASSERT_TRUE(WaitFor([&] { return !w.FPolling && !w.FCountriesLoading; }));
    // Exactly one status poll carries the saved token, and the countries list is still fetched in
    // the background while waiting.
    ASSERT_EQ(Calls("status").size(), 1u);
    EXPECT_EQ(FormValue(Calls("status")[0].Body, "token"), "tok-saved");
    EXPECT_EQ(Calls("countries").size(), 1u);
    EXPECT_EQ(Items(w).size(), 3);
    EXPECT_EQ(w.FState, gsWaiting);
    // A pending answer leaves the saved entry untouched: the token and email, joined by one space.
    EXPECT_EQ(Pending(), "tok-saved saved@example.org");

    // Showing it activates the application, which may rightly poll once more.
    w.show();
    // A resumed wait does not put focus into the first-name field.
    EXPECT_FALSE(HasFocusIn(w, w.FEdFirst));
    EXPECT_TRUE(WaitFor([&] { return !w.FPolling; }));
}

TEST_F(FlowStart, LanguageChoosesTextsEndpointAndLanguageCode) {
    struct TCase {
        bool German;
        const char* Lang;
        const char* DefaultApi;
        const char* Subtitle;
        const char* InputTitle;
        const char* FirstNameMsg;
        const char* LoadErrTitle;
    };
    const TCase cases[] = {
        {true, "de", "https://www.orvanta.de/vollversion/kelvo_api.php",
         "Bitte geben Sie Ihre Daten ein.", "Bitte prüfen Sie Ihre Eingaben",
         "Bitte geben Sie Ihren Vornamen ein.", "Länderliste konnte nicht geladen werden"},
        {false, "en", "https://www.orvanta.com/fullversion/kelvo_api.php",
         "Please enter your details.", "Please check your input", "Please enter your first name.",
         "The country list could not be loaded"},
    };
    // Each language runs twice. First it runs with no endpoint configured, so the built-in one is
    // used and its load fails through the refusing proxy, showing the error title in that
    // language. Then it runs against the test server, where the request's language code, the texts
    // and the first validation message are checked.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Lang);
        UseLanguage(c.German);
        {
            // The maker's own endpoint, reached only through a proxy that refuses at once, so
            // that nothing leaves this machine.
            TLoopbackPort refusing(false);
            // Points the proxy at a local port that refuses connections, so the built-in endpoint
            // fails at once instead of waiting.
            const QByteArray proxy = "http://127.0.0.1:" + QByteArray::number(refusing.Port());
            TSettingsScope noApi;
            noApi.Change([](TKelvoSettings& s) { s.ApiUrl.clear(); });
            // Both spellings of each proxy variable are set, because programs differ in which one
            // they read.
            TEnvVar proxyLower("https_proxy", proxy);
            TEnvVar proxyUpper("HTTPS_PROXY", proxy);
            TEnvVar noProxyLower("no_proxy");
            TEnvVar noProxyUpper("NO_PROXY");
            TForm1& w = Start();
            EXPECT_EQ(w.FGerman, c.German);
            EXPECT_EQ(w.FLang, c.Lang);
            EXPECT_EQ(w.FApiUrl, c.DefaultApi);
            ASSERT_TRUE(WaitFor([&] { return !w.FCountriesLoading; }));
            EXPECT_EQ(w.FMsgReg->Title(), c.LoadErrTitle);
            // Destroys the window while the settings and environment overrides still hold; they
            // are restored only when the block ends.
            Form.reset();
        }
        // Forgets the first half's requests, so the count below sees only this start's call.
        Server->ClearRequests();
        TForm1& w = StartLoaded();
        EXPECT_EQ(w.FApiUrl, QString::fromStdString(Server->Url("/api")));
        ASSERT_EQ(Calls("countries").size(), 1u);
        EXPECT_EQ(FormValue(Calls("countries")[0].Body, "lang"), c.Lang);
        EXPECT_EQ(w.FLblSub->text(), c.Subtitle);
        // Submitting the empty form reports the first missing field, the first name, under the
        // input-check title.
        w.SubmitClick();
        EXPECT_EQ(w.FMsgReg->Title(), c.InputTitle);
        EXPECT_EQ(w.FMsgReg->Body(), c.FirstNameMsg);
        Form.reset();
        // Lets any worker still running finish, so it cannot answer into the next language's
        // window.
        DrainWorkers();
    }
}

TEST_F(FlowStart, GermanPreselectsGermanyCaseInsensitivelyAndEnglishLeavesTheSelection) {
    struct TCase {
        const char* Name;
        bool German;
        const char* Countries; // the "countries" array
        int Before;            // selection before the list arrives again
        int After;
    };
    // Each row gives the selection before a reload and the one expected after it. In German the
    // first entry whose code equals "DE" in any case is chosen: for "dE" then "DE" that is index
    // 0. With no such entry the selection is cleared: before 1, after -1. Codes "DEU" and "D" do
    // not match. English keeps whatever was selected, 0 or -1.
    const TCase cases[] = {
        {"German, DE present", true, R"([{"iso":"AT","name":"A"},{"iso":"DE","name":"D"}])", -1, 1},
        {"German, lower case", true, R"([{"iso":"AT","name":"A"},{"iso":"de","name":"D"}])", -1, 1},
        {"German, mixed case", true, R"([{"iso":"dE","name":"D"},{"iso":"DE","name":"E"}])", -1, 0},
        {"German, none", true, R"([{"iso":"AT","name":"A"},{"iso":"US","name":"U"}])", 1, -1},
        {"German, longer code", true, R"([{"iso":"DEU","name":"D"},{"iso":"D","name":"E"}])", 0,
         -1},
        {"German, no code", true, R"([{"name":"D"},{"iso":"US","name":"U"}])", 0, -1},
        {"English keeps it", false, R"([{"iso":"AT","name":"A"},{"iso":"DE","name":"D"}])", 0, 0},
        {"English, none yet", false, R"([{"iso":"AT","name":"A"},{"iso":"DE","name":"D"}])", -1,
         -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        UseLanguage(c.German);
        const std::string list = std::string(R"({"status":"ok","countries":)") + c.Countries + "}";
        Service.Standing("countries", TScriptedReply::Json(list));
        TForm1& w = StartLoaded();
        w.FCbCountry->SetItemIndex(c.Before);
        w.LoadCountriesAsync();
        ASSERT_TRUE(WaitFor([&] { return !w.FCountriesLoading; }));
        EXPECT_EQ(w.FCbCountry->ItemIndex(), c.After);
        // Entries without a code are still listed, so every row yields two items.
        EXPECT_EQ(Items(w).size(), 2);
        Form.reset();
    }
}

TEST_F(FlowStart, AFailedListShowsItsErrorAndOpeningTheEmptySelectorRetries) {
    Service.Next("countries", TScriptedReply::Status(500));
    TForm1& w = StartLoaded();
    EXPECT_FALSE(w.FMsgReg->isHidden());
    EXPECT_EQ(w.FMsgReg->Kind(), ikError);
    EXPECT_EQ(w.FMsgReg->Title(), "The country list could not be loaded");
    // The status line of the failed reply follows the text after a CR LF pair.
    EXPECT_EQ(w.FMsgReg->Body(), "Please check your internet connection. Opening the country "
                                 "selection tries again.\r\nHTTP 500");
    EXPECT_TRUE(w.FLoadErrShown);
    EXPECT_TRUE(Items(w).isEmpty());

    // The user tries to open the empty selector: the list is asked for again, once.
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Clicking the empty selector starts a new load at once.
    QTest::mouseClick(w.FCbCountry, Qt::LeftButton);
    EXPECT_TRUE(w.FCountriesLoading);
    // A second open while that load runs adds no request: the total stays at two, the failed one
    // and the retry.
    w.CountryBeforeOpen();
    ASSERT_TRUE(WaitFor([&] { return !w.FCountriesLoading; }));
    EXPECT_EQ(Calls("countries").size(), 2u);
    // A successful load hides the load error and clears its flag.
    EXPECT_TRUE(w.FMsgReg->isHidden());
    EXPECT_FALSE(w.FLoadErrShown);
    EXPECT_EQ(Items(w).size(), 3);
}

TEST_F(FlowStart, AFailedListKeepsWhatWasLoadedBefore) {
    TForm1& w = StartLoaded();
    // Index 2 is "United States", the third of the three default entries.
    w.FCbCountry->SetItemIndex(2);
    Service.Next("countries", TScriptedReply::Json(R"({"status":"error","code":"x"})"));
    w.LoadCountriesAsync();
    ASSERT_TRUE(WaitFor([&] { return !w.FCountriesLoading; }));
    // The reply's error code "x" is shown after the line break, followed by a space.
    EXPECT_EQ(w.FMsgReg->Body(), "Please check your internet connection. Opening the country "
                                 "selection tries again.\r\nx ");
    // The failed reload leaves the earlier list and the selection in place.
    EXPECT_EQ(w.FCountries.size(), 3u);
    EXPECT_EQ(Items(w).size(), 3);
    EXPECT_EQ(w.SelectedIso(), "US");
}

// A load error is reported only in the registration form. While waiting, no message appears, the
// flag stays clear and the list stays empty.
TEST_F(FlowStart, AFailedListShowsNothingOutsideTheForm) {
    SavePending("tok-saved", "saved@example.org");
    Service.Next("countries", TScriptedReply::Status(503));
    TForm1& w = Start();
    ASSERT_TRUE(WaitFor([&] { return !w.FCountriesLoading && !w.FPolling; }));
    EXPECT_EQ(w.FState, gsWaiting);
    EXPECT_TRUE(w.FMsgReg->isHidden());
    EXPECT_FALSE(w.FLoadErrShown);
    EXPECT_TRUE(w.FCountries.empty());
}

TEST_F(FlowStart, ARequestForTheListIsNeverDoubled) {
    TScriptedReply stalled = TScriptedReply::Json(kCountriesJson);
    stalled.StallBeforeReply = true;
    Service.Next("countries", stalled);
    TForm1& w = Start();
    // The first request is held by the server, so the three triggers below all arrive while it is
    // outstanding.
    ASSERT_TRUE(Server->WaitForStall(1));
    w.CountryBeforeOpen();
    w.LoadCountriesAsync();
    // Index -1 leaves no country chosen, so submitting runs into the missing list as well.
    Fill(w, "Ada", "Lovelace", "ada@example.org", -1);
    w.SubmitClick();
    Server->ReleaseStalls();
    ASSERT_TRUE(WaitFor([&] { return !w.FCountriesLoading; }));
    // Runs anything still queued, so a late second request would be counted below.
    QTest::qWait(0);
    EXPECT_EQ(Calls("countries").size(), 1u);
    EXPECT_EQ(Items(w).size(), 3);
}

// After a load error, a later successful load removes the message only while the message is
// still the one that the failure put there (or what Submit showed on top of it).
TEST_F(FlowStart, SubmitWithoutAListRetriesAndALaterSuccessHidesOnlyTheLoadError) {
    // `typedMeanwhile` is false in the first round and true in the second.
    for (const bool typedMeanwhile : {false, true}) {
        SCOPED_TRACE(typedMeanwhile ? "typed in between" : "no typing");
        Server->ClearRequests();
        // The first countries reply fails and the second is held, so the retry started by Submit
        // stays open until it is released.
        Service.Next("countries", TScriptedReply::Status(500));
        TScriptedReply slow = TScriptedReply::Json(kCountriesJson);
        slow.StallBeforeReply = true;
        Service.Next("countries", slow);
        TForm1& w = Start();
        Fill(w, "Ada", "Lovelace", "ada@example.org", -1); // before the failure arrives
        ASSERT_TRUE(WaitFor([&] { return !w.FCountriesLoading; }));
        ASSERT_TRUE(w.FLoadErrShown);
        // Typing hides the load error and clears its flag.
        if (typedMeanwhile) {
            QTest::keyClick(w.FEdLast->Edit(), Qt::Key_A);
            EXPECT_TRUE(w.FMsgReg->isHidden());
            EXPECT_FALSE(w.FLoadErrShown);
        }
        // Submitting without a list shows "No connection" and starts a load, without entering the
        // busy state.
        w.SubmitClick();
        EXPECT_FALSE(w.FMsgReg->isHidden());
        EXPECT_EQ(w.FMsgReg->Title(), "No connection");
        EXPECT_EQ(w.FMsgReg->Body(), "The country list could not be loaded. Please check your "
                                     "internet connection and try again.");
        EXPECT_TRUE(w.FCountriesLoading);
        EXPECT_FALSE(w.FBusy);
        // The second round waits for two stalls, counting this round's held request together with
        // the first round's.
        ASSERT_TRUE(Server->WaitForStall(typedMeanwhile ? 2 : 1));
        Server->ReleaseStalls();
        ASSERT_TRUE(WaitFor([&] { return !w.FCountriesLoading; }));
        EXPECT_EQ(Items(w).size(), 3);
        // Without typing, the shown message still belongs to the failure, so the success hides it.
        // After typing the flag was already clear, so Submit's message stays.
        EXPECT_EQ(w.FMsgReg->isHidden(), !typedMeanwhile);
        // Submit stopped at the missing list, so no registration was sent.
        EXPECT_TRUE(Calls("register").empty());
        Form.reset();
        DrainWorkers();
    }
}
