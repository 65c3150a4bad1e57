// Renders the window in each of its states into PNG files, for looking at the layout in both
// languages and at any pixel density. Run through scripts/screenshots.sh, which chooses the
// language (LANG) and the screen's DPI (the offscreen platform's configuration).
//
//   window_shots OUTPUT_DIR SUFFIX
//
// Writes OUTPUT_DIR/<state>_<SUFFIX>.png. The flow's data are set directly on the window, as the
// flow would have set them, so the pictures do not depend on a server.
#include "KelvoSettings.h"
#include "KelvoWorkers.h"
#include "TestServer.h"
#include "UnitKelvo.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <chrono>
#include <functional>
#include <string>

using namespace kelvo;

namespace {

struct TShot {
    const char* Name;
    std::function<void(TForm1&)> Prepare;
};

void FillForm(TForm1& f) {
    f.FEdFirst->SetText(QStringLiteral("Anna"));
    f.FEdLast->SetText(QStringLiteral("Schmidt"));
    f.FEdEmail->SetText(QStringLiteral("anna.schmidt@example"));
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR SUFFIX\n", argv[0]);
        return 2;
    }
    const QString outDir = QString::fromLocal8Bit(argv[1]);
    const QString suffix = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(outDir);
    InstallFontSubstitutes();

    // Every window asks for the country list when it appears. The call waits on a port that
    // never answers: an answer (or a quick failure, such as an unknown host) arriving before the
    // picture would put its message into some pictures and not others.
    const TLoopbackPort silent(true);
    TKelvoSettings settings = KelvoSettings();
    settings.ApiUrl = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/api";
    SetKelvoSettings(settings);

    const std::vector<TShot> shots = {
        {"register", [](TForm1& f) { f.SetState(gsRegister); }},
        {"register-error",
         [](TForm1& f) {
             FillForm(f);
             f.SetState(gsRegister);
             f.ShowRegMessage(ikError,
                              f.LangText(QStringLiteral("Bitte prüfen Sie Ihre Eingaben"),
                                         QStringLiteral("Please check your input")),
                              f.LangText(QStringLiteral("Bitte geben Sie eine gültige "
                                                        "E-Mail-Adresse ein."),
                                         QStringLiteral("Please enter a valid email address.")));
         }},
        {"register-long-message",
         [](TForm1& f) {
             FillForm(f);
             f.SetState(gsRegister);
             f.ShowRegMessage(
                 ikError,
                 f.LangText(QStringLiteral("Länderliste konnte nicht geladen werden"),
                            QStringLiteral("The country list could not be loaded")),
                 f.LangText(QStringLiteral("Bitte prüfen Sie Ihre Internetverbindung. Beim Öffnen "
                                           "der Länderauswahl wird es erneut versucht."),
                            QStringLiteral("Please check your internet connection. Opening the "
                                           "country selection tries again.")) +
                     QStringLiteral("\r\nCould not resolve host: www.orvanta.com"));
         }},
        {"waiting",
         [](TForm1& f) {
             f.FEmail = QStringLiteral("anna.schmidt@example.com");
             f.FHaveRegData = true;
             f.SetState(gsWaiting);
         }},
        {"waiting-resumed",
         [](TForm1& f) {
             f.FEmail = QStringLiteral("anna.schmidt@example.com");
             f.FHaveRegData = false;
             f.SetState(gsWaiting);
         }},
        {"download-40",
         [](TForm1& f) {
             f.FLblDlTitle->setText(f.LangText(QStringLiteral("Vollversion wird heruntergeladen"),
                                               QStringLiteral("Downloading the full version")));
             f.FLblDlStatus->setText(f.FGerman ? QStringLiteral("4,0 / 10,0 MB (40 %)")
                                               : QStringLiteral("4.0 / 10.0 MB (40 %)"));
             f.FProgress->setValue(400);
             f.FLnkCancelDl->setVisible(true);
             f.SetState(gsDownload);
         }},
        {"manual",
         [](TForm1& f) {
             f.FBoxManual->SetContent(
                 ikError,
                 f.LangText(QStringLiteral("Download fehlgeschlagen"),
                            QStringLiteral("Download failed")),
                 f.LangText(QStringLiteral("Der Download konnte nicht abgeschlossen werden. Bitte "
                                           "prüfen Sie Ihre Internetverbindung und versuchen Sie "
                                           "es erneut. (HTTP 404)"),
                            QStringLiteral("The download could not be completed. Please check "
                                           "your internet connection and try again. (HTTP 404)")),
                 QString());
             f.SetState(gsManual);
         }},
    };

    for (const TShot& shot : shots) {
        // A fresh window per state, as the flow would reach it from a fresh start.
        TForm1 form;
        form.show();
        shot.Prepare(form);
        QApplication::processEvents();
        const QString file = outDir + QLatin1Char('/') + QLatin1String(shot.Name) +
                             QLatin1Char('_') + suffix + QStringLiteral(".png");
        if (!form.grab().save(file, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
        std::printf("%s (%dx%d at %d dpi)\n", qPrintable(file), form.width(), form.height(),
                    ScalePpi());
    }
    // The country calls still wait on the silent port: end without waiting for them.
    std::fflush(nullptr);
    return FinishProcess(0, std::chrono::milliseconds(0));
}
