#include "KelvoLogo.h"

#include <QFile>
#include <QPixmap>

#include <utility>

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

std::vector<QImage> LoadAppIconImages() {
    InitLogoResource();
    std::vector<QImage> images;
    for (const int size : {48, 128, 256}) {
        QFile file(QStringLiteral(":/kelvo/icon-%1.png").arg(size));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QImage image;
        if (image.loadFromData(file.readAll(), "PNG") && image.size() == QSize(size, size))
            images.push_back(std::move(image));
    }
    return images;
}

QIcon AppIconFrom(const std::vector<QImage>& Images) {
    QIcon icon;
    for (const QImage& image : Images)
        icon.addPixmap(QPixmap::fromImage(image));
    return icon;
}

} // namespace kelvo
