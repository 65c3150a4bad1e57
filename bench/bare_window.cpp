// The yardsticks of the start-up benchmark: a bare Qt window of the client's size, shown by the
// same Qt with the same settings and stamped by the same first-frame probe; with --label it also
// shows one line of text, which costs what any window with text pays for the fonts.
#include "KelvoProbe.h"

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv) {
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication app(argc, argv);
    QWidget window;
    window.setFixedSize(872, 632);
    if (argc > 1 && std::strcmp(argv[1], "--label") == 0) {
        auto* label = new QLabel(QStringLiteral("Nomvariq \u2013 Registration"), &window);
        label->setGeometry(402, 32, 428, 34);
    }
    kelvo::TFirstFrameProbe::Watch(&window,
                                   !qEnvironmentVariableIsEmpty("BRAVUNO_PROBE_FIRST_FRAME"));
    window.show();
    return app.exec();
}
