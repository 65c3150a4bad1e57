// The background calls: operation records, worker bodies and the hand-back to the window.
#include "KelvoOps.h"

#include "KelvoNet.h"
#include "KelvoSystem.h"
#include "KelvoWorkers.h"
#include "UnitKelvo.h"

#include <QFile>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {

namespace {

// What every call carries: the way back, the alive flag, and the window, which only the
// window's thread dereferences and only after reading the alive flag true there.
struct TOpBase {
    TPostBoxRef Post;
    IFlagRef Alive;
    TForm1* Window = nullptr;

    explicit TOpBase(TForm1& AWindow)
        : Post(AWindow.FPost), Alive(AWindow.FAlive), Window(&AWindow) {}

    // Queues ACompletion to run on the window's thread while the window is alive.
    template <class Completion> void HandBack(Completion ACompletion) const {
        Post->Post([alive = Alive, completion = std::move(ACompletion)] {
            if (alive->GetValue())
                completion();
        });
    }
};

struct TCountriesOp : TOpBase {
    using TOpBase::TOpBase;
    std::string Url;
    std::string Lang;
    bool Ok = false;
    std::vector<TCountry> List;
    std::string Err;
};

struct TRegisterOp : TOpBase {
    using TOpBase::TOpBase;
    std::string Url;
    std::string Lang;
    std::string First;
    std::string Last;
    std::string Mail;
    std::string Country;
    bool Resend = false;
    TRegResult Res;
};

struct TPollOp : TOpBase {
    using TOpBase::TOpBase;
    std::string Url;
    std::string Lang;
    std::string Token;
    TRegResult Res;
};

struct TDownloadOp : TOpBase {
    using TOpBase::TOpBase;
    std::string Url;
    std::string Target;
    IFlagRef Cancel;
    TCodeSignSettings Trusted;
    TDownloadOutcome Outcome = doInternal;
    std::string Err;
    int64_t Needed = -1;
    TTrustResult Trust;
};

struct TLaunchOp : TOpBase {
    using TOpBase::TOpBase;
    std::string Target;
    TTrustResult Trust;
    bool Ok = false;
};

// The service calls report every failure in their results; should one throw all the same, the
// worker still hands back a failure, so that the operation's guard flag is cleared.
TRegResult FailedResult() {
    TRegResult res;
    res.Status = rsNetwork;
    res.Msg = CurrentExceptionText();
    return res;
}

} // namespace

void RunCountriesCall(TForm1& Window) {
    auto op = std::make_shared<TCountriesOp>(Window);
    op->Url = Window.FApiUrl.toStdString();
    op->Lang = Window.FLang.toStdString();
    StartWorker([op] {
        try {
            op->Ok = Net().LoadCountries(op->Url, op->Lang, op->List, op->Err);
        } catch (...) {
            op->Ok = false;
            op->List.clear();
            op->Err = CurrentExceptionText();
        }
        op->HandBack([op] {
            op->Window->CountriesLoaded(op->List, op->Ok, QString::fromStdString(op->Err));
        });
    });
}

void RunRegisterCall(TForm1& Window, bool AResend) {
    auto op = std::make_shared<TRegisterOp>(Window);
    op->Url = Window.FApiUrl.toStdString();
    op->Lang = Window.FLang.toStdString();
    op->First = Window.FRegFirst.toStdString();
    op->Last = Window.FRegLast.toStdString();
    op->Mail = Window.FEmail.toStdString();
    op->Country = Window.FRegCountry.toStdString();
    op->Resend = AResend;
    StartWorker([op] {
        try {
            op->Res = Net().Register(op->Url, op->Lang, op->First, op->Last, op->Mail, op->Country);
        } catch (...) {
            op->Res = FailedResult();
        }
        op->HandBack([op] { op->Window->RegisterDone(op->Res, op->Resend); });
    });
}

void RunPollCall(TForm1& Window) {
    auto op = std::make_shared<TPollOp>(Window);
    op->Url = Window.FApiUrl.toStdString();
    op->Lang = Window.FLang.toStdString();
    op->Token = Window.FToken.toStdString();
    StartWorker([op] {
        try {
            op->Res = Net().CheckStatus(op->Url, op->Lang, op->Token);
        } catch (...) {
            op->Res = FailedResult();
        }
        op->HandBack([op] { op->Window->PollDone(op->Res); });
    });
}

void RunDownloadCall(TForm1& Window, const QString& Url, const QString& Target) {
    auto op = std::make_shared<TDownloadOp>(Window);
    op->Url = Url.toStdString();
    op->Target = Target.toStdString();
    op->Cancel = Window.FDlCancel;
    // Read on the window's thread, and carried to the worker like the call's other inputs.
    op->Trusted = CodeSignSettings();
    StartWorker([op] {
        // Stops when the user cancels, when the window closes and when it is destroyed.
        auto cancel = [op] { return op->Cancel->GetValue() || !op->Alive->GetValue(); };
        // Queued before the final completion, so DownloadDone always has the last word.
        auto progress = [op](int64_t Received, int64_t Total) {
            op->HandBack([op, Received, Total] { op->Window->DownloadProgress(Received, Total); });
        };
        if (op->Target.empty()) {
            op->Outcome = doFile;
            op->Err = "No private folder for the download";
        } else {
            try {
                auto retrying = [op](int Attempt, int Max) {
                    op->HandBack(
                        [op, Attempt, Max] { op->Window->DownloadRetrying(Attempt, Max); });
                };
                TDownloadReport report =
                    Net().Download(op->Url, op->Target, progress, cancel, retrying);
                op->Outcome = report.Outcome;
                op->Err = std::move(report.Err);
                op->Needed = report.Needed;
                // Hashing the whole file and loading the roots takes a while for a large
                // installer, so it is done here rather than on the window's thread. The window
                // says so meanwhile, and a cancel still counts until the hand-over.
                if (op->Outcome == doOk && !cancel()) {
                    op->HandBack([op] { op->Window->DownloadChecking(); });
                    op->Trust = Net().VerifyInstaller(op->Target, op->Trusted);
                }
                if (op->Outcome == doOk && cancel()) {
                    op->Outcome = doCancelled;
                    op->Err = "cancelled";
                    op->Trust = TTrustResult{};
                    QFile::remove(QString::fromStdString(op->Target));
                }
            } catch (...) {
                op->Outcome = doInternal;
                op->Err = CurrentExceptionText();
                QFile::remove(QString::fromStdString(op->Target));
            }
        }
        op->HandBack([op] {
            op->Window->DownloadDone(op->Outcome, QString::fromStdString(op->Err),
                                     QString::fromStdString(op->Target), op->Trust, op->Needed);
        });
    });
}

void RunLaunchCall(TForm1& Window, const QString& Target, const TTrustResult& Trust) {
    auto op = std::make_shared<TLaunchOp>(Window);
    op->Target = Target.toStdString();
    op->Trust = Trust;
    StartWorker([op] {
        try {
            // The file started is the file checked: nothing has replaced or changed it since.
            op->Trust = Net().RecheckInstaller(op->Target, op->Trust);
            op->Ok = op->Trust.Valid && ShellOpen(op->Target);
        } catch (...) {
            op->Ok = false;
        }
        op->HandBack([op] {
            op->Window->LaunchDone(op->Ok, QString::fromStdString(op->Target), op->Trust);
        });
    });
}

void RunOpenCall(const QString& Target) {
    StartWorker([target = Target.toStdString()] { (void)ShellOpen(target); });
}

} // namespace kelvo
