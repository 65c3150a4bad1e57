// The registration form: input checks, submit and resend, the service's answers, the busy
// state, and answers that arrive after the window has gone.
#include "flow_fixture.h"

#include <QCursor>
#include <QLineEdit>
#include <QSignalSpy>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// The empty subclass only gives these tests their own suite name.
class FlowRegister : public TFlowTest {};

// The server holds such a reply until ReleaseStalls, keeping the request in flight.
TScriptedReply Stalled(TScriptedReply Reply) {
    Reply.StallBeforeReply = true;
    return Reply;
}

Qt::CursorShape OverrideShape() {
    const QCursor* cursor = QGuiApplication::overrideCursor();
    // CustomCursor serves as the marker for "no override", since the tests only ever push
    // CrossCursor and BusyCursor.
    return cursor ? cursor->shape() : Qt::CustomCursor; // CustomCursor: no override at all
}

} // namespace

TEST_F(FlowRegister, InputChecksRunInOrderAndStopAtTheFirstFailure) {
    struct TCase {
        const char* First;
        const char* Last;
        const char* Email;
        int Country;
        const char* Msg; // empty: valid
    };
    const char* first = "Please enter your first name.";
    const char* last = "Please enter your last name.";
    const char* mail = "Please enter a valid email address.";
    const char* country = "Please select your country.";
    // Rules run in order (first name, last name, e-mail, country) and each case fails only the
    // first rule it breaks. As tested, an e-mail passes after trimming when it has no inner blank,
    // an at sign that is not first, and a dot anywhere; "a.b@c" and "x@y." pass. Country -1 means
    // nothing selected. Blanks and control characters count as empty, but DEL does not, so " \x7f"
    // is a first name.
    const TCase cases[] = {
        {"", "", "", -1, first},
        {" \t\x01 ", "L", "a@b.c", 0, first}, // blanks and control characters only
        {"A", "  ", "a@b.c", 0, last},
        {"A", "L", "", -1, mail},
        {"A", "L", "ab.c", 0, mail},          // no at sign
        {"A", "L", "@b.c", 0, mail},          // at sign first
        {"A", "L", "a@bc", 0, mail},          // no dot
        {"A", "L", "a b@c.d", 0, mail},       // inner blank
        {"A", "L", "a.b@c", 0, nullptr},      // the dot may stand before the at sign
        {"A", "L", "  a@b.c \t", 0, nullptr}, // trimmed first
        {"A", "L", "a@@b.c", 0, nullptr},     // a second at sign is not examined
        {"A", "L", "x@y.", 2, nullptr},       // nor where the dot is
        {"A", "L", "a@b.c", -1, country},
        {"A", "L", "a@b", -1, mail},         // e-mail before country
        {" \x7f", "L", "a@b.c", 0, nullptr}, // DEL is no control character here
    };
    TForm1& w = StartLoaded();
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.First) + "|" + c.Last + "|" + c.Email);
        Fill(w, c.First, c.Last, c.Email, c.Country);
        // Prefilled with "stale" to prove ValidateInput overwrites the message, with an empty
        // string when the input is valid.
        QString msg = "stale";
        EXPECT_EQ(w.ValidateInput(msg), c.Msg == nullptr);
        EXPECT_EQ(msg, c.Msg ? c.Msg : "");
    }
}

TEST_F(FlowRegister, InvalidInputIsShownAndNothingIsSent) {
    TForm1& w = StartLoaded();
    // "ada@example" has no dot, so the e-mail rule fails.
    Fill(w, "Ada", "Lovelace", "ada@example", 1);
    w.SubmitClick();
    EXPECT_FALSE(w.FBusy);
    EXPECT_FALSE(w.FMsgReg->isHidden());
    EXPECT_EQ(w.FMsgReg->Kind(), ikError);
    EXPECT_EQ(w.FMsgReg->Title(), "Please check your input");
    EXPECT_EQ(w.FMsgReg->Body(), "Please enter a valid email address.");
    EXPECT_TRUE(w.FMsgReg->Footer().isEmpty());
    // FHaveRegData stays false, so there is nothing a resend could send.
    EXPECT_FALSE(w.FHaveRegData);
    // Letting the event loop run once gives any request a chance to appear before asserting that
    // none was made.
    QTest::qWait(0);
    EXPECT_TRUE(Calls("register").empty());
}

TEST_F(FlowRegister, SubmitSendsTheTrimmedInputAndTheCountryCode) {
    TForm1& w = StartLoaded();
    // Index 1 maps to "DE"; tabs, CR and spaces are trimmed, while the plus sign in the address is
    // kept.
    Fill(w, "  Ada\t", " Lovelace ", "\r ada+x@example.org  ", 1);
    w.SubmitClick();
    // SubmitClick sets FBusy and disables the register button synchronously, before the answer
    // arrives.
    EXPECT_TRUE(w.FBusy);
    EXPECT_FALSE(w.FBtnReg->isEnabled());
    EXPECT_TRUE(w.FHaveRegData);
    EXPECT_EQ(w.FRegFirst, "Ada");
    EXPECT_EQ(w.FRegLast, "Lovelace");
    EXPECT_EQ(w.FEmail, "ada+x@example.org");
    EXPECT_EQ(w.FRegCountry, "DE");
    ASSERT_TRUE(WaitFor([&] { return !w.FBusy; }));
    const auto calls = Calls("register");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(FormValue(calls[0].Body, "lang"), "en");
    EXPECT_EQ(FormValue(calls[0].Body, "first_name"), "Ada");
    EXPECT_EQ(FormValue(calls[0].Body, "last_name"), "Lovelace");
    EXPECT_EQ(FormValue(calls[0].Body, "email"), "ada+x@example.org");
    EXPECT_EQ(FormValue(calls[0].Body, "country"), "DE");
    // Submit is ignored outside the form and while a call runs.
    w.SubmitClick();
    QTest::qWait(0);
    EXPECT_EQ(Calls("register").size(), 1u);
}

TEST_F(FlowRegister, EnterInAnyFieldSubmitsAndIsConsumed) {
    TForm1& w = StartLoaded();
    w.show();
    for (TRoundField* field : {w.FEdFirst, w.FEdLast, w.FEdEmail}) {
        // Return, keypad Enter and Shift+Return each submit; the empty form makes the submit show
        // its validation message, which proves it ran, and a returnPressed count of zero proves
        // the key was consumed before the line edit saw it.
        for (const auto& [key, mods] : {std::pair{Qt::Key_Return, Qt::NoModifier},
                                        std::pair{Qt::Key_Enter, Qt::KeypadModifier},
                                        std::pair{Qt::Key_Return, Qt::ShiftModifier}}) {
            SCOPED_TRACE(field->TextHint().toStdString() + " key " + std::to_string(key));
            // Hiding the message first means each key must show it again on its own.
            w.HideRegMessage();
            QSignalSpy reached(field->Edit(), &QLineEdit::returnPressed);
            QTest::keyClick(field->Edit(), key, mods);
            EXPECT_FALSE(w.FMsgReg->isHidden());
            EXPECT_EQ(w.FMsgReg->Title(), "Please check your input");
            EXPECT_EQ(reached.count(), 0);
        }
        // Any other key goes to the field (and hides the message).
        QTest::keyClick(field->Edit(), Qt::Key_B);
        EXPECT_EQ(field->Text(), "b");
        EXPECT_TRUE(w.FMsgReg->isHidden());
    }
    int key = Qt::Key_Tab;
    // FieldKeyDown takes the key by reference: Tab is left unchanged, while a consumed Enter, even
    // with Ctrl, is set to 0.
    w.FieldKeyDown(w.FEdFirst, key, Qt::NoModifier);
    EXPECT_EQ(key, Qt::Key_Tab);
    key = Qt::Key_Return;
    w.FieldKeyDown(w.FEdFirst, key, Qt::ControlModifier);
    EXPECT_EQ(key, 0);
    QTest::qWait(0);
    // Every field holds only "b", so each submit failed validation and nothing was sent.
    EXPECT_TRUE(Calls("register").empty());
}

TEST_F(FlowRegister, TypingHidesAMessageButNotWhileBusy) {
    TForm1& w = StartLoaded();
    // Submitting the empty form shows the validation message that typing then hides.
    w.SubmitClick();
    ASSERT_FALSE(w.FMsgReg->isHidden());
    QTest::keyClick(w.FEdEmail->Edit(), Qt::Key_X);
    EXPECT_TRUE(w.FMsgReg->isHidden());

    Service.Next("register", Stalled(TScriptedReply::Json(R"({"status":"already"})")));
    Fill(w, "Ada", "Lovelace", "ada@example.org", 0);
    w.SubmitClick();
    ASSERT_TRUE(w.FBusy);
    // A message shown while busy must survive typing; the "already" answer then replaces it.
    w.ShowRegMessage(ikInfo, "Shown", "while busy");
    QTest::keyClick(w.FEdFirst->Edit(), Qt::Key_Y);
    EXPECT_FALSE(w.FMsgReg->isHidden());
    EXPECT_EQ(w.FMsgReg->Title(), "Shown");
    ASSERT_TRUE(Server->WaitForStall(1));
    Server->ReleaseStalls();
    ASSERT_TRUE(WaitFor([&] { return !w.FBusy; }));
    EXPECT_EQ(w.FMsgReg->Title(), "Already registered");
}

TEST_F(FlowRegister, EveryAnswerLeadsToItsStateAndMessage) {
    struct TCase {
        const char* Name;
        TScriptedReply Reply;
        TGuiState State;
        const char* Title; // of the form's message; nullptr: none shown
        TInfoKind Kind;
        const char* Body;
        const char* Saved; // the saved registration afterwards, "" for none
        const char* Email; // FEmail afterwards
    };
    // The pending answer's own address replaces the typed one and is saved with the token;
    // "existing" goes straight to the download without saving; only a JSON true for "blocked"
    // gives the blocked title, while the string "true" gives the generic one; HTTP 500 is appended
    // to the network text; "confirmed" is not accepted as a register answer.
    const TCase cases[] = {
        {"pending", TScriptedReply::Json(R"({"status":"pending","poll_token":"tok-9"})"), gsWaiting,
         nullptr, ikInfo, "", "tok-9 ada@example.org", "ada@example.org"},
        {"pending, service's address",
         TScriptedReply::Json(R"({"status":"pending","poll_token":"t","email":"Ada@Example.org"})"),
         gsWaiting, nullptr, ikInfo, "", "t Ada@Example.org", "Ada@Example.org"},
        {"existing", TScriptedReply::Json(R"({"status":"existing","poll_token":"t"})"), gsDownload,
         nullptr, ikInfo, "", "", "ada@example.org"},
        {"already", TScriptedReply::Json(R"({"status":"already","message":"You have it."})"),
         gsRegister, "Already registered", ikInfo, "You have it.", "", "ada@example.org"},
        {"network", TScriptedReply::Status(500), gsRegister, "Cannot reach the server", ikError,
         "Please check your internet connection and try again. (HTTP 500)", "", "ada@example.org"},
        {"blocked",
         TScriptedReply::Json(R"({"status":"error","blocked":true,"message":"Wait an hour."})"),
         gsRegister, "Registration temporarily blocked", ikError, "Wait an hour.", "",
         "ada@example.org"},
        {"not blocked",
         TScriptedReply::Json(R"({"status":"error","blocked":"true","message":"No."})"), gsRegister,
         "Registration not possible", ikError, "No.", "", "ada@example.org"},
        {"confirmed is no register answer",
         TScriptedReply::Json(R"({"status":"confirmed","message":"Odd."})"), gsRegister,
         "Registration not possible", ikError, "Odd.", "", "ada@example.org"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        DeletePending();
        Service.Next("register", c.Reply);
        // The stalled download keeps the "existing" case in the download state; RestartServer at
        // the end of the round ends it.
        NextDownload(Stalled(InstallerReply()));
        TForm1& w = StartLoaded();
        Register(w);
        EXPECT_EQ(w.FState, c.State);
        EXPECT_EQ(w.FMsgReg->isHidden(), c.Title == nullptr);
        if (c.Title) {
            EXPECT_EQ(w.FMsgReg->Title(), c.Title);
            EXPECT_EQ(w.FMsgReg->Kind(), c.Kind);
            EXPECT_EQ(w.FMsgReg->Body(), c.Body);
        }
        EXPECT_EQ(Pending(), c.Saved);
        EXPECT_EQ(w.FEmail, c.Email);
        EXPECT_TRUE(w.FBtnReg->isEnabled());
        EXPECT_TRUE(w.FBtnResend->isEnabled());
        EXPECT_EQ(w.FTimer->isActive(), c.State == gsWaiting);
        if (c.State == gsWaiting) {
            EXPECT_EQ(w.FBoxWait->Title(), "Please confirm your email address");
            EXPECT_TRUE(w.FBoxWait->Body().contains(c.Email));
            EXPECT_FALSE(w.FBtnResend->isHidden());
            // The first poll waits for the timer; registering alone does not poll.
            EXPECT_FALSE(w.FPolling); // the first poll comes with the timer
        }
        if (c.State == gsDownload) {
            EXPECT_TRUE(w.FDownloading);
            EXPECT_TRUE(w.FPanelWait->isHidden());
        }
        RestartServer(); // ends the stalled download
    }
}

TEST_F(FlowRegister, APendingAnswerThatSaysResentShowsTheSentAgainMessage) {
    // Both paths, a Resend answer and a Submit answer carrying resent:true, must show the same
    // "sent again" box.
    for (const bool resend : {false, true}) {
        SCOPED_TRACE(resend ? "answer to Resend" : "answer to Submit with resent");
        DeletePending();
        TForm1& w = StartLoaded();
        if (resend) {
            Register(w);
            Service.Next("register",
                         TScriptedReply::Json(R"({"status":"pending","poll_token":"tok-2"})"));
            w.ResendClick();
            ASSERT_TRUE(w.FBusy);
            ASSERT_TRUE(WaitFor([&] { return !w.FBusy; }));
        } else {
            Service.Next(
                "register",
                TScriptedReply::Json(R"({"status":"pending","poll_token":"tok-2","resent":true})"));
            Register(w);
        }
        EXPECT_EQ(w.FState, gsWaiting);
        EXPECT_EQ(w.FBoxWait->Kind(), ikSuccess);
        EXPECT_EQ(w.FBoxWait->Title(), "Email sent again");
        EXPECT_EQ(w.FBoxWait->Body(),
                  "The confirmation email has been sent again to ada@example.org.");
        EXPECT_EQ(w.FBoxWait->Footer(), "Please also check your spam folder.");
        EXPECT_EQ(w.FBoxWait->Steps(),
                  QStringList({"Registration sent", "Click the confirmation link in the email",
                               "Download and installation start automatically"}));
        EXPECT_EQ(w.FBoxWait->ActiveStep(), 1);
        // The box's height matches its measured content, with Resend 20 px below it and the link
        // 10 px below Resend.
        EXPECT_EQ(w.FBoxWait->height(), w.FBoxWait->MeasureHeight(w.FBoxWait->width()));
        EXPECT_EQ(w.FBtnResend->y(), w.FBoxWait->y() + w.FBoxWait->height() + 20);
        EXPECT_EQ(w.FLnkOther->y(), w.FBtnResend->y() + w.FBtnResend->height() + 10);
        EXPECT_EQ(Pending(), "tok-2 ada@example.org");
        // The window is destroyed before the next round so each round starts from a fresh one.
        Form.reset();
        DrainWorkers();
    }
}

TEST_F(FlowRegister, ResendSendsTheSameRegistrationOnlyWhenItCan) {
    TForm1& w = StartLoaded();
    // Before any submit there is no registration data, so Resend does nothing.
    w.ResendClick(); // nothing submitted yet
    EXPECT_FALSE(w.FBusy);
    Register(w);
    Service.Next("register",
                 Stalled(TScriptedReply::Json(R"({"status":"pending","poll_token":"b"})")));
    w.ResendClick();
    EXPECT_TRUE(w.FBusy);
    EXPECT_FALSE(w.FBtnResend->isEnabled());
    w.ResendClick(); // ignored while the first runs
    ASSERT_TRUE(Server->WaitForStall(1));
    Server->ReleaseStalls();
    ASSERT_TRUE(WaitFor([&] { return !w.FBusy; }));
    const auto calls = Calls("register");
    ASSERT_EQ(calls.size(), 2u);
    // The resend repeats the first request body unchanged.
    EXPECT_EQ(calls[1].Body, calls[0].Body);
    EXPECT_TRUE(w.FBtnResend->isEnabled());
}

TEST_F(FlowRegister, AFailedResendReturnsToTheFormAndKeepsTheSavedRegistration) {
    TForm1& w = StartLoaded();
    Register(w);
    ASSERT_EQ(w.FState, gsWaiting);
    // A failed resend returns to the form but keeps the token and the saved registration, so a
    // restart resumes waiting.
    Service.Next("register", TScriptedReply::Status(502));
    w.ResendClick();
    ASSERT_TRUE(WaitFor([&] { return !w.FBusy; }));
    EXPECT_EQ(w.FState, gsRegister);
    EXPECT_FALSE(w.FTimer->isActive());
    EXPECT_EQ(w.FMsgReg->Title(), "Cannot reach the server");
    EXPECT_EQ(w.FToken, "tok-1");
    EXPECT_EQ(Pending(), "tok-1 ada@example.org");

    // A restart resumes the old registration.
    Form.reset();
    // Start, not StartLoaded, picks up the saved registration.
    TForm1& again = Start();
    EXPECT_EQ(again.FState, gsWaiting);
    EXPECT_EQ(again.FToken, "tok-1");
}

TEST_F(FlowRegister, ADifferentAddressWhileAResendRunsAndTheLateAnswerStillCounts) {
    TForm1& w = StartLoaded();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    Register(w);
    Service.Next("register",
                 Stalled(TScriptedReply::Json(R"({"status":"pending","poll_token":"tok-2"})")));
    w.ResendClick();
    ASSERT_TRUE(Server->WaitForStall(1));

    // Clicking the link while the resend is held clears the token and the saved registration and
    // focuses the e-mail field, but the call still runs, so the window stays busy.
    QTest::mouseClick(w.FLnkOther, Qt::LeftButton);
    EXPECT_EQ(w.FState, gsRegister);
    EXPECT_TRUE(w.FToken.isEmpty());
    EXPECT_EQ(Pending(), "");
    EXPECT_TRUE(w.FMsgReg->isHidden());
    const QWidget* focus = w.focusWidget();
    EXPECT_TRUE(focus && w.FEdEmail->isAncestorOf(focus));
    EXPECT_TRUE(w.FBusy);
    EXPECT_FALSE(w.FBtnReg->isEnabled());
    // The form keeps what was typed and what can be sent again.
    EXPECT_EQ(w.FEdFirst->Text(), "Ada");
    EXPECT_TRUE(w.FHaveRegData);

    // The late pending answer still applies because the window is back on the form: it returns to
    // waiting with tok-2 and saves it.
    Server->ReleaseStalls();
    ASSERT_TRUE(WaitFor([&] { return !w.FBusy; }));
    EXPECT_EQ(w.FState, gsWaiting);
    EXPECT_EQ(w.FToken, "tok-2");
    EXPECT_EQ(Pending(), "tok-2 ada@example.org");
    EXPECT_EQ(w.FBoxWait->Title(), "Email sent again");
}

TEST_F(FlowRegister, TheBusyCursorIsSetAndRestoredExactlyOnce) {
    // The cross cursor plays a prior override; the busy cursor must be pushed on top once and
    // removed once, leaving the cross.
    QGuiApplication::setOverrideCursor(Qt::CrossCursor); // stands for whatever was there
    {
        TForm1& w = StartLoaded();
        Service.Next("register", Stalled(TScriptedReply::Json(R"({"status":"already"})")));
        Fill(w, "Ada", "Lovelace", "ada@example.org", 0);
        w.SubmitClick();
        EXPECT_EQ(OverrideShape(), Qt::BusyCursor);
        // A second SetBusy(true) must not push another layer, or the later restore would leave the
        // busy cursor showing.
        w.SetBusy(true); // no second layer
        ASSERT_TRUE(Server->WaitForStall(1));
        Server->ReleaseStalls();
        ASSERT_TRUE(WaitFor([&] { return !w.FBusy; }));
        EXPECT_EQ(OverrideShape(), Qt::CrossCursor);
        // SetBusy(false) while already idle must not pop the cross cursor as well.
        w.SetBusy(false); // nothing left to restore
        EXPECT_EQ(OverrideShape(), Qt::CrossCursor);
    }
    {
        // The window goes while its register call runs.
        TForm1& w = StartLoaded();
        Service.Next("register", Stalled(TScriptedReply::Json(R"({"status":"already"})")));
        Fill(w, "Ada", "Lovelace", "ada@example.org", 0);
        w.SubmitClick();
        EXPECT_EQ(OverrideShape(), Qt::BusyCursor);
        // The count is cumulative, so 2 covers this round's stall after the first round's.
        ASSERT_TRUE(Server->WaitForStall(2));
        // Destroying the window mid-call restores the cursor at once, and the later completion
        // restores nothing again.
        Form.reset();
        EXPECT_EQ(OverrideShape(), Qt::CrossCursor);
        Server->ReleaseStalls();
        DrainWorkers();
        EXPECT_EQ(OverrideShape(), Qt::CrossCursor);
    }
    QGuiApplication::restoreOverrideCursor();
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// A completion that arrives after the window was destroyed does nothing: the answers below
// would save or delete the saved registration if they were applied.
TEST_F(FlowRegister, AnswersArrivingAfterTheWindowIsGoneDoNothing) {
    {
        TForm1& w = StartLoaded();
        Service.Next("register",
                     Stalled(TScriptedReply::Json(R"({"status":"pending","poll_token":"late"})")));
        Fill(w, "Ada", "Lovelace", "ada@example.org", 0);
        w.SubmitClick();
        ASSERT_TRUE(Server->WaitForStall(1));
        Form.reset();
        Server->ReleaseStalls();
        DrainWorkers();
        // A pending answer arriving after the window is gone must not save a registration.
        EXPECT_EQ(Pending(), "");
    }
    {
        SavePending("tok-saved", "saved@example.org");
        Service.Next("status",
                     Stalled(TScriptedReply::Json(R"({"status":"error","code":"token"})")));
        Service.Next("countries", Stalled(TScriptedReply::Json(kCountriesJson)));
        Start();
        // Three stalls so far: the first block's, plus this status poll and the country request.
        ASSERT_TRUE(Server->WaitForStall(3));
        Form.reset();
        Server->ReleaseStalls();
        DrainWorkers();
        // Applied, the expired-token answer would have deleted this saved registration.
        EXPECT_EQ(Pending(), "tok-saved saved@example.org");
        EXPECT_EQ(Calls("status").size(), 1u);
    }
}

// A register or resend answer that arrives once the window has gone on to the download (or its
// manual continuation) is stale: it neither pulls the window back nor saves a registration.
TEST_F(FlowRegister, AnAnswerArrivingAfterTheDownloadBeganIsIgnored) {
    // Answers are built by hand and given straight to RegisterDone: a late pending answer marked
    // as resent, and a network failure.
    TRegResult late;
    late.Status = rsPending;
    late.Resent = true;
    late.PollToken = "tok-2";
    TRegResult failed;
    failed.Status = rsNetwork;
    failed.Msg = "HTTP 502";
    for (const TGuiState state : {gsDownload, gsManual}) {
        for (const TRegResult& answer : {late, failed}) {
            SCOPED_TRACE(std::to_string(state) + " " + answer.Msg);
            TForm1& w = StartLoaded();
            Register(w);
            ASSERT_EQ(w.FState, gsWaiting);
            Service.Next("status", TScriptedReply::Json(R"({"status":"confirmed"})"));
            NextDownload(Stalled(InstallerReply()));
            w.PollNow();
            ASSERT_TRUE(WaitFor([&] { return w.FState == gsDownload; }));
            if (state == gsManual) {
                w.CancelDownloadClick();
                // Cancelling the held download leads to the manual panel.
                ASSERT_TRUE(WaitFor([&] { return w.FState == gsManual; }));
            }
            ASSERT_EQ(Pending(), "");
            const QString title = w.FBoxManual->Title();

            w.RegisterDone(answer, true);
            EXPECT_EQ(w.FState, state);
            EXPECT_EQ(Pending(), "");
            EXPECT_TRUE(w.FToken.isEmpty());
            EXPECT_FALSE(w.FTimer->isActive());
            EXPECT_FALSE(w.FBusy);
            // The manual box keeps its title, so the answer changed no text.
            EXPECT_EQ(w.FBoxManual->Title(), title);
            RestartServer();
        }
    }
}

// Both ways back to the form put the caret in the e-mail field with the old address selected,
// so that typing replaces it.
TEST_F(FlowRegister, GoingBackSelectsTheAddressForRetyping) {
    struct TCase {
        const char* Name;
        TGuiState From;
        // A pointer to the link member lets one loop click both ways back.
        TClickLabel* TForm1::*Link;
    };
    const TCase cases[] = {
        {"Use a different email address", gsWaiting, &TForm1::FLnkOther},
        {"Back to registration", gsManual, &TForm1::FLnkBack},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TForm1& w = StartLoaded();
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        w.activateWindow();
        Register(w);
        // SetState forces the panel the link is clicked from.
        w.SetState(c.From);
        QTest::mouseClick(w.*c.Link, Qt::LeftButton);
        ASSERT_EQ(w.FState, gsRegister);
        QLineEdit* edit = w.FEdEmail->Edit();
        EXPECT_EQ(QApplication::focusWidget(), edit);
        // The whole old address is selected, so the typed one replaces it, as the text read back
        // shows.
        EXPECT_EQ(edit->selectedText(), "ada@example.org");
        QTest::keyClicks(edit, "eve@example.org");
        EXPECT_EQ(w.FEdEmail->Text(), "eve@example.org");
        Form.reset();
    }
}

// Entering the waiting, download or manual panel leaves no button with the focus, so a stray
// Enter neither resends the mail nor starts the download again; Tab still reaches the button.
TEST_F(FlowRegister, NoButtonHoldsTheFocusAfterAStateChange) {
    TForm1& w = StartLoaded();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    // Return and Space both activate a focused button, so the helper sends both to whatever holds
    // the focus, or to the window.
    const auto pressEnter = [&] {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &w;
        QTest::keyClick(target, Qt::Key_Return);
        QTest::keyClick(target, Qt::Key_Space);
    };
    // Up to twelve Tab presses show the button can still be reached by keyboard.
    const auto tabsTo = [&](QWidget* Button) {
        for (int i = 0; i < 12; ++i) {
            if (QApplication::focusWidget() == Button)
                return true;
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &w,
                            Qt::Key_Tab);
        }
        return QApplication::focusWidget() == Button;
    };

    // Submitted with Enter from the e-mail field: the Resend button must not inherit it.
    Fill(w, "Ada", "Lovelace", "ada@example.org", 1);
    w.FEdEmail->FocusEdit();
    QTest::keyClick(w.FEdEmail->Edit(), Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return !w.FBusy; }));
    ASSERT_EQ(w.FState, gsWaiting);
    EXPECT_NE(QApplication::focusWidget(), w.FBtnResend);
    pressEnter();
    EXPECT_FALSE(w.FBusy);
    EXPECT_EQ(Calls("register").size(), 1u);
    EXPECT_TRUE(tabsTo(w.FBtnResend));

    // The download panel: a stray key does not cancel.
    NextDownload(Stalled(InstallerReply()));
    // FDownloading is cleared so StartDownload starts again; the stalled reply keeps that download
    // running.
    w.FDownloading = false;
    w.SetState(gsDownload);
    w.StartDownload();
    EXPECT_NE(QApplication::focusWidget(), w.FLnkCancelDl);
    pressEnter();
    // Neither key cancelled the running download.
    EXPECT_FALSE(w.FDlCancel->GetValue());

    // The manual panel after a failure: Continue waits for a deliberate press.
    RestartServer();
    TForm1& m = StartLoaded();
    m.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m));
    m.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&m));
    // The button gets the focus first to check that the move to the manual panel takes it away.
    m.FBtnManual->setFocus();
    // FDownloading and the state are set by hand so DownloadDone treats the HTTP 404 as the end of
    // a real download and falls back to the manual panel.
    m.FDownloading = true;
    m.SetState(gsDownload);
    m.DownloadDone(doHttpStatus, QStringLiteral("HTTP 404"), InstallerFile(), TTrustResult{});
    ASSERT_EQ(m.FState, gsManual);
    EXPECT_NE(QApplication::focusWidget(), m.FBtnManual);
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &m;
    QTest::keyClick(target, Qt::Key_Return);
    EXPECT_EQ(m.FState, gsManual);
    // The stray Return neither left the manual panel nor started a download.
    EXPECT_EQ(Downloads(), 0u);
}
