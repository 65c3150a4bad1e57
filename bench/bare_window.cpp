// The yardstick of the start-up benchmark: a bare Qt window of the client's size, shown by the
// same Qt with the same settings, stamped by the same first-frame probe.
#include "KelvoProbe.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication app(argc, argv);
    QWidget window;
    window.setFixedSize(872, 632);
    kelvo::TFirstFrameProbe::Watch(&window);
    window.show();
    return app.exec();
}
