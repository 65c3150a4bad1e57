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

QIcon LoadAppIcon() {
    InitLogoResource();
    QIcon icon;
    for (const int size : {48, 128, 256}) {
        const QString name = QStringLiteral(":/kelvo/icon-%1.png").arg(size);
        if (QFile::exists(name))
            icon.addFile(name, QSize(size, size));
    }
    return icon;
}

} // namespace kelvo
