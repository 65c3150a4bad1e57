// Contrast of every text and focus-mark colour of the window against what lies behind it, as
// WCAG 2.1 AA measures it. Message texts, links and focus marks must meet the level; the brand
// colours and the grey cue text keep the design's values and are only reported.
#include "../app/window_env.h"

#include <QLineEdit>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

using namespace kelvo;
using kelvo::test::TTestWindow;

namespace {

double Channel(int c8) {
    const double c = c8 / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(const QColor& c) {
    return 0.2126 * Channel(c.red()) + 0.7152 * Channel(c.green()) + 0.0722 * Channel(c.blue());
}

// A translucent foreground (Qt's cue text is the text colour at half alpha) is measured as
// it shows: blended over its background.
double Ratio(const QColor& fore, const QColor& b) {
    const double t = fore.alphaF();
    const QColor a = QColor::fromRgbF(fore.redF() * t + b.redF() * (1 - t),
                                      fore.greenF() * t + b.greenF() * (1 - t),
                                      fore.blueF() * t + b.blueF() * (1 - t));
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(Contrast, RatioMatchesTheReferenceValues) {
    EXPECT_NEAR(Ratio(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(Ratio(QColor(0x76, 0x76, 0x76), Qt::white), 4.54, 0.01);
    EXPECT_NEAR(Ratio(Qt::white, Qt::white), 1.0, 1e-9);
}

TEST(Contrast, WindowColourPairsMeetAA) {
    TTestWindow w(false, 96);
    TForm1& f = *w.Form;
    const QColor white = Qt::white;
    auto text = [](const QWidget* x) { return x->palette().color(QPalette::WindowText); };
    auto c = [](TColor x) { return ToQColor(x); };
    const auto err = TInfoBox::ColorsOf(ikError);
    const auto ok = TInfoBox::ColorsOf(ikSuccess);
    const auto info = TInfoBox::ColorsOf(ikInfo);
    // The palest row of the brand gradient is the hardest one for its white text.
    QColor brandPale = f.BrandColorAt(0);
    for (int y = 0; y < f.height(); ++y)
        if (Luminance(f.BrandColorAt(y)) > Luminance(brandPale))
            brandPale = f.BrandColorAt(y);

    enum TNeed { Must, Report };
    struct Pair {
        const char* what;
        QColor fore, back;
        double min; // 4.5 normal text, 3 large text and focus marks
        TNeed need;
    } pairs[] = {
        {"title", text(f.FLblTitle), white, 4.5, Must},
        {"subtitle", text(f.FLblSub), white, 4.5, Must},
        {"field text", c(TRoundField::clText), white, 4.5, Must},
        {"combo entry", text(f.FCbCountry), white, 4.5, Must},
        {"privacy sentence", f.FLblPrivacy->FontColor(), white, 4.5, Must},
        {"sentence link", c(TLinkText::clLink), white, 4.5, Must},
        {"text link", text(f.FLnkOther), white, 4.5, Must},
        {"download title", text(f.FLblDlTitle), white, 4.5, Must},
        {"download status", text(f.FLblDlStatus), white, 4.5, Must},
        {"error message", c(err.Text), c(err.Back), 4.5, Must},
        {"success message", c(ok.Text), c(ok.Back), 4.5, Must},
        {"info message", c(info.Text), c(info.Back), 4.5, Must},
        {"focus ring on white", c(clFocusRing), white, 3, Must},
        {"focus ring on button", c(clFocusRing), c(TFlatButton::clFace), 3, Must},
        {"focus ring on hot button", c(clFocusRing), c(TFlatButton::clFaceHot), 3, Must},
        {"focused field frame", c(TRoundField::clFrameFocused), white, 3, Must},
        {"button caption (brand)", white, c(TFlatButton::clFace), 4.5, Report},
        {"hot button caption (brand)", white, c(TFlatButton::clFaceHot), 4.5, Report},
        {"current step number (brand)", white, c(TInfoBox::clCurrentStep), 4.5, Report},
        {"brand panel text, palest row", white, brandPale, 4.5, Report},
        {"combo placeholder (cue)", c(TRoundCombo::clPlaceholder), white, 4.5, Report},
        {"field cue text", f.FEdFirst->Edit()->palette().color(QPalette::PlaceholderText), white,
         4.5, Report},
    };
    std::printf("%-32s %-8s %-8s %6s %5s\n", "pair", "fore", "back", "ratio", "min");
    for (const Pair& p : pairs) {
        const double r = Ratio(p.fore, p.back);
        std::printf("%-32s %-8s %-8s %6.2f %5.1f%s\n", p.what, qPrintable(p.fore.name()),
                    qPrintable(p.back.name()), r, p.min,
                    p.need == Report ? (r >= p.min ? "  (kept)" : "  (kept, below)") : "");
        if (p.need == Must) {
            EXPECT_GE(r, p.min) << p.what << ": " << p.fore.name().toStdString() << " on "
                                << p.back.name().toStdString();
        }
    }
}

} // namespace
