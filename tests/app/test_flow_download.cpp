// Downloading the installer: progress, cancel, failures, the check of the file, its launch and
// the manual state whose Continue retries.
#include "flow_fixture.h"
#include "SmallDisk.h"

#include <QFile>
#include <QLocale>
#include <QProgressBar>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

using namespace kelvo;
using namespace kelvo::test;

namespace {

class FlowDownload : public TFlowTest {
  protected:
    // Starts a download in a fresh window and waits until its reply stalls after Bytes bytes.
    TForm1& StalledDownload(int64_t Bytes) {
        TScriptedReply reply = TScriptedReply::Generated(10 * 1048576);
        reply.ContentType = "application/octet-stream";
        reply.StallAfter = Bytes;
        NextDownload(reply);
        TForm1& w = StartLoaded();
        w.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
        w.StartDownload();
        EXPECT_TRUE(Server->WaitForStall(Server->StallCount() + 1));
        return w;
    }

    void Settle() {
        EXPECT_TRUE(WaitFor([] { return RunningWorkers() == 0; }));
        QCoreApplication::processEvents();
    }

    // Runs one download in a fresh window and waits for its end, the shell's answer included.
    TForm1& Downloaded() {
        TForm1& w = StartLoaded();
        w.show();
        w.StartDownload();
        EXPECT_TRUE(WaitFor([&] { return !w.FDownloading && !w.FLaunching; }));
        return w;
    }
};

std::string Html(std::size_t Size) {
    std::string page = "<!DOCTYPE html><html><body>Not found</body></html>";
    page.resize(Size, ' ');
    return page;
}

} // namespace

TEST_F(FlowDownload, StartShowsTheDownloadPanel) {
    TForm1& w = StalledDownload(1000);
    EXPECT_EQ(w.FState, gsDownload);
    EXPECT_TRUE(w.FDownloading);
    EXPECT_FALSE(w.FPanelDl->isHidden());
    EXPECT_EQ(w.FLblSub->text(), "Download and installation");
    EXPECT_EQ(w.FLblDlTitle->text(), "Downloading the full version");
    EXPECT_FALSE(w.FLnkCancelDl->isHidden());
    EXPECT_FALSE(w.FTimer->isActive());
    EXPECT_FALSE(w.FDlCancel->GetValue());
    ASSERT_EQ(Downloads(), 1u);
    EXPECT_EQ(Server->Requests().back().Method, "GET");
}

TEST_F(FlowDownload, ProgressTextsAndBar) {
    struct TCase {
        int64_t Received;
        int64_t Total;
        int Bar; // -1: left as it was
        const char* Text;
    };
    const int64_t mb = 1048576;
    const int64_t big = std::numeric_limits<int64_t>::max() / 2;
    // The texts below use an English decimal point whatever the locale of the test run; the
    // user's own separator is checked at the end.
    struct TLocaleBack {
        QLocale Before;
        ~TLocaleBack() { QLocale::setDefault(Before); }
    } localeBack;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const TCase cases[] = {
        {0, 0, -1, "0.0 MB"},
        {3 * mb / 2, 0, -1, "1.5 MB"},
        {3 * mb / 2, -1, -1, "1.5 MB"},
        {0, 10 * mb, 0, "0.0 / 10.0 MB (0 %)"},
        {3 * mb / 2, 10 * mb, 150, "1.5 / 10.0 MB (15 %)"},
        {999, 1000, 999, "0.0 / 0.0 MB (99 %)"},
        {10 * mb, 10 * mb, 1000, "10.0 / 10.0 MB (100 %)"},
        {15 * mb, 10 * mb, 1000, "15.0 / 10.0 MB (150 %)"}, // more than announced
        {1, 1, 1000, "0.0 / 0.0 MB (100 %)"},
        {2048 * mb, 4096 * mb, 500, "2048.0 / 4096.0 MB (50 %)"}, // no digit grouping
        {big, big / 4, 1000, nullptr},                            // no overflow
    };
    TForm1& w = StartLoaded();
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Received) + " of " + std::to_string(c.Total));
        w.FProgress->setValue(123);
        w.DownloadProgress(c.Received, c.Total);
        EXPECT_EQ(w.FProgress->value(), c.Bar < 0 ? 123 : c.Bar);
        if (c.Text) {
            EXPECT_EQ(w.FLblDlStatus->text(), c.Text);
        }
    }
    EXPECT_TRUE(w.FLblDlStatus->text().endsWith("(400 %)"));

    // The decimal separator is the user's.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    w.DownloadProgress(3 * mb / 2, 10 * mb);
    EXPECT_EQ(w.FLblDlStatus->text(), "1,5 / 10,0 MB (15 %)");
    w.DownloadProgress(2048 * mb, 0);
    EXPECT_EQ(w.FLblDlStatus->text(), "2048,0 MB");
}

TEST_F(FlowDownload, AnHtmlPageIsNoInstallerAndTheBarWasFullBeforeTheEnd) {
    // No announced length: the bar stays at 0 during the transfer; the downloader's last report
    // fills it before the completion runs.
    TScriptedReply page = TScriptedReply::Text(Html(3 * 1048576), 200, "text/html");
    page.Framing = TScriptedReply::TFraming::Chunked;
    NextDownload(page);
    TForm1& w = StartLoaded();
    std::vector<std::pair<int, TGuiState>> bar;
    QObject::connect(w.FProgress, &QProgressBar::valueChanged,
                     [&](int v) { bar.emplace_back(v, w.FState); });
    w.StartDownload();
    ASSERT_TRUE(WaitFor([&] { return !w.FDownloading; }));
    ASSERT_FALSE(bar.empty());
    EXPECT_EQ(bar.back(), std::make_pair(1000, gsDownload));
    for (std::size_t i = 0; i + 1 < bar.size(); ++i)
        EXPECT_EQ(bar[i].first, 0);

    EXPECT_EQ(w.FState, gsManual);
    EXPECT_EQ(w.FBoxManual->Kind(), ikError);
    EXPECT_EQ(w.FBoxManual->Title(), "Download incomplete");
    EXPECT_EQ(w.FBoxManual->Body(),
              "The downloaded file is not a valid installer. Please try again.");
    EXPECT_TRUE(w.FBoxManual->Footer().isEmpty());
    EXPECT_FALSE(QFile::exists(InstallerFile()));
    EXPECT_TRUE(Opened->empty());
}

TEST_F(FlowDownload, FailedTransfersLeadToTheManualStateWithTheirReason) {
    struct TCase {
        const char* Name;
        TScriptedReply Reply;
        const char* Reason; // the text in parentheses; nullptr: curl's own, not checked
    };
    TScriptedReply dropped = TScriptedReply::Generated(100000);
    dropped.DropAfter = 5000;
    TScriptedReply small = TScriptedReply::Text("MZ" + std::string(2198, 'x'));
    const TCase cases[] = {
        {"not found", TScriptedReply::Status(404), "HTTP 404"},
        {"server error", TScriptedReply::Status(500), "HTTP 500"},
        {"dropped connection", dropped, nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A broken connection is tried again three times before the window gives up.
        for (int i = 0; i < (c.Reply.DropAfter >= 0 ? 4 : 1); ++i)
            NextDownload(c.Reply);
        TForm1& w = Downloaded();
        EXPECT_EQ(w.FState, gsManual);
        EXPECT_EQ(w.FLblSub->text(), "Please complete the installation.");
        EXPECT_EQ(w.FBoxManual->Title(), "Download failed");
        const QString body = w.FBoxManual->Body();
        EXPECT_TRUE(body.startsWith("The full version could not be downloaded. Please check your "
                                    "internet connection and press Continue to try again. ("))
            << body.toStdString();
        EXPECT_TRUE(body.endsWith(")"));
        if (c.Reason) {
            EXPECT_TRUE(body.endsWith(QString(" (") + c.Reason + ")"));
        } else {
            EXPECT_FALSE(body.contains("HTTP")) << body.toStdString();
        }
        EXPECT_FALSE(QFile::exists(InstallerFile()));
        EXPECT_FALSE(w.FDownloading);
        EXPECT_TRUE(Opened->empty());
        Form.reset();
    }
    // Too small to be an installer, though it starts right.
    NextDownload(small);
    TForm1& w = Downloaded();
    EXPECT_EQ(w.FBoxManual->Title(), "Download incomplete");
    EXPECT_FALSE(QFile::exists(InstallerFile()));
}

TEST_F(FlowDownload, CancelEndsInTheManualStateAndContinueStartsAFreshDownload) {
    TForm1& w = StalledDownload(200000);
    const IFlagRef first = w.FDlCancel;
    QTest::mouseClick(w.FLnkCancelDl, Qt::LeftButton);
    EXPECT_TRUE(first->GetValue());
    EXPECT_EQ(w.FLblDlStatus->text(), "Cancelling ...");
    EXPECT_EQ(w.FState, gsDownload); // until the download answers
    ASSERT_TRUE(WaitFor([&] { return !w.FDownloading; }));
    EXPECT_EQ(w.FState, gsManual);
    EXPECT_EQ(w.FBoxManual->Title(), "Download cancelled");
    EXPECT_EQ(w.FBoxManual->Body(),
              "You cancelled the download. Press Continue to start it again.");
    EXPECT_FALSE(QFile::exists(InstallerFile()));

    QTest::mouseClick(w.FBtnManual, Qt::LeftButton);
    EXPECT_EQ(w.FState, gsDownload);
    EXPECT_NE(w.FDlCancel, first);
    EXPECT_FALSE(w.FDlCancel->GetValue());
    EXPECT_EQ(w.FProgress->value(), 0);
    ASSERT_TRUE(WaitFor([&] { return !Opened->empty() && !w.FLaunching; }));
    EXPECT_EQ(Downloads(), 2u);
    EXPECT_FALSE(w.isVisible());
}

TEST_F(FlowDownload, AShellThatRefusesKeepsTheFileAndShowsWhereItIs) {
    Opened->SetResult(false);
    TForm1& w = Downloaded();
    const QString file = InstallerFile();
    ASSERT_EQ(Opened->size(), 1u);
    EXPECT_EQ((*Opened)[0], file.toStdString());
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_EQ(w.FState, gsManual);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.FBoxManual->Title(), "Installation could not be started");
    EXPECT_EQ(w.FBoxManual->Body(), "The file is located here: " + file);
    EXPECT_TRUE(QFileInfo(file).isAbsolute());
    EXPECT_EQ(w.FProgress->value(), 1000);

    // Continue downloads it again.
    Opened->SetResult(true);
    w.ManualContinueClick();
    EXPECT_EQ(w.FState, gsDownload);
    ASSERT_TRUE(WaitFor([&] { return Opened->size() == 2 && !w.FLaunching; }));
    EXPECT_EQ(Downloads(), 2u);
    EXPECT_FALSE(w.isVisible());
}

TEST_F(FlowDownload, ASecondStartWhileOneRunsIsIgnored) {
    TForm1& w = StalledDownload(1000);
    const IFlagRef flag = w.FDlCancel;
    w.StartDownload();
    w.ManualContinueClick();
    EXPECT_EQ(w.FDlCancel, flag);
    Server->ReleaseStalls();
    ASSERT_TRUE(WaitFor([&] { return !w.FDownloading; }));
    Settle();
    EXPECT_EQ(Downloads(), 1u);
    EXPECT_EQ(w.FState, gsManual); // the pattern bytes are no installer
}

TEST_F(FlowDownload, ClosingTheWindowMidDownloadCancelsIt) {
    {
        TForm1& w = StalledDownload(200000);
        w.close();
        EXPECT_TRUE(w.FDlCancel->GetValue());
        // The worker ends on its own, although the server keeps the transfer open.
        Settle();
        EXPECT_EQ(Server->StallCount(), 1u);
        EXPECT_FALSE(QFile::exists(InstallerFile()));
        EXPECT_TRUE(Opened->empty());
    }
    {
        // Destroyed outright: no completion runs at all.
        TForm1& w = StalledDownload(200000);
        const IFlagRef cancel = w.FDlCancel;
        Form.reset();
        EXPECT_TRUE(cancel->GetValue());
        Settle();
        EXPECT_FALSE(QFile::exists(InstallerFile()));
        EXPECT_TRUE(Opened->empty());
    }
}

// The file is started only from where this download put it, in the user's private folder, and
// only with a verdict that its signature is trusted.
TEST_F(FlowDownload, OnlyTheFileInThePrivateFolderIsStarted) {
    TForm1& w = StartLoaded();
    const QString mine = InstallerFile();
    ASSERT_FALSE(mine.isEmpty());
    QTemporaryDir elsewhere;
    const QString foreign = elsewhere.filePath("nomvariqVV.exe");
    const QString signedFile = QString::fromStdString(TestInstallers().Trusted.string());
    ASSERT_TRUE(QFile::copy(signedFile, foreign));
    const TTrustResult trusted{true, {}};

    // A trusted installer somewhere else is neither started nor deleted.
    w.FDownloading = true;
    w.DownloadDone(doOk, QString(), foreign, trusted);
    EXPECT_TRUE(Opened->empty());
    EXPECT_TRUE(QFile::exists(foreign));
    EXPECT_EQ(w.FState, gsManual);
    EXPECT_EQ(w.FBoxManual->Title(), "Download incomplete");

    // A link put where the installer belongs is removed, not followed.
    ASSERT_TRUE(QFile::link(foreign, mine));
    w.DownloadDone(doOk, QString(), mine, trusted);
    EXPECT_TRUE(Opened->empty());
    EXPECT_FALSE(QFileInfo(mine).isSymLink());
    EXPECT_FALSE(QFile::exists(mine));
    EXPECT_TRUE(QFile::exists(foreign));
    EXPECT_EQ(w.FBoxManual->Title(), "Download incomplete");

    // In its place, but without a verdict: removed, not started.
    ASSERT_TRUE(QFile::copy(signedFile, mine));
    w.DownloadDone(doOk, QString(), mine, TTrustResult{});
    EXPECT_TRUE(Opened->empty());
    EXPECT_FALSE(QFile::exists(mine));
    EXPECT_EQ(w.FBoxManual->Title(), "Installer not trusted");
    EXPECT_TRUE(w.FBoxManual->Body().endsWith(" (not checked)"))
        << w.FBoxManual->Body().toStdString();

    // In its place and found trusted, but changed after the check: neither started nor kept.
    ASSERT_TRUE(QFile::copy(signedFile, mine));
    TTrustResult checked = VerifyInstaller(mine.toStdString(), CodeSignSettings());
    ASSERT_TRUE(checked.Valid) << checked.Reason;
    ASSERT_TRUE(QFile::setPermissions(mine, QFile::ReadOwner | QFile::WriteOwner));
    {
        QFile f(mine);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("x");
    }
    w.DownloadDone(doOk, QString(), mine, checked);
    ASSERT_TRUE(WaitFor([&] { return !w.FLaunching; }));
    EXPECT_TRUE(Opened->empty());
    EXPECT_FALSE(QFile::exists(mine));
    EXPECT_EQ(w.FState, gsManual);
    EXPECT_EQ(w.FBoxManual->Title(), "Installer not trusted");
    EXPECT_TRUE(w.FBoxManual->Body().endsWith(" (file changed since the check)"))
        << w.FBoxManual->Body().toStdString();

    // In its place, trusted and unchanged: started.
    ASSERT_TRUE(QFile::copy(signedFile, mine));
    checked = VerifyInstaller(mine.toStdString(), CodeSignSettings());
    ASSERT_TRUE(checked.Valid) << checked.Reason;
    w.DownloadDone(doOk, QString(), mine, checked);
    ASSERT_TRUE(Opened->WaitForCount(1));
    EXPECT_EQ(*Opened, std::vector<std::string>{mine.toStdString()});
    EXPECT_TRUE(QFile::exists(mine));
}

// Whatever keeps its signature from being confirmed, the downloaded file is removed and never
// started, and the message gives the reason in the window's language.
TEST_F(FlowDownload, AnUntrustedInstallerIsRemovedWithItsReason) {
    const TTestInstallers& files = TestInstallers();
    struct TCase {
        const char* Name;
        std::filesystem::path File;
        const char* Publisher; // the expected publisher setting
        std::string CaFile;    // the root setting
        const char* Reason;
    };
    const std::string root = files.Root.string();
    const TCase cases[] = {
        {"unsigned", files.Unsigned, "Orvanta", root, "not signed"},
        {"signed under another root", files.OtherRoot, "Orvanta", root, "untrusted certificate"},
        {"signed by another publisher", files.OtherPublisher, "Orvanta", root,
         "publisher is Evil Software Ltd"},
        {"changed after signing", files.Tampered, "Orvanta", root, "digest mismatch"},
        {"another publisher expected", files.Trusted, "Someone Else", root, "publisher is Orvanta"},
        // An empty setting means the anchors compiled in, and the test build has none.
        {"no root setting", files.Trusted, "Orvanta", "", "no code-signing anchors"},
    };
    for (const bool german : {false, true}) {
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (german ? ", German" : ", English"));
            Settle(); // no worker is left to read the settings while they change
            UseLanguage(german);
            Configure([&c](TKelvoSettings& s) {
                s.Publisher = c.Publisher;
                s.CodeSignCaFile = c.CaFile;
            });
            NextDownload(InstallerReply(c.File));
            TForm1& w = Downloaded();
            EXPECT_EQ(w.FState, gsManual);
            EXPECT_EQ(w.FBoxManual->Kind(), ikError);
            EXPECT_EQ(w.FBoxManual->Title(), german ? "Installationsdatei nicht vertrauenswürdig"
                                                    : "Installer not trusted");
            EXPECT_EQ(w.FBoxManual->Body(),
                      QString(german ? "Die Signatur der heruntergeladenen Datei konnte nicht "
                                       "bestätigt werden, daher wurde die Datei entfernt. Mit "
                                       "„Weiter“ laden Sie sie erneut herunter. ("
                                     : "The signature of the downloaded file could not be "
                                       "confirmed, so the file was removed. Press Continue to "
                                       "download it again. (") +
                          c.Reason + ")");
            EXPECT_TRUE(w.FBoxManual->Footer().isEmpty());
            EXPECT_FALSE(QFile::exists(InstallerFile()));
            EXPECT_TRUE(Opened->empty());
            EXPECT_FALSE(w.FDownloading);
            // The launch never began.
            EXPECT_EQ(w.FLblDlTitle->text(),
                      german ? "Vollversion wird heruntergeladen" : "Downloading the full version");
            Form.reset();
        }
    }
}

TEST_F(FlowDownload, ContinueAfterAnUntrustedInstallerDownloadsAgain) {
    NextDownload(InstallerReply(TestInstallers().OtherRoot));
    TForm1& w = Downloaded();
    ASSERT_EQ(w.FState, gsManual);
    ASSERT_EQ(w.FBoxManual->Title(), "Installer not trusted");
    EXPECT_FALSE(QFile::exists(InstallerFile()));

    // The host now serves the trusted one.
    QTest::mouseClick(w.FBtnManual, Qt::LeftButton);
    EXPECT_EQ(w.FState, gsDownload);
    EXPECT_EQ(w.FProgress->value(), 0);
    ASSERT_TRUE(WaitFor([&] { return !Opened->empty() && !w.FLaunching; }));
    EXPECT_EQ(Downloads(), 2u);
    EXPECT_EQ(*Opened, std::vector<std::string>{InstallerPath()});
    EXPECT_EQ(ReadFileBytes(InstallerPath()), ReadFileBytes(TestInstallers().Trusted));
    EXPECT_FALSE(w.isVisible());
}

// After the last byte the file is checked; the panel says so, and a cancel still counts until
// the installer is handed over: the file is removed and nothing is started.
TEST_F(FlowDownload, ACancelDuringTheCheckStillCancels) {
    const QString signedFile = QString::fromStdString(TestInstallers().Trusted.string());
    const TTrustResult trusted{true, {}};
    for (const bool german : {false, true}) {
        SCOPED_TRACE(german ? "German" : "English");
        UseLanguage(german);
        TForm1& w = StartLoaded();
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        w.FDownloading = true;
        w.SetState(gsDownload);
        w.DownloadProgress(1000, 2000);
        w.DownloadChecking();
        EXPECT_EQ(w.FLblDlStatus->text(),
                  german ? "Installationsdatei wird geprüft ..." : "Checking the installer ...");
        EXPECT_EQ(w.FProgress->value(), 1000);
        ASSERT_TRUE(w.FLnkCancelDl->isVisible());

        QTest::mouseClick(w.FLnkCancelDl, Qt::LeftButton);
        EXPECT_TRUE(w.FDlCancel->GetValue());
        // The worker's verdict came in after the click: the cancel wins.
        ASSERT_TRUE(QFile::copy(signedFile, InstallerFile()));
        w.DownloadDone(doOk, QString(), InstallerFile(), trusted);
        EXPECT_EQ(w.FState, gsManual);
        EXPECT_EQ(w.FBoxManual->Title(), german ? "Download abgebrochen" : "Download cancelled");
        EXPECT_FALSE(QFile::exists(InstallerFile()));
        EXPECT_FALSE(w.FLaunching);
        Form.reset();
    }
    DrainWorkers();
    EXPECT_TRUE(Opened->empty());
}

// Once the installer is with the shell there is nothing left to cancel.
TEST_F(FlowDownload, ACancelAfterTheHandOverIsIgnored) {
    // A shell that answers only when the test has clicked.
    Opened.reset();
    std::atomic<bool> clicked{false};
    SetShellOpener([&](const std::string&) {
        for (int i = 0; i < 3000 && !clicked; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    });
    TForm1& w = StartLoaded();
    w.show();
    w.StartDownload();
    ASSERT_TRUE(WaitFor([&] { return w.FLaunching; }));
    QTest::mouseClick(w.FLnkCancelDl, Qt::LeftButton);
    EXPECT_FALSE(w.FDlCancel->GetValue());
    clicked = true;
    ASSERT_TRUE(WaitFor([&] { return !w.FLaunching; }));
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(QFile::exists(InstallerFile()));
    SetShellOpener({});
}

// A folder too small for the installer: the window says how much is needed, leaves nothing
// behind, and Continue tries again.
TEST_F(FlowDownload, NotEnoughDiskSpaceIsShownAndContinueRetries) {
    struct TCase {
        bool German;
        int64_t Needed;
        const char* Title;
        const char* Body;
    };
    const TCase cases[] = {
        {false, 1288490189, "Not enough disk space",
         "Not enough free disk space: 1.2 GB needed. Please free some space and press Continue "
         "to try again."},
        {true, 1288490189, "Zu wenig Speicherplatz",
         "Nicht genügend freier Speicherplatz: 1,2 GB benötigt. Bitte schaffen Sie Platz und "
         "versuchen Sie es mit „Weiter“ erneut."},
        // A small file never needs "0.0 GB".
        {false, 3 * 1048576, "Not enough disk space",
         "Not enough free disk space: 0.1 GB needed. Please free some space and press Continue "
         "to try again."},
        {false, -1, "Not enough disk space",
         "Not enough free disk space. Please free some space and press Continue to try again."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Body);
        UseLanguage(c.German);
        TForm1& w = StartLoaded();
        w.FDownloading = true;
        w.SetState(gsDownload);
        w.DownloadDone(doNoSpace, QStringLiteral("Not enough free disk space"), InstallerFile(),
                       TTrustResult{}, c.Needed);
        EXPECT_EQ(w.FState, gsManual);
        EXPECT_EQ(w.FBoxManual->Title(), c.Title);
        EXPECT_EQ(w.FBoxManual->Body(), c.Body);
        Form.reset();
    }
}

// The manual panel follows how the download ended; the text is only the detail shown with a
// failure.
TEST_F(FlowDownload, TheOutcomeNotItsTextChoosesThePanel) {
    struct TCase {
        TDownloadOutcome Outcome;
        const char* Err;
        const char* Title;
    };
    const TCase cases[] = {
        {doCancelled, "", "Download cancelled"},
        {doTransport, "cancelled", "Download failed"},
        {doFile, "Not enough free disk space", "Download failed"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Err);
        TForm1& w = StartLoaded();
        w.FDownloading = true;
        w.SetState(gsDownload);
        w.DownloadDone(c.Outcome, QString::fromUtf8(c.Err), InstallerFile(), TTrustResult{});
        EXPECT_EQ(w.FState, gsManual);
        EXPECT_EQ(w.FBoxManual->Title(), c.Title);
        Form.reset();
    }
}

TEST_F(FlowDownload, AFullDiskEndsTheDownloadWithNothingLeft) {
    const std::string tmp = qEnvironmentVariable("TMPDIR").toStdString();
    TSmallDisk disk(1024 * 1024, tmp);
    if (!disk.Ready())
        GTEST_SKIP() << disk.Why();
    // The private download folder lives in the temporary folder, here on the small disk.
    SetEnv("TMPDIR", QByteArray::fromStdString(disk.Path()));
    TScriptedReply big = TScriptedReply::Generated(3 * 1048576);
    big.ContentType = "application/octet-stream";
    TScriptedReply unannounced = big;
    unannounced.Framing = TScriptedReply::TFraming::Chunked;
    NextDownload(big);
    NextDownload(unannounced);
    TForm1& w = Downloaded();
    EXPECT_EQ(w.FState, gsManual);
    EXPECT_EQ(w.FBoxManual->Title(), "Not enough disk space");
    EXPECT_TRUE(w.FBoxManual->Body().startsWith("Not enough free disk space: 0.1 GB needed."))
        << w.FBoxManual->Body().toStdString();
    EXPECT_FALSE(QFile::exists(InstallerFile()));

    QTest::mouseClick(w.FBtnManual, Qt::LeftButton);
    EXPECT_EQ(w.FState, gsDownload);
    ASSERT_TRUE(WaitFor([&] { return !w.FDownloading; }));
    EXPECT_EQ(w.FBoxManual->Body(),
              "Not enough free disk space. Please free some space and press Continue to try "
              "again.");
    EXPECT_FALSE(QFile::exists(InstallerFile()));
    EXPECT_EQ(Downloads(), 2u);
    EXPECT_TRUE(Opened->empty());
}

// A handler that stays in the foreground with the installer (as xdg-open does outside a desktop
// session): the window keeps running its event loop meanwhile, the launch counts as started
// after the grace period, the window closes and no worker waits for the handler, which is left
// running.
TEST_F(FlowDownload, AForegroundHandlerNeitherFreezesTheWindowNorIsKilled) {
    Opened.reset(); // the real shell hand-over, with a fake xdg-open first on PATH
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString script = bin.filePath("xdg-open");
    {
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n"
                "printf '%s' \"$1\" > \"${0%/*}/target\"\n"
                "echo $$ > \"${0%/*}/pid\"\n"
                "exec sleep 20\n");
    }
    ASSERT_TRUE(QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner));
    SetEnv("PATH", (bin.path() + ":" + qEnvironmentVariable("PATH")).toUtf8());

    TForm1& w = StartLoaded();
    w.show();
    int ticksWhileLaunching = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { ticksWhileLaunching += w.FLaunching; });
    probe.start(20);
    w.StartDownload();
    ASSERT_TRUE(WaitFor([&] { return !w.FDownloading && !w.FLaunching; }));
    probe.stop();
    // About 2 s of hand-over at 20 ms a tick; a frozen window would count none.
    EXPECT_GT(ticksWhileLaunching, 10);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.FState, gsDownload);

    QFile pidFile(bin.filePath("pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = pidFile.readAll().trimmed().toInt();
    ASSERT_GT(pid, 0);
    QFile target(bin.filePath("target"));
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll().toStdString(), InstallerPath());
    // Every worker is done while the handler still runs: the process could end now.
    EXPECT_TRUE(WaitFor([] { return RunningWorkers() == 0; }));
    EXPECT_EQ(::kill(pid, 0), 0) << "the handler was killed";
    ::kill(pid, SIGTERM);
}

TEST_F(FlowDownload, ABrokenConnectionIsRetriedAndSaysSo) {
    for (const bool german : {false, true}) {
        UseLanguage(german);
        TForm1& w = StartLoaded();
        w.FDownloading = true;
        w.SetState(gsDownload);
        w.DownloadRetrying(2, 3);
        EXPECT_EQ(w.FLblDlStatus->text(),
                  german ? "Verbindung unterbrochen, neuer Versuch (2 von 3) ..."
                         : "Connection lost, retrying (2 of 3) ...");
        // Once cancelled, the panel keeps saying so.
        w.CancelDownloadClick();
        w.DownloadRetrying(3, 3);
        EXPECT_EQ(w.FLblDlStatus->text(), german ? "Wird abgebrochen ..." : "Cancelling ...");
        Form.reset();
    }
}

// The installer host cuts the transfer: the window resumes on its own; after three cuts in a row
// it gives up as before, never starting the partial file, and Continue resumes from it.
TEST_F(FlowDownload, CutTransfersResumeAndOnlyTheWholeInstallerStarts) {
    const std::filesystem::path served = TestInstallers().Trusted;
    const auto size = static_cast<int64_t>(std::filesystem::file_size(served));
    const auto ranged = [&](int64_t CutAfter) {
        TScriptedReply r = InstallerReply(served);
        r.Ranges = true;
        r.Headers.emplace_back("ETag", "\"inst-1\"");
        r.DropAfter = CutAfter;
        return r;
    };
    {
        SCOPED_TRACE("one cut");
        NextDownload(ranged(size / 3));
        NextDownload(ranged(-1));
        TForm1& w = Downloaded();
        EXPECT_EQ(*Opened, std::vector<std::string>{InstallerPath()});
        EXPECT_EQ(ReadFileBytes(InstallerPath()), ReadFileBytes(served));
        ASSERT_EQ(Downloads(), 2u);
        EXPECT_FALSE(Server->Requests().back().Header("Range").empty());
        EXPECT_FALSE(w.isVisible());
    }
    RestartServer();
    {
        SCOPED_TRACE("four cuts");
        for (int i = 1; i <= 4; ++i)
            NextDownload(ranged(size / 10));
        TForm1& w = Downloaded();
        EXPECT_EQ(w.FState, gsManual);
        EXPECT_EQ(w.FBoxManual->Title(), "Download failed");
        EXPECT_EQ(Downloads(), 4u);
        EXPECT_EQ(Opened->size(), 1u) << "nothing new was started";
        EXPECT_FALSE(QFile::exists(InstallerFile()));
        const QString part = InstallerFile() + ".part";
        ASSERT_TRUE(QFile::exists(part));
        const qint64 kept = QFileInfo(part).size();
        EXPECT_GT(kept, 0);
        EXPECT_LE(kept, 4 * (size / 10));

        NextDownload(ranged(-1));
        QTest::mouseClick(w.FBtnManual, Qt::LeftButton);
        ASSERT_TRUE(WaitFor([&] { return Opened->size() == 2 && !w.FLaunching; }));
        EXPECT_EQ((*Opened)[1], InstallerPath());
        EXPECT_EQ(ReadFileBytes(InstallerPath()), ReadFileBytes(served));
        EXPECT_EQ(Server->Requests().back().Header("Range"), "bytes=" + std::to_string(kept) + "-");
        EXPECT_FALSE(QFile::exists(part));
    }
}
