// Draws the Orvanta word mark that the window shows on its brand panel, and writes it as a
// 200 x 66 RGBA PNG. The letters are built from strokes (no font), so the picture is the same on
// every machine that builds it. The application icon is the word mark's ring on a blue tile, as
// a square PNG of any size or as SVG.
//
// Usage: kelvo_make_logo OUTPUT.png
//        kelvo_make_logo --icon SIZE OUTPUT.png
//        kelvo_make_logo --icon-svg OUTPUT.svg
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QTransform>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Letter geometry in design units: baseline at y 0, x-height 24, cap height 36, stroke 6.
constexpr double XH = 24.0;
constexpr double CapH = 36.0;
constexpr double Stroke = 6.0;
constexpr double Gap = 5.0; // space between the outer edges of neighbouring letters

// The capital O's centre line: a ring a little taller than wide.
constexpr double RingRx = CapH / 2 - Stroke / 2 - 1;
constexpr double RingRy = CapH / 2 - Stroke / 2;

const QColor Orange(0xFF, 0x98, 0x00);
const QColor LinkBlue(0x07, 0x5A, 0xA5);

// The icon in units of a 256 square: a rounded tile with a margin, the ring centred on it,
// scaled so that its outer height is IconRingH.
constexpr double IconBox = 256.0;
constexpr double IconInset = 16.0;
constexpr double IconCorner = 48.0;
constexpr double IconRingH = 144.0;
constexpr double IconScale = IconRingH / (2 * RingRy + Stroke);

QPainterPath Ring(double cx, double cy, double rx, double ry) {
    QPainterPath p;
    p.addEllipse(QPointF(cx, cy), rx, ry);
    return p;
}

// The single-storey "a": a round bowl closed by a stem on its right.
QPainterPath LetterA(double x) {
    const double r = XH / 2 - Stroke / 2;
    QPainterPath p = Ring(x + r, -XH / 2, r, r);
    p.moveTo(x + 2 * r, -XH + Stroke / 2);
    p.lineTo(x + 2 * r, 0);
    return p;
}

QPainterPath LetterR(double x) {
    QPainterPath p;
    p.moveTo(x, -XH + Stroke / 2);
    p.lineTo(x, 0);
    p.moveTo(x, -XH * 0.45);
    p.cubicTo(x + 1.5, -XH + Stroke / 2, x + 7, -XH + Stroke / 2, x + 12, -XH + Stroke / 2);
    return p;
}

QPainterPath LetterV(double x) {
    QPainterPath p;
    p.moveTo(x, -XH + Stroke / 2);
    p.lineTo(x + 9, 0);
    p.lineTo(x + 18, -XH + Stroke / 2);
    return p;
}

QPainterPath LetterN(double x) {
    const double w = 17.0;
    QPainterPath p;
    p.moveTo(x, -XH + Stroke / 2);
    p.lineTo(x, 0);
    p.moveTo(x, -XH * 0.5);
    p.cubicTo(x, -XH + Stroke / 2, x + w, -XH + Stroke / 2 - 1, x + w, -XH * 0.5);
    p.lineTo(x + w, 0);
    return p;
}

QPainterPath LetterT(double x) {
    QPainterPath p;
    p.moveTo(x + 4, -CapH + 6);
    p.lineTo(x + 4, -6);
    p.quadTo(x + 4, -Stroke / 2, x + 11, -Stroke / 2);
    p.moveTo(x - 1, -XH + Stroke / 2);
    p.lineTo(x + 11, -XH + Stroke / 2);
    return p;
}

// Outline of a stroked centre line, with round ends.
QPainterPath Outline(const QPainterPath& centre) {
    QPainterPathStroker s;
    s.setWidth(Stroke);
    s.setCapStyle(Qt::RoundCap);
    s.setJoinStyle(Qt::RoundJoin);
    return s.createStroke(centre).simplified();
}

bool SaveIconPng(int Size, const char* FileName) {
    QImage img(Size, Size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(Size / IconBox, Size / IconBox);
        p.setPen(Qt::NoPen);
        p.setBrush(LinkBlue);
        p.drawRoundedRect(
            QRectF(IconInset, IconInset, IconBox - 2 * IconInset, IconBox - 2 * IconInset),
            IconCorner, IconCorner);
        p.translate(IconBox / 2, IconBox / 2);
        p.scale(IconScale, IconScale);
        p.setBrush(Orange);
        p.drawPath(Outline(Ring(0, 0, RingRx, RingRy)));
    }
    return img.save(QString::fromLocal8Bit(FileName), "PNG");
}

// The same picture as SaveIconPng, as plain SVG 1.1 that any icon theme renderer reads.
bool SaveIconSvg(const char* FileName) {
    const double side = IconBox - 2 * IconInset;
    char svg[1024];
    std::snprintf(svg, sizeof(svg),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%g\" "
                  "height=\"%g\" viewBox=\"0 0 %g %g\">\n"
                  "  <rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" rx=\"%g\" "
                  "fill=\"%s\"/>\n"
                  "  <ellipse cx=\"%g\" cy=\"%g\" rx=\"%g\" ry=\"%g\" fill=\"none\" "
                  "stroke=\"%s\" stroke-width=\"%g\"/>\n"
                  "</svg>\n",
                  IconBox, IconBox, IconBox, IconBox, IconInset, IconInset, side, side, IconCorner,
                  LinkBlue.name().toLatin1().constData(), IconBox / 2, IconBox / 2,
                  RingRx * IconScale, RingRy * IconScale, Orange.name().toLatin1().constData(),
                  Stroke * IconScale);
    std::FILE* f = std::fopen(FileName, "wb");
    if (!f)
        return false;
    const bool written = std::fputs(svg, f) >= 0;
    return std::fclose(f) == 0 && written;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc == 4 && mode == "--icon") {
        const int size = std::atoi(argv[2]);
        if (size < 16 || size > 1024) {
            std::fprintf(stderr, "icon size must be 16 to 1024\n");
            return 2;
        }
        if (!SaveIconPng(size, argv[3])) {
            std::fprintf(stderr, "cannot write %s\n", argv[3]);
            return 1;
        }
        return 0;
    }
    if (argc == 3 && mode == "--icon-svg") {
        if (!SaveIconSvg(argv[2])) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (argc != 2 || mode.rfind("--", 0) == 0) {
        std::fprintf(stderr,
                     "usage: %s OUTPUT.png | --icon SIZE OUTPUT.png | --icon-svg OUTPUT.svg\n",
                     argv[0]);
        return 2;
    }

    // The capital O is an orange ring; the lower-case rest is set in the window's link blue.
    const QPainterPath o = Outline(Ring(0, -CapH / 2, RingRx, RingRy));
    QPainterPath rest;
    double x = o.boundingRect().right() + Gap + Stroke / 2;
    const auto add = [&](const QPainterPath& centre) {
        const QPainterPath out = Outline(centre);
        rest.addPath(out);
        x = out.boundingRect().right() + Gap + Stroke / 2;
    };
    add(LetterR(x));
    x -= 2; // the r's open shoulder leaves room of its own
    add(LetterV(x - Stroke / 2));
    add(LetterA(x - Stroke / 2));
    add(LetterN(x));
    add(LetterT(x - 1));
    add(LetterA(x - Stroke / 2));

    // Fit the word into 200 x 66 with even margins, keeping its proportions.
    const QSize size(200, 66);
    const double margin = 8.0;
    QRectF bounds = o.boundingRect().united(rest.boundingRect());
    const double k = std::min((size.width() - 2 * margin) / bounds.width(),
                              (size.height() - 2 * margin) / bounds.height());
    QTransform t;
    t.translate(size.width() / 2.0, size.height() / 2.0);
    t.scale(k, k);
    t.translate(-bounds.center().x(), -bounds.center().y());

    QImage img(size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Orange);
        p.drawPath(t.map(o));
        p.setBrush(LinkBlue);
        p.drawPath(t.map(rest));
    }
    if (!img.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
