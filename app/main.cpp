// Bravuno: the application object, the one window, the message loop.
#include "KelvoLogo.h"
#include "KelvoWarmUp.h"
#include "KelvoWorkers.h"
#include "UnitKelvo.h"

#include <QApplication>

#include <future>
#include <vector>

int main(int argc, char** argv) {
    // Qt's own high-DPI scaling stays off: the window scales every design pixel itself from the
    // screen's logical DPI.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    // The font configuration and the transfer library's global set-up load on a thread while the
    // application object connects to the display (after the last change to the environment,
    // which that thread reads).
    kelvo::StartWarmUp();
    QApplication app(argc, argv);
    // The application's title; no display name, which Qt would append to the window caption.
    QApplication::setApplicationName(QStringLiteral("Orvanta Bravuno"));
    // The desktop matches the window to its menu entry by this name; the icon is the entry's.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.orvanta.Bravuno"));
    // The icon's pictures decode on a worker while the window is built; only showing needs them.
    // (Should no thread start, the decoding runs at get().)
    std::future<std::vector<QImage>> iconImages =
        std::async(std::launch::async | std::launch::deferred, kelvo::LoadAppIconImages);
    kelvo::InstallFontSubstitutes();

    int result = 0;
    {
        kelvo::TForm1 form;
        QApplication::setWindowIcon(kelvo::AppIconFrom(iconImages.get()));
        form.show();
        result = app.exec();
    }
    // The window is gone and has told its workers to stop; none may see the libraries torn
    // down under it.
    return kelvo::FinishProcess(result);
}
