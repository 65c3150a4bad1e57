// Downloading the installer with progress and cancel, checking it, starting it, and the manual
// state that every failure on the way leads to.
#include "UnitKelvo.h"

#include "KelvoFile.h"
#include "KelvoOps.h"
#include "KelvoSystem.h"

#include <QDir>
#include <QFile>
#include <QLocale>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace kelvo {

namespace {

constexpr double kMegabyte = 1048576.0;

// One decimal with the decimal separator of the user's locale and no grouping, as "%.1f" would.
QString Megabytes(int64_t Bytes) {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(static_cast<double>(Bytes) / kMegabyte, 'f', 1);
}

// Received * 1000 / Total, truncated toward zero, without overflowing for any byte count, and
// held to the 32-bit range.
int PerMille(int64_t Received, int64_t Total) {
    int64_t value;
    if (Received >= 0 && Received <= std::numeric_limits<int64_t>::max() / 1000)
        value = Received * 1000 / Total;
    else
        value = static_cast<int64_t>(static_cast<long double>(Received) * 1000.0L /
                                     static_cast<long double>(Total));
    if (value > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// Gigabytes with one decimal in the message's language, for the free-space message; a small
// file never needs "0.0 GB".
QString Gigabytes(int64_t Bytes, bool German) {
    QLocale locale(German ? QLocale::German : QLocale::English);
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    const double gigabytes = static_cast<double>(Bytes) / (kMegabyte * 1024.0);
    return locale.toString(std::max(gigabytes, 0.1), 'f', 1);
}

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
    FLblDlTitle->setText(LangText(QStringLiteral("Vollversion wird heruntergeladen"),
                                  QStringLiteral("Downloading the full version")));
    FLblDlStatus->setText(LangText(QStringLiteral("Bitte einen Moment Geduld ..."),
                                   QStringLiteral("Please wait a moment ...")));
    FProgress->setValue(0);
    FLnkCancelDl->setVisible(true);
    SetState(gsDownload);
    RunDownloadCall(*this, url, target);
}

void TForm1::DownloadProgress(int64_t Received, int64_t Total) {
    if (Total <= 0) {
        FLblDlStatus->setText(Megabytes(Received) + QStringLiteral(" MB"));
        return;
    }
    const int p = PerMille(Received, Total);
    FProgress->setValue(qBound(0, p, 1000));
    FLblDlStatus->setText(Megabytes(Received) + QStringLiteral(" / ") + Megabytes(Total) +
                          QStringLiteral(" MB (") + QString::number(p / 10) +
                          QStringLiteral(" %)"));
}

void TForm1::DownloadChecking() {
    if (FState != gsDownload || FDlCancel->GetValue())
        return;
    FProgress->setValue(1000);
    FLblDlStatus->setText(LangText(QStringLiteral("Installationsdatei wird geprüft ..."),
                                   QStringLiteral("Checking the installer ...")));
}

void TForm1::DownloadRetrying(int Attempt, int Max) {
    if (FState != gsDownload || FDlCancel->GetValue())
        return;
    FLblDlStatus->setText(
        LangText(QStringLiteral("Verbindung unterbrochen, neuer Versuch (%1 von %2) ..."),
                 QStringLiteral("Connection lost, retrying (%1 of %2) ..."))
            .arg(Attempt)
            .arg(Max));
}

void TForm1::CancelDownloadClick() {
    // Once the installer has been handed over there is nothing left to cancel.
    if (FLaunching)
        return;
    FDlCancel->SetValue(true);
    FLblDlStatus->setText(
        LangText(QStringLiteral("Wird abgebrochen ..."), QStringLiteral("Cancelling ...")));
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
        FBoxManual->SetContent(
            ikError,
            LangText(QStringLiteral("Download unvollständig"),
                     QStringLiteral("Download incomplete")),
            LangText(QStringLiteral("Die heruntergeladene Datei ist keine gültige "
                                    "Installationsdatei. Bitte versuchen Sie es erneut."),
                     QStringLiteral("The downloaded file is not a valid installer. Please try "
                                    "again.")),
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
            FBoxManual->SetContent(
                ikError,
                LangText(QStringLiteral("Download abgebrochen"),
                         QStringLiteral("Download cancelled")),
                LangText(QStringLiteral("Sie haben den Download abgebrochen. Mit „Weiter“ starten "
                                        "Sie ihn neu."),
                         QStringLiteral("You cancelled the download. Press Continue to start it "
                                        "again.")),
                QString());
        else if (Outcome == doNoSpace)
            FBoxManual->SetContent(
                ikError,
                LangText(QStringLiteral("Zu wenig Speicherplatz"),
                         QStringLiteral("Not enough disk space")),
                (Needed > 0
                     ? LangText(QStringLiteral("Nicht genügend freier Speicherplatz: ") +
                                    Gigabytes(Needed, true) + QStringLiteral(" GB benötigt."),
                                QStringLiteral("Not enough free disk space: ") +
                                    Gigabytes(Needed, false) + QStringLiteral(" GB needed."))
                     : LangText(QStringLiteral("Nicht genügend freier Speicherplatz."),
                                QStringLiteral("Not enough free disk space."))) +
                    QStringLiteral(" ") +
                    LangText(QStringLiteral("Bitte schaffen Sie Platz und versuchen Sie es mit "
                                            "„Weiter“ erneut."),
                             QStringLiteral("Please free some space and press Continue to try "
                                            "again.")),
                QString());
        else
            FBoxManual->SetContent(
                ikError,
                LangText(QStringLiteral("Download fehlgeschlagen"),
                         QStringLiteral("Download failed")),
                LangText(QStringLiteral("Die Vollversion konnte nicht heruntergeladen werden. "
                                        "Bitte prüfen Sie Ihre Internetverbindung und versuchen "
                                        "Sie es mit „Weiter“ erneut."),
                         QStringLiteral("The full version could not be downloaded. Please check "
                                        "your internet connection and press Continue to try "
                                        "again.")) +
                    QStringLiteral(" (") + Err + QStringLiteral(")"),
                QString());
    }

    if (ok) {
        FProgress->setValue(1000);
        FLblDlTitle->setText(LangText(QStringLiteral("Installation wird gestartet"),
                                      QStringLiteral("Starting installation")));
        FLblDlStatus->setText(
            LangText(QStringLiteral("Der Installationsassistent wird gestartet. Dieses Fenster "
                                    "schließt sich gleich."),
                     QStringLiteral("The setup wizard is starting. This window closes in a "
                                    "moment.")));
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
    FBoxManual->SetContent(
        ikError,
        LangText(QStringLiteral("Installationsdatei nicht vertrauenswürdig"),
                 QStringLiteral("Installer not trusted")),
        LangText(QStringLiteral("Die Signatur der heruntergeladenen Datei konnte nicht "
                                "bestätigt werden, daher wurde die Datei entfernt. Mit "
                                "„Weiter“ laden Sie sie erneut herunter."),
                 QStringLiteral("The signature of the downloaded file could not be confirmed, "
                                "so the file was removed. Press Continue to download it "
                                "again.")) +
            QStringLiteral(" (") + reason + QStringLiteral(")"),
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
    FBoxManual->SetContent(ikError,
                           LangText(QStringLiteral("Installation konnte nicht gestartet werden"),
                                    QStringLiteral("Installation could not be started")),
                           LangText(QStringLiteral("Die Datei liegt hier: "),
                                    QStringLiteral("The file is located here: ")) +
                               QDir::toNativeSeparators(Target),
                           QString());
    SetState(gsManual);
}

void TForm1::ManualContinueClick() {
    ClearPending();
    StartDownload();
}

} // namespace kelvo
