// The real client as a process: after the installer has been started the window closes and the
// process ends at once, even while another request of it still hangs on the server. The installer
// is signed, and the client trusts its root through its settings.
#include "flow_fixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

using namespace kelvo;
using namespace kelvo::test;

namespace {

class FlowProcess : public TFlowTest {};

} // namespace

TEST_F(FlowProcess, EndsPromptlyAfterTheLaunchWhileARequestStillHangs) {
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString opened = bin.filePath("opened.txt");
    {
        // The desktop's opener, as the client finds it on PATH: notes what it was given.
        QFile opener(bin.filePath("xdg-open"));
        ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
        opener.write("#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.toUtf8() + "'\nexit 0\n");
        opener.close();
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The country list never comes; the resumed registration is confirmed at the first poll.
    TScriptedReply hanging = TScriptedReply::Json(kCountriesJson);
    hanging.StallBeforeReply = true;
    Service.Standing("countries", hanging);
    Service.Standing("status", TScriptedReply::Json(R"({"status":"confirmed"})"));
    SavePending("tok-p", "p@example.org");

    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PATH", bin.path() + ":" + env.value("PATH"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The child reads its settings from the environment, as the client always does.
    env.insert("BRAVUNO_API_URL", QString::fromStdString(Server->Url("/api")));
    env.insert("BRAVUNO_DOWNLOAD_URL", QString::fromStdString(Server->Url("/dl/nomvariqVV.exe")));
    env.insert("BRAVUNO_CODESIGN_CA_FILE", QString::fromStdString(TestInstallers().Root.string()));
    env.insert("BRAVUNO_PUBLISHER", "Orvanta");
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    client.start(BRAVUNO_EXE, {});
    ASSERT_TRUE(client.waitForStarted(30000));

    ASSERT_TRUE(
        WaitFor([&] { return QFile::exists(opened) || client.state() == QProcess::NotRunning; }));
    QElapsedTimer sinceLaunch;
    sinceLaunch.start();
    ASSERT_TRUE(QFile::exists(opened)) << "the client ended without starting the installer";
    // The country request is still held by the server when the window closes.
    EXPECT_EQ(Server->StallCount(), 1u);

    // A request that waits for its 30 s response time-out would keep it far longer.
    if (client.state() != QProcess::NotRunning) {
        ASSERT_TRUE(client.waitForFinished(10000));
    }
    EXPECT_LT(sinceLaunch.elapsed(), 10000);
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_EQ(Server->StallCount(), 1u);

    QFile file(opened);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(), InstallerPath());
    EXPECT_EQ(ReadFileBytes(InstallerPath()), ReadFileBytes(TestInstallers().Trusted));
    EXPECT_EQ(Pending(), "");
    EXPECT_EQ(Calls("status").size(), 1u);
}
