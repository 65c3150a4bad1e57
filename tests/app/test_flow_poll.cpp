// Waiting for the e-mail confirmation: when a poll may start, and what each answer does.
#include "flow_fixture.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

class FlowPoll : public TFlowTest {
  protected:
    // A window waiting for the confirmation of "tok-1".
    TForm1& Waiting() {
        TForm1& w = StartLoaded();
        Register(w);
        EXPECT_EQ(w.FState, gsWaiting);
        return w;
    }

    // Waits until every worker has handed back and its completion has run.
    void Settle() {
        // Both steps are needed: the worker count reaching zero only means the reply is in; the
        // completion still has to run through the event loop before the assertions.
        EXPECT_TRUE(WaitFor([] { return RunningWorkers() == 0; }));
        QCoreApplication::processEvents();
    }
};

// The server holds a stalled reply until ReleaseStalls, which keeps a request in flight while the
// test acts on the window.
TScriptedReply Stalled(TScriptedReply Reply) {
    Reply.StallBeforeReply = true;
    return Reply;
}

void Activate(Qt::ApplicationState State) {
    // Emitting the application's own signal stands in for real focus changes, so no window manager
    // is needed.
    emit qApp->applicationStateChanged(State);
}

} // namespace

TEST_F(FlowPoll, TickAndActivationPollOnlyWhileWaitingIdle) {
    TForm1& w = Waiting();
    EXPECT_TRUE(w.FTimer->isActive());
    EXPECT_EQ(w.FTimer->interval(), 5000);

    // Waiting and idle: a tick polls with the token.
    w.TimerTick();
    EXPECT_TRUE(w.FPolling);
    Settle();
    ASSERT_EQ(Calls("status").size(), 1u);
    EXPECT_EQ(FormValue(Calls("status")[0].Body, "token"), "tok-1");
    EXPECT_EQ(FormValue(Calls("status")[0].Body, "lang"), "en");

    // Only becoming active polls.
    Activate(Qt::ApplicationInactive);
    EXPECT_FALSE(w.FPolling);
    Activate(Qt::ApplicationActive);
    EXPECT_TRUE(w.FPolling);

    // While a poll runs, neither a tick nor an activation starts another.
    Settle();
    Service.Next("status", Stalled(TScriptedReply::Json(R"({"status":"pending"})")));
    w.TimerTick();
    // The stall count is cumulative over the test, hence 2 for the stalled resend below.
    ASSERT_TRUE(Server->WaitForStall(1));
    w.TimerTick();
    Activate(Qt::ApplicationActive);
    Server->ReleaseStalls();
    Settle();
    // Three calls: the first tick, the activation and the stalled tick; the tick and activation
    // made during the stall added none.
    EXPECT_EQ(Calls("status").size(), 3u);

    // While a resend runs (busy), the tick is skipped, not deferred.
    Service.Next("register",
                 Stalled(TScriptedReply::Json(R"({"status":"pending","poll_token":"tok-1"})")));
    w.ResendClick();
    ASSERT_TRUE(Server->WaitForStall(2));
    // FBusy from the resend blocks polling; after the release FPolling is still false, so the
    // skipped tick was not queued, and only the next tick polls.
    w.TimerTick();
    Activate(Qt::ApplicationActive);
    EXPECT_FALSE(w.FPolling);
    Server->ReleaseStalls();
    Settle();
    EXPECT_FALSE(w.FPolling);
    EXPECT_EQ(Calls("status").size(), 3u);
    w.TimerTick();
    EXPECT_TRUE(w.FPolling);
    Settle();

    // Without a token there is nothing to ask for.
    w.FToken.clear();
    w.TimerTick();
    EXPECT_FALSE(w.FPolling);
}

TEST_F(FlowPoll, TheRunningTimerPolls) {
    TForm1& w = Waiting();
    ASSERT_TRUE(w.FTimer->isActive());
    EXPECT_TRUE(Calls("status").empty());
    // Unblocking the timer's signals and shortening its interval lets the real timer, not a manual
    // tick, trigger the poll.
    w.FTimer->blockSignals(false);
    w.FTimer->setInterval(1); // 5000 in the product, checked above
    ASSERT_TRUE(WaitFor([&] { return !Calls("status").empty(); }));
    EXPECT_EQ(FormValue(Calls("status")[0].Body, "token"), "tok-1");
}

TEST_F(FlowPoll, NoPollOutsideTheWaitingState) {
    // The token stays set in every state, so the absence of a poll can only come from the state
    // check; each round restarts the server and deletes the saved registration because Waiting()
    // registers anew.
    for (const TGuiState state : {gsRegister, gsDownload, gsManual}) {
        SCOPED_TRACE(state);
        TForm1& w = Waiting();
        w.SetState(state);
        EXPECT_FALSE(w.FTimer->isActive());
        ASSERT_FALSE(w.FToken.isEmpty());
        w.TimerTick();
        Activate(Qt::ApplicationActive);
        w.PollNow();
        EXPECT_FALSE(w.FPolling);
        RestartServer();
        DeletePending();
    }
    QTest::qWait(0);
}

TEST_F(FlowPoll, ConfirmedRaisesTheWindowAndDownloads) {
    TForm1& w = Waiting();
    w.showMinimized();
    ASSERT_TRUE(w.isMinimized());
    Service.Next("status", TScriptedReply::Json(R"({"status":"confirmed"})"));
    // The download reply is stalled so the window is still downloading while the state is checked.
    NextDownload(Stalled(InstallerReply()));
    // Here the activation, not the timer, triggers the confirming poll.
    Activate(Qt::ApplicationActive);
    ASSERT_TRUE(WaitFor([&] { return w.FState != gsWaiting; }));
    EXPECT_FALSE(w.isMinimized());
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.FState, gsDownload);
    EXPECT_TRUE(w.FDownloading);
    EXPECT_FALSE(w.FTimer->isActive());
    // The confirmation clears the token and deletes the saved registration.
    EXPECT_TRUE(w.FToken.isEmpty());
    EXPECT_EQ(Pending(), "");
    ASSERT_TRUE(WaitFor([&] { return Downloads() == 1; }));
}

TEST_F(FlowPoll, ExpiryCodesEndTheWaitWithTheServiceMessageOrTheFallback) {
    struct TCase {
        bool German;
        const char* Reply;
        const char* Title;
        const char* Body;
    };
    // Only the lowercase codes token and no_pending end the wait; the service's message is shown,
    // and a null or empty message falls back to the localized text.
    const TCase cases[] = {
        {false, R"({"status":"error","code":"token","message":"Your link has expired."})",
         "Registration expired", "Your link has expired."},
        {false, R"({"status":"error","code":"no_pending"})", "Registration expired",
         "Please start the registration again."},
        {false, R"({"status":"error","code":"token","message":null})", "Registration expired",
         "Please start the registration again."},
        {true, R"({"status":"error","code":"no_pending","message":""})", "Registrierung abgelaufen",
         "Bitte starten Sie die Registrierung erneut."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Reply);
        UseLanguage(c.German);
        TForm1& w = Waiting();
        Service.Next("status", TScriptedReply::Json(c.Reply));
        w.TimerTick();
        Settle();
        EXPECT_EQ(w.FState, gsRegister);
        EXPECT_FALSE(w.FTimer->isActive());
        EXPECT_FALSE(w.FMsgReg->isHidden());
        EXPECT_EQ(w.FMsgReg->Kind(), ikInfo);
        EXPECT_EQ(w.FMsgReg->Title(), c.Title);
        EXPECT_EQ(w.FMsgReg->Body(), c.Body);
        EXPECT_TRUE(w.FToken.isEmpty());
        EXPECT_EQ(Pending(), "");
        // Each case restarts the server so the next Waiting() starts with fresh scripted replies
        // and call log.
        RestartServer();
    }
}

TEST_F(FlowPoll, EveryOtherAnswerKeepsWaitingSilently) {
    // Codes differing only by case or a trailing blank, other codes, other statuses, an HTTP error
    // and a non-JSON body all leave state, message, token, saved registration and timer unchanged.
    const TScriptedReply answers[] = {
        TScriptedReply::Json(R"({"status":"error","code":"Token","message":"Expired?"})"),
        TScriptedReply::Json(R"({"status":"error","code":"NO_PENDING"})"),
        TScriptedReply::Json(R"({"status":"error","code":"token ","message":"x"})"),
        TScriptedReply::Json(R"({"status":"error","code":"rate","message":"Slow down"})"),
        TScriptedReply::Json(R"({"status":"pending"})"),
        TScriptedReply::Json(R"({"status":"already","message":"x"})"),
        TScriptedReply::Json(R"({"status":"existing"})"),
        TScriptedReply::Status(503),
        TScriptedReply::Text("not json"),
    };
    TForm1& w = Waiting();
    // The box text is captured to prove that no answer rewrites the waiting message.
    const QString body = w.FBoxWait->Body();
    for (const TScriptedReply& answer : answers) {
        SCOPED_TRACE(answer.Body);
        Service.Next("status", answer);
        w.TimerTick();
        ASSERT_TRUE(w.FPolling);
        Settle();
        EXPECT_FALSE(w.FPolling);
        EXPECT_EQ(w.FState, gsWaiting);
        EXPECT_TRUE(w.FMsgReg->isHidden());
        EXPECT_EQ(w.FBoxWait->Body(), body);
        EXPECT_EQ(w.FToken, "tok-1");
        EXPECT_EQ(Pending(), "tok-1 ada@example.org");
        EXPECT_TRUE(w.FTimer->isActive());
    }
    EXPECT_EQ(Downloads(), 0u);
}

TEST_F(FlowPoll, AConfirmationAfterChoosingADifferentAddressIsDropped) {
    TForm1& w = Waiting();
    Service.Next("status", Stalled(TScriptedReply::Json(R"({"status":"confirmed"})")));
    w.TimerTick();
    ASSERT_TRUE(Server->WaitForStall(1));
    // Going back while the confirming reply is held ends the poll at once; the released
    // confirmation must then start no download.
    w.BackToRegistration();
    EXPECT_FALSE(w.FPolling);
    Server->ReleaseStalls();
    Settle();
    EXPECT_EQ(w.FState, gsRegister);
    EXPECT_FALSE(w.FDownloading);
    EXPECT_EQ(Downloads(), 0u);
    EXPECT_EQ(Calls("status").size(), 1u);
}

TEST_F(FlowPoll, AResumedRegistrationThatExpiredReturnsToTheForm) {
    // A registration saved by an earlier run is resumed by Start, which polls immediately, as
    // FPolling shows.
    SavePending("tok-old", "old@example.org");
    Service.Next("status", TScriptedReply::Json(R"({"status":"error","code":"no_pending",)"
                                                R"("message":"We do not know this link."})"));
    TForm1& w = Start();
    EXPECT_TRUE(w.FPolling);
    Settle();
    EXPECT_EQ(w.FState, gsRegister);
    EXPECT_EQ(w.FMsgReg->Title(), "Registration expired");
    EXPECT_EQ(w.FMsgReg->Body(), "We do not know this link.");
    EXPECT_EQ(Pending(), "");
    // The saved address is put back into the e-mail field so the form can be sent again.
    EXPECT_EQ(w.FEdEmail->Text(), "old@example.org");
    ASSERT_EQ(Calls("status").size(), 1u);
    EXPECT_EQ(FormValue(Calls("status")[0].Body, "token"), "tok-old");
}
