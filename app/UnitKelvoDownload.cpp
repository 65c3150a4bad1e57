// Downloading the installer with progress and cancel, checking it, starting it, and the manual
// state that every failure on the way leads to.
#include "UnitKelvo.h"

#include "KelvoFile.h"
#include "KelvoFormat.h"
#include "KelvoOps.h"
#include "KelvoSystem.h"

#include <QDir>
#include <QFile>

#include <cstdint>
#include <string>

namespace kelvo {

namespace {

// The check of where the downloaded file is before it is started: it is still the file this
// download wrote, at the place the download went to inside the user's private folder, and
// nothing has been put in its place since. Whether its publisher is trusted is checked right
// after, with a message of its own.
bool InstallerMayRun(const QString& Target) {
    const std::string target = Target.toStdString();
    if (target.empty() || target != InstallerPath())
        return false;
    return IsOwnRegularFile(target);
}

} // namespace

void TForm1::StartDownload() {
    if (FDownloading || FLaunching)
        return;
    FDownloading = true;
    // A fresh flag, so that the cancel of an earlier download never applies to this one.
    FDlCancel = NewFlag(false);
    const QString url = QString::fromStdString(InstallerUrl());
    const QString target = QString::fromStdString(InstallerPath());
    FLblDlTitle->setText(LangText(txDownloadingTitle));
    FLblDlStatus->setText(LangText(txPleaseWait));
    FProgress->setValue(0);
    FLnkCancelDl->setVisible(true);
    SetState(gsDownload);
    RunDownloadCall(*this, url, target);
}

void TForm1::DownloadProgress(int64_t Received, int64_t Total) {
    // Without a known total the bar stays where it is.
    if (Total > 0)
        FProgress->setValue(qBound(0, PerMille(Received, Total), 1000));
    FLblDlStatus->setText(ProgressText(Received, Total));
}

void TForm1::DownloadChecking() {
    if (FState != gsDownload || FDlCancel->GetValue())
        return;
    FProgress->setValue(1000);
    FLblDlStatus->setText(LangText(txChecking));
}

void TForm1::DownloadRetrying(int Attempt, int Max) {
    if (FState != gsDownload || FDlCancel->GetValue())
        return;
    FLblDlStatus->setText(LangText(txRetrying).arg(Attempt).arg(Max));
}

void TForm1::CancelDownloadClick() {
    // Once the installer has been handed over there is nothing left to cancel.
    if (FLaunching)
        return;
    FDlCancel->SetValue(true);
    FLblDlStatus->setText(LangText(txCancelling));
}

void TForm1::DownloadDone(TDownloadOutcome Outcome, const QString& Err, const QString& Target,
                          const TTrustResult& Trust, int64_t Needed) {
    FDownloading = false;
    bool ok = Outcome == doOk;
    // A cancel that came after the worker's last look still holds: nothing was handed over yet.
    const bool cancelled = Outcome == doCancelled || (ok && FDlCancel->GetValue());
    if (ok && cancelled) {
        if (Target.toStdString() == InstallerPath())
            QFile::remove(Target);
        ok = false;
    }
    if (ok && !(IsValidInstaller(Target.toStdString()) && InstallerMayRun(Target))) {
        // Only what this download put in the private folder is ours to delete.
        if (Target.toStdString() == InstallerPath())
            QFile::remove(Target);
        FBoxManual->SetContent(ikError, LangText(txIncompleteTitle), LangText(txIncompleteBody),
                               QString());
        ok = false;
    } else if (ok && !Trust.Valid) {
        // Anyone's program could be in it: it is neither started nor kept. It is the file in the
        // private folder, as the check above has shown.
        QFile::remove(Target);
        ShowNotTrusted(Trust);
        ok = false;
    } else if (!ok) {
        if (cancelled)
            FBoxManual->SetContent(ikError, LangText(txCancelledTitle), LangText(txCancelledBody),
                                   QString());
        else if (Outcome == doNoSpace)
            FBoxManual->SetContent(ikError, LangText(txNoSpaceTitle),
                                   (Needed > 0
                                        ? LangText(txNoSpaceNeeded).arg(Gigabytes(Needed, FGerman))
                                        : LangText(txNoSpace)) +
                                       QStringLiteral(" ") + LangText(txNoSpaceHint),
                                   QString());
        else
            FBoxManual->SetContent(ikError, LangText(txDownloadFailedTitle),
                                   LangText(txDownloadFailedBody) + QStringLiteral(" (") + Err +
                                       QStringLiteral(")"),
                                   QString());
    }

    if (ok) {
        FProgress->setValue(1000);
        FLblDlTitle->setText(LangText(txStartingTitle));
        FLblDlStatus->setText(LangText(txStartingBody));
        FLnkCancelDl->setVisible(false);
        // The shell may take a while to say whether the installer started; the window keeps
        // painting and answering meanwhile.
        FLaunching = true;
        RunLaunchCall(*this, Target, Trust);
        return;
    }
    SetState(gsManual);
}

void TForm1::ShowNotTrusted(const TTrustResult& Trust) {
    const QString reason =
        Trust.Reason.empty() ? QStringLiteral("not checked") : QString::fromStdString(Trust.Reason);
    FBoxManual->SetContent(ikError, LangText(txNotTrustedTitle),
                           LangText(txNotTrustedBody) + QStringLiteral(" (") + reason +
                               QStringLiteral(")"),
                           QString());
}

void TForm1::LaunchDone(bool Ok, const QString& Target, const TTrustResult& Trust) {
    FLaunching = false;
    if (Ok) {
        close();
        return;
    }
    if (!Trust.Valid) {
        // Changed or replaced since its check: not started, and not kept if it is ours.
        if (Target.toStdString() == InstallerPath())
            QFile::remove(Target);
        ShowNotTrusted(Trust);
        SetState(gsManual);
        return;
    }
    FBoxManual->SetContent(ikError, LangText(txLaunchFailedTitle),
                           LangText(txFileLocatedHere).arg(QDir::toNativeSeparators(Target)),
                           QString());
    SetState(gsManual);
}

void TForm1::ManualContinueClick() {
    ClearPending();
    StartDownload();
}

} // namespace kelvo
