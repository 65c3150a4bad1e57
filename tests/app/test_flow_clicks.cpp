// The window's buttons and links as a person uses them: each is clicked with the mouse on the
// real control of a shown window, never by calling its handler, so a control wired to the wrong
// handler (or to none) fails here.
#include "flow_fixture.h"

#include <QFile>

using namespace kelvo;
using namespace kelvo::test;

namespace {

class FlowClicks : public TFlowTest {
  protected:
    // A person can click only what is shown and enabled; the click lands in its middle.
    static void Click(QWidget* Control) {
        ASSERT_TRUE(Control->isVisible()) << Control->objectName().toStdString();
        ASSERT_TRUE(Control->isEnabled());
        QTest::mouseClick(Control, Qt::LeftButton, {}, Control->rect().center());
    }

    // Fills the form and clicks Submit, then waits for the service's answer.
    void Submit(TForm1& w) {
        Fill(w, QStringLiteral("Ada"), QStringLiteral("Lovelace"),
             QStringLiteral("ada@example.org"), 1);
        const std::size_t before = Calls("register").size();
        Click(w.FBtnReg);
        ASSERT_TRUE(WaitFor([&] { return !w.FBusy; }));
        ASSERT_EQ(Calls("register").size(), before + 1) << "Submit sent the form";
        ASSERT_EQ(w.FState, gsWaiting);
    }

    // From waiting: the confirmation arrives and the download stalls; Cancel ends it.
    void CancelledDownload(TForm1& w) {
        Service.Next("status", TScriptedReply::Json(R"({"status":"confirmed"})"));
        TScriptedReply reply = TScriptedReply::Generated(10 * 1048576);
        reply.ContentType = "application/octet-stream";
        reply.StallAfter = 100000;
        NextDownload(reply);
        const std::size_t stalls = Server->StallCount();
        w.PollNow();
        ASSERT_TRUE(WaitFor([&] { return w.FState == gsDownload; }));
        ASSERT_TRUE(Server->WaitForStall(stalls + 1));
        Click(w.FLnkCancelDl);
        EXPECT_TRUE(w.FDlCancel->GetValue()) << "Cancel asked the download to stop";
        ASSERT_TRUE(WaitFor([&] { return !w.FDownloading; }));
        ASSERT_EQ(w.FState, gsManual);
        EXPECT_EQ(w.FBoxManual->Title(), "Download cancelled");
    }
};

} // namespace

TEST_F(FlowClicks, EveryButtonAndLinkDoesItsOwnJob) {
    TForm1& w = StartLoaded();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

    // Submit sends the form and waits for the confirmation.
    Submit(w);
    EXPECT_EQ(FormValue(Calls("register")[0].Body, "first_name"), "Ada");
    EXPECT_EQ(Pending(), "tok-1 ada@example.org");

    // Resend sends the same registration again and says so.
    Service.Next("register", TScriptedReply::Json(R"({"status":"pending","poll_token":"tok-2"})"));
    Click(w.FBtnResend);
    ASSERT_TRUE(WaitFor([&] { return !w.FBusy; }));
    ASSERT_EQ(Calls("register").size(), 2u);
    EXPECT_EQ(Calls("register")[1].Body, Calls("register")[0].Body);
    EXPECT_EQ(w.FState, gsWaiting);
    EXPECT_EQ(w.FBoxWait->Title(), "Email sent again");
    EXPECT_EQ(Pending(), "tok-2 ada@example.org");

    // "Use a different email address" goes back to the form and forgets the registration.
    Click(w.FLnkOther);
    EXPECT_EQ(w.FState, gsRegister);
    EXPECT_EQ(Pending(), "");
    EXPECT_EQ(w.FEdEmail->Text(), "ada@example.org");
    EXPECT_EQ(Calls("register").size(), 2u);

    // Cancel stops the download; "Back to registration" returns to the form from there.
    Submit(w);
    CancelledDownload(w);
    Click(w.FLnkBack);
    EXPECT_EQ(w.FState, gsRegister);
    EXPECT_EQ(Downloads(), 1u);

    // Continue starts the download again, which this time runs to the launch.
    Submit(w);
    CancelledDownload(w);
    ASSERT_EQ(Downloads(), 2u);
    Click(w.FBtnManual);
    EXPECT_EQ(w.FState, gsDownload);
    ASSERT_TRUE(WaitFor([&] { return !w.FDownloading && !w.FLaunching; }));
    EXPECT_EQ(Downloads(), 3u);
    ASSERT_EQ(Opened->Targets().size(), 1u);
    EXPECT_EQ(Opened->Targets()[0], InstallerPath());
    EXPECT_TRUE(QFile::exists(InstallerFile()));
}
