// Shared set-up of the flow tests: a real window against the in-process HTTPS test server, which
// plays the registration service and the download host, with the user's settings and temporary
// folder in a throw-away directory and a fake shell opener. The download host serves an installer
// signed under a throw-away root that the window is set to trust.
#pragma once

#include "CodeSigning.h"
#include "KelvoApi.h"
#include "KelvoDownloader.h"
#include "KelvoSystem.h"
#include "KelvoWorkers.h"
#include "QtPrinters.h"
#include "SettingsScope.h"
#include "shell_recorder.h"
#include "TestServer.h"
#include "UnitKelvo.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::test {

// Sets an environment variable for its lifetime and puts back what was there.
class TEnvVar {
  public:
    TEnvVar(const char* AName, const QByteArray& AValue)
        : FName(AName), FOld(qgetenv(AName)), FHad(qEnvironmentVariableIsSet(AName)) {
        qputenv(AName, AValue);
    }
    // Removes the variable for the lifetime.
    explicit TEnvVar(const char* AName)
        : FName(AName), FOld(qgetenv(AName)), FHad(qEnvironmentVariableIsSet(AName)) {
        qunsetenv(AName);
    }
    ~TEnvVar() {
        if (FHad)
            qputenv(FName, FOld);
        else
            qunsetenv(FName);
    }
    TEnvVar(const TEnvVar&) = delete;
    TEnvVar& operator=(const TEnvVar&) = delete;

  private:
    const char* FName;
    QByteArray FOld;
    bool FHad;
};

// One form field of a request body, decoded.
inline std::string FormValue(const std::string& Body, const char* Name) {
    const QUrlQuery query(QString::fromUtf8(Body.c_str()));
    return query.queryItemValue(QString::fromUtf8(Name), QUrl::FullyDecoded).toStdString();
}

// The registration service as the tests script it: per action, replies queued for the next
// calls, then a standing reply.
class TScriptedService {
  public:
    void Standing(const std::string& Action, TScriptedReply Reply) {
        std::lock_guard lock(FLock);
        FStanding[Action] = std::move(Reply);
    }
    void Next(const std::string& Action, TScriptedReply Reply) {
        std::lock_guard lock(FLock);
        FQueued[Action].push_back(std::move(Reply));
    }
    TScriptedReply Answer(const TRecordedRequest& Request) {
        const std::string action = FormValue(Request.Body, "action");
        std::lock_guard lock(FLock);
        auto& queue = FQueued[action];
        if (!queue.empty()) {
            TScriptedReply reply = queue.front();
            queue.pop_front();
            return reply;
        }
        auto standing = FStanding.find(action);
        return standing != FStanding.end() ? standing->second : TScriptedReply::Status(400);
    }

  private:
    std::mutex FLock;
    std::map<std::string, TScriptedReply> FStanding;
    std::map<std::string, std::deque<TScriptedReply>> FQueued;
};

inline const char* kCountriesJson =
    R"({"status":"ok","countries":[{"iso":"AT","name":"Austria"},)"
    R"({"iso":"DE","name":"Germany"},{"iso":"US","name":"United States"}]})";

// The signed installers of this test program, made at its first use in a folder of their own
// that goes with the program.
inline const TTestInstallers& TestInstallers() {
    struct TFolder {
        std::filesystem::path Dir;
        TTestInstallers Files;
        TFolder() {
            std::string dir =
                (std::filesystem::temp_directory_path() / "bravuno-flow-XXXXXX").string();
            if (::mkdtemp(dir.data()) == nullptr) {
                ADD_FAILURE() << "no folder for the test installers";
                return;
            }
            Dir = dir;
            Files = MakeTestInstallers(Dir);
        }
        ~TFolder() {
            std::error_code ec;
            if (!Dir.empty())
                std::filesystem::remove_all(Dir, ec);
        }
    };
    static TFolder folder;
    return folder.Files;
}

// The download host's answer with the bytes of File.
inline TScriptedReply InstallerReply(const std::filesystem::path& File) {
    TScriptedReply reply = TScriptedReply::FromFile(File.string());
    reply.ContentType = "application/octet-stream";
    return reply;
}

// A trusted installer: signed by "Orvanta" under the root the window trusts.
inline TScriptedReply InstallerReply() {
    return InstallerReply(TestInstallers().Trusted);
}

class TFlowTest : public ::testing::Test {
  protected:
    static constexpr std::chrono::milliseconds kRetryWait{20};

    void SetUp() override {
        QGuiApplication::setQuitOnLastWindowClosed(false);
        ASSERT_TRUE(FHome.isValid());
        QDir(FHome.path()).mkpath(QStringLiteral("config"));
        QDir(FHome.path()).mkpath(QStringLiteral("tmp"));
        const TTestInstallers& installers = TestInstallers(); // before TMPDIR moves
        ASSERT_TRUE(std::filesystem::exists(installers.Trusted));
        TTestServer::TrustTestCa(); // before the scope, which keeps it then
        FSettings.emplace();
        MakeServer();
        Service.Standing("countries", TScriptedReply::Json(kCountriesJson));
        Service.Standing("register",
                         TScriptedReply::Json(R"({"status":"pending","poll_token":"tok-1"})"));
        Service.Standing("status", TScriptedReply::Json(R"({"status":"pending"})"));

        FEnv.push_back(
            std::make_unique<TEnvVar>("XDG_CONFIG_HOME", (FHome.path() + "/config").toUtf8()));
        FEnv.push_back(std::make_unique<TEnvVar>("TMPDIR", (FHome.path() + "/tmp").toUtf8()));
        FEnv.push_back(std::make_unique<TEnvVar>("LC_ALL", "en_US.UTF-8"));
        // Before any worker runs: the download's signature check trusts the test root only, and
        // expects the maker whatever the developer's own environment says.
        Configure([&](TKelvoSettings& s) {
            s.CodeSignCaFile = installers.Root.string();
            s.Publisher = "Orvanta";
        });
        SetScalePpi(96);
        Opened = std::make_unique<TShellRecorder>();
        // Automatic retries of a download without their waits of seconds.
        SetDownloadRetryDelays({kRetryWait, kRetryWait, kRetryWait});
    }

    // A fresh server with the same script; the service and download addresses follow it.
    void MakeServer() {
        Server = std::make_unique<TTestServer>();
        Server->On("/api", [this](const TRecordedRequest& r) { return Service.Answer(r); });
        Server->On("/dl/nomvariqVV.exe", [this](const TRecordedRequest&) {
            std::lock_guard lock(FDownloadLock);
            if (!FDownloads.empty()) {
                TScriptedReply reply = FDownloads.front();
                FDownloads.pop_front();
                return reply;
            }
            return InstallerReply();
        });
        Configure([this](TKelvoSettings& s) {
            s.ApiUrl = Server->Url("/api");
            s.DownloadUrl = Server->Url("/dl/nomvariqVV.exe");
        });
    }

    // Ends every worker of an earlier window, stalled ones included, and starts over with a
    // fresh server.
    void RestartServer() {
        Form.reset();
        Server.reset();
        DrainWorkers();
        MakeServer();
    }

    void TearDown() override {
        Form.reset();
        // Stopping the server ends every stalled reply, so every worker comes to its end.
        Server.reset();
        DrainWorkers();
        Opened.reset();
        SetDownloadRetryDelays(
            {std::chrono::seconds(1), std::chrono::seconds(3), std::chrono::seconds(9)});
        SetScalePpi(0);
        while (!FEnv.empty()) // newest first, so a variable set twice gets its first value back
            FEnv.pop_back();
        FSettings.reset();
    }

    // Lets every worker finish and runs (or drops) what they queued. The cap guards a hang.
    static void DrainWorkers() {
        for (int i = 0; i < 6000 && RunningWorkers() > 0; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            WaitForWorkers(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(RunningWorkers(), 0);
        QCoreApplication::processEvents();
    }

    // Processes events until Done holds; false after a generous cap that only guards a hang.
    static bool WaitFor(const std::function<bool()>& Done) { return QTest::qWaitFor(Done, 30000); }

    void UseLanguage(bool German) { SetEnv("LC_ALL", German ? "de_DE.UTF-8" : "en_US.UTF-8"); }
    // Until the end of the test.
    void SetEnv(const char* Name, const QByteArray& Value) {
        FEnv.push_back(std::make_unique<TEnvVar>(Name, Value));
    }
    void UnsetEnv(const char* Name) { FEnv.push_back(std::make_unique<TEnvVar>(Name)); }
    // Changes the process's settings until the end of the test: Edit(TKelvoSettings&).
    template <typename F> void Configure(F&& Edit) { FSettings->Change(std::forward<F>(Edit)); }

    // The download host answers the next GETs with these before the standing installer.
    void NextDownload(TScriptedReply Reply) {
        std::lock_guard lock(FDownloadLock);
        FDownloads.push_back(std::move(Reply));
    }

    TForm1& Start() {
        Form = std::make_unique<TForm1>();
        // The poll timer runs as in the product, but its ticks reach no one: the tests tick
        // themselves, so the status calls they count never depend on how fast the machine is.
        // FlowPoll.TheRunningTimerPolls lets the ticks through.
        Form->FTimer->blockSignals(true);
        return *Form;
    }

    // Starts the window and waits for its first country list.
    TForm1& StartLoaded() {
        TForm1& w = Start();
        EXPECT_TRUE(WaitFor([&] { return !w.FCountriesLoading; }));
        return w;
    }

    // The requests to the service with the given action, in arrival order.
    std::vector<TRecordedRequest> Calls(const std::string& Action) const {
        std::vector<TRecordedRequest> out;
        for (const TRecordedRequest& r : Server->Requests())
            if (r.Path == "/api" && FormValue(r.Body, "action") == Action)
                out.push_back(r);
        return out;
    }
    std::size_t Downloads() const {
        std::size_t n = 0;
        for (const TRecordedRequest& r : Server->Requests())
            n += r.Path == "/dl/nomvariqVV.exe" ? 1 : 0;
        return n;
    }

    static void Fill(TForm1& w, const QString& First, const QString& Last, const QString& Email,
                     int Country) {
        w.FEdFirst->SetText(First);
        w.FEdLast->SetText(Last);
        w.FEdEmail->SetText(Email);
        w.FCbCountry->SetItemIndex(Country);
    }

    // Submits a valid form and waits for the service's answer.
    void Register(TForm1& w) {
        Fill(w, QStringLiteral("Ada"), QStringLiteral("Lovelace"),
             QStringLiteral("ada@example.org"), 1);
        w.SubmitClick();
        ASSERT_TRUE(w.FBusy);
        ASSERT_TRUE(WaitFor([&] { return !w.FBusy; }));
    }

    static std::string Pending() {
        std::string token;
        std::string email;
        return LoadPending(token, email) ? token + " " + email : std::string();
    }

    QString InstallerFile() const { return QString::fromStdString(InstallerPath()); }

    std::unique_ptr<TTestServer> Server;
    TScriptedService Service;
    std::unique_ptr<TForm1> Form;
    // What the window handed to the shell; it answers true unless told otherwise.
    std::unique_ptr<TShellRecorder> Opened;

  private:
    QTemporaryDir FHome;
    std::vector<std::unique_ptr<TEnvVar>> FEnv;
    std::optional<TSettingsScope> FSettings;
    std::mutex FDownloadLock;
    std::deque<TScriptedReply> FDownloads;
};

} // namespace kelvo::test
