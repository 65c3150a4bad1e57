// The whole way through, once: form, registration, waiting, confirmation, download, launch.
#include "flow_fixture.h"

#include <QLineEdit>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// The empty subclass only gives this end-to-end run its own suite name; all helpers come from
// TFlowTest.
class FlowJourney : public TFlowTest {};

} // namespace

TEST_F(FlowJourney, FromTheFormToTheStartedInstaller) {
    // The three scripted replies are used in order: register hands out tok-j, the first status
    // poll stays pending and the second confirms, so exactly two status calls are expected at the
    // end.
    Service.Next("register", TScriptedReply::Json(R"({"status":"pending","poll_token":"tok-j"})"));
    Service.Next("status", TScriptedReply::Json(R"({"status":"pending"})"));
    Service.Next("status", TScriptedReply::Json(R"({"status":"confirmed"})"));
    TForm1& w = StartLoaded();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

    // The form, filled in by typing, submitted with Enter.
    QTest::keyClicks(w.FEdFirst->Edit(), "Ada");
    QTest::keyClicks(w.FEdLast->Edit(), "Lovelace");
    QTest::keyClicks(w.FEdEmail->Edit(), "ada@example.org");
    // Index 2 is sent as the country code "US", as the register call's body checks at the end.
    w.FCbCountry->SetItemIndex(2);
    // Enter in the e-mail field submits the form; no button is clicked anywhere in the journey.
    QTest::keyClick(w.FEdEmail->Edit(), Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return !w.FBusy; }));
    ASSERT_EQ(w.FState, gsWaiting);
    // The pending answer saves the registration as token and address; it must be empty again once
    // the confirmation has arrived.
    EXPECT_EQ(Pending(), "tok-j ada@example.org");

    // Ticks are driven by hand; waiting for FPolling to fall matters because a tick during a
    // running poll starts nothing.
    w.TimerTick(); // pending
    ASSERT_TRUE(WaitFor([&] { return !w.FPolling; }));
    EXPECT_EQ(w.FState, gsWaiting);
    w.TimerTick(); // confirmed
    ASSERT_TRUE(WaitFor([&] { return w.FState != gsWaiting; }));
    EXPECT_EQ(w.FState, gsDownload);
    EXPECT_EQ(Pending(), "");

    // Waiting for FLaunching to clear as well means the final labels and visibility below are
    // already set when checked.
    ASSERT_TRUE(WaitFor([&] { return !Opened->empty() && !w.FLaunching; }));
    ASSERT_EQ(Opened->size(), 1u);
    EXPECT_EQ((*Opened)[0], InstallerPath());
    // The signed installer, as the host served it.
    EXPECT_EQ(ReadFileBytes(InstallerPath()), ReadFileBytes(TestInstallers().Trusted));
    EXPECT_EQ(w.FProgress->value(), 1000);
    EXPECT_EQ(w.FLblDlTitle->text(), "Starting installation");
    EXPECT_TRUE(w.FLnkCancelDl->isHidden());
    // After starting the installer the window hides itself.
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(Pending(), "");

    const auto registers = Calls("register");
    ASSERT_EQ(registers.size(), 1u);
    EXPECT_EQ(FormValue(registers[0].Body, "country"), "US");
    const auto polls = Calls("status");
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(FormValue(polls[1].Body, "token"), "tok-j");
    EXPECT_EQ(Downloads(), 1u);
}
