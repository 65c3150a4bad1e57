// Bravuno: the application object, the one window, the message loop.
#include "KelvoHttp.h"
#include "KelvoWarmUp.h"
#include "KelvoWorkers.h"
#include "UnitKelvo.h"

#include <QApplication>

int main(int argc, char** argv) {
    // The font configuration loads while the application object connects to the display.
    kelvo::StartFontWarmUp();
    // Qt's own high-DPI scaling stays off: the window scales every design pixel itself from the
    // screen's logical DPI.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication app(argc, argv);
    // The application's title; no display name, which Qt would append to the window caption.
    QApplication::setApplicationName(QStringLiteral("Orvanta Bravuno"));
    kelvo::InstallFontSubstitutes();
    // The transfer library's global set-up is not thread-safe: do it here, before any worker.
    kelvo::HttpGlobalInit();

    int result = 0;
    {
        kelvo::TForm1 form;
        form.show();
        result = app.exec();
    }
    // The window is gone and has told its workers to stop; none may see the libraries torn
    // down under it.
    return kelvo::FinishProcess(result);
}
