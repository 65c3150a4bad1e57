#include "KelvoLogo.h"

#include <QFile>

// The resource lives in a static library: initialising it by name keeps the linker from dropping
// its data. Q_INIT_RESOURCE must be used outside any namespace.
static int InitLogoResourceOnce() {
    Q_INIT_RESOURCE(KelvoLogo);
    return 0;
}

static void InitLogoResource() {
    static const int done = InitLogoResourceOnce();
    (void)done;
}

namespace kelvo {

QImage LoadLogo() {
    InitLogoResource();
    QFile file(QStringLiteral(":/kelvo/KelvoLogo.png"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QImage image;
    image.loadFromData(file.readAll(), "PNG");
    return image;
}

} // namespace kelvo
