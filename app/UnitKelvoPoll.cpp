// Waiting for the e-mail confirmation: the status poll, its triggers, and the two ways a pending
// registration ends here.
#include "UnitKelvo.h"

#include "KelvoOps.h"
#include "KelvoSystem.h"

namespace kelvo {

void TForm1::PollNow() {
    if (FPolling || FBusy || FState != gsWaiting || FToken.isEmpty())
        return;
    FPolling = true;
    RunPollCall(*this);
}

void TForm1::PollDone(const TRegResult& Res) {
    FPolling = false;
    // The user has left the waiting panel or a download has begun: the answer is stale.
    if (FState != gsWaiting)
        return;
    if (Res.Status == rsConfirmed) {
        RaiseWindow();
        RegistrationComplete();
    } else if (Res.Status == rsError && (Res.CodeKind == rcToken || Res.CodeKind == rcNoPending)) {
        ClearPending();
        SetState(gsRegister);
        const QString body =
            Res.Msg.empty() ? LangText(txExpiredBody) : QString::fromStdString(Res.Msg);
        ShowRegMessage(ikInfo, LangText(txExpiredTitle), body);
    }
    // Anything else keeps waiting silently; the next tick or activation asks again.
}

void TForm1::TimerTick() {
    PollNow();
}

void TForm1::AppActivate() {
    if (FState == gsWaiting)
        PollNow();
}

void TForm1::RaiseWindow() {
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
}

void TForm1::ClearPending() {
    DeletePending();
    FToken.clear();
    FPolling = false;
}

void TForm1::RegistrationComplete() {
    ClearPending();
    StartDownload();
}

} // namespace kelvo
