// The flat button as a real widget on the offscreen platform: its geometry and colours checked on
// grabbed pictures, its mouse and keyboard behaviour through real events.
#include "KelvoControls.h"
#include "PictureUtil.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::testutil;

namespace {

const QColor kPanel(0x12, 0x34, 0x56); // distinct from every colour the button paints

// A plain parent with a solid background that records the keys reaching it, i.e. the keys the
// button did not consume.
class TPanel : public QWidget {
  public:
    // The filled background gives every grabbed picture a known colour wherever the button leaves
    // pixels unpainted.
    TPanel() { FillBackground(*this, kPanel); }
    // Tests clear this themselves before the checks that use it.
    std::vector<int> Keys;

  protected:
    // The key is only recorded, not passed on to QWidget.
    void keyPressEvent(QKeyEvent* e) override { Keys.push_back(e->key()); }
};

// Counts the paint events a widget receives.
class TPaintCounter : public QObject {
  public:
    int Count = 0;

  protected:
    // Returns false, so the paint still reaches the widget and only the count is kept.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            ++Count;
        }
        return false;
    }
};

// src blended over dst at alpha/255, as one translucent layer is.
QColor Blend(QColor dst, QColor src, int alpha) {
    // Rounds to the nearest value by adding 127 before dividing. For example, 255 over 0 at alpha
    // 22 gives (5610 + 127) / 255 = 22.
    auto mix = [&](int d, int s) { return (s * alpha + d * (255 - alpha) + 127) / 255; };
    return QColor(mix(dst.red(), src.red()), mix(dst.green(), src.green()),
                  mix(dst.blue(), src.blue()));
}

// The signed distance from a point to a W x H rounded box with its corner at the origin: negative
// inside, positive outside, zero on the outline. For W=220, H=40, R=12 at the centre (110, 20): qx
// = -98, qy = -8, so the result is -8 - 12 = -20, the distance to the top and bottom edges.
double RoundRectDistance(double px, double py, double W, double H, double R) {
    const double qx = std::abs(px - W / 2) - (W / 2 - R);
    const double qy = std::abs(py - H / 2) - (H / 2 - R);
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - R;
}

class FlatButton : public ::testing::Test {
  protected:
    // The panel owns the button, so FPanel's reset after each test destroys both.
    void SetUp() override {
        FPanel = std::make_unique<TPanel>();
        FPanel->resize(300, 100);
        FButton = new TFlatButton(FPanel.get());
        FButton->move(0, 0);
        FButton->OnClick = [this](QObject* sender) {
            EXPECT_EQ(sender, FButton);
            FLog.push_back("click");
        };
        // key is passed by reference, and setting it to 0 consumes it;
        // KeyConsumedByOnKeyDownDoesNotClick shows that this stops both the click and the key
        // reaching the panel.
        FButton->OnKeyDown = [this](QObject* sender, int& key, Qt::KeyboardModifiers) {
            EXPECT_EQ(sender, FButton);
            FLog.push_back("key " + std::to_string(key));
            if (key == FConsumeInHandler) {
                key = 0;
            }
        };
        // Away from the pointer, which the platform parks at the screen's origin.
        FPanel->move(200, 200);
        // The panel can take the focus, which lets tests move it off the button.
        FPanel->setFocusPolicy(Qt::StrongFocus);
        FPanel->show();
        // Waiting for exposure means pictures and events in every test act on a real, shown
        // window.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(FPanel.get()));
        FPanel->setFocus();
        // Every test starts from a button that is neither hot nor focused.
        ASSERT_FALSE(FButton->Hot());
        ASSERT_FALSE(FButton->hasFocus());
    }

    // The button as it appears on its panel.
    QImage Picture() const {
        // Grabs only the button's rectangle of the panel, so the panel's colour shows wherever the
        // button leaves pixels unpainted. RGB32 makes every pixel read opaque.
        return FPanel->grab(FButton->geometry()).toImage().convertToFormat(QImage::Format_RGB32);
    }
    // Samples two pixels past the corner radius at the face's mid height, left of any centred
    // caption. For height 46 with a shadow, that is (14, 20).
    QColor FaceMiddleLeft() const {
        const auto l = TFlatButton::FaceLayout(FButton->height(), FButton->Shadow());
        return Picture().pixelColor(l.R + 2, l.FaceHeight / 2);
    }
    void Press(Qt::MouseButton b) { QTest::mousePress(FButton, b, {}, FButton->rect().center()); }
    void Release(Qt::MouseButton b, QPoint at) { QTest::mouseRelease(FButton, b, {}, at); }
    void Enter() {
        // Sent straight to the button, since no real pointer is moved over it.
        QEnterEvent e(QPointF(5, 5), QPointF(5, 5), FButton->mapToGlobal(QPointF(5, 5)));
        QApplication::sendEvent(FButton, &e);
    }
    void Leave() {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(FButton, &e);
    }

    std::unique_ptr<TPanel> FPanel;
    TFlatButton* FButton = nullptr;
    std::vector<std::string> FLog;
    // -1 matches no key, so the OnKeyDown handler consumes nothing unless a test sets it.
    int FConsumeInHandler = -1;
};

// Each case gives the height, the shadow flag, the expected shadow strip, the face height and the
// radius. The face is always the height minus the strip: 46 gives 6 and 40. Without a shadow the
// strip is 0, and the two smallest heights both keep a strip of 4 and a radius of 6.
TEST(FlatButtonLayout, ShadowFaceAndRadiusFollowTheHeight) {
    struct Case {
        int height;
        bool shadow;
        int sh, face, radius;
    } cases[] = {
        {46, true, 6, 40, 12},  {58, true, 8, 50, 15},  {56, true, 8, 48, 14},
        {20, true, 4, 16, 6},   {14, true, 4, 10, 6},   {46, false, 0, 46, 13},
        {70, true, 10, 60, 18}, {87, true, 12, 75, 22},
    };
    for (const Case& c : cases) {
        const auto l = TFlatButton::FaceLayout(c.height, c.shadow);
        EXPECT_EQ(l.SH, c.sh) << c.height;
        EXPECT_EQ(l.FaceHeight, c.face) << c.height;
        EXPECT_EQ(l.R, c.radius) << c.height;
    }
}

TEST_F(FlatButton, StartsAsTheDesignedButton) {
    // Built on its own, outside the fixture's panel, so only the class's defaults are seen.
    TFlatButton b;
    EXPECT_EQ(b.size(), QSize(220, 46));
    EXPECT_EQ(b.focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(b.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(b.font().bold());
    EXPECT_EQ(b.font().pointSize(), 10);
    EXPECT_TRUE(b.Shadow());
    EXPECT_FALSE(b.Hot());
    EXPECT_FALSE(b.Down());
    EXPECT_TRUE(b.ButtonText().isEmpty());
}

// Disabled, the button paints only its face (no glow), so every pixel clearly inside the rounded
// face must be grey and every pixel clearly outside it must show the panel.
TEST_F(FlatButton, FaceFillsTheRoundedBoxAboveTheShadowStrip) {
    // The sizes mix the designed buttons with a short one and one narrower than it is tall.
    const QSize sizes[] = {{220, 46}, {210, 58}, {230, 56}, {120, 20}, {30, 40}};
    FButton->setEnabled(false);
    for (const QSize s : sizes) {
        SCOPED_TRACE(std::to_string(s.width()) + "x" + std::to_string(s.height()));
        FButton->resize(s);
        const auto l = TFlatButton::FaceLayout(s.height(), true);
        // The radius is clamped to half the width and half the face height, as a rounded box
        // allows.
        const double r = std::min({double(l.R), s.width() / 2.0, l.FaceHeight / 2.0});
        const QImage img = Picture();
        int bad = 0;
        for (int y = 0; y < s.height(); ++y) {
            for (int x = 0; x < s.width(); ++x) {
                // Rows at or below the face height count as far outside, so the whole shadow strip
                // must show the panel.
                const double d = y >= l.FaceHeight ? 1e9
                                                   : RoundRectDistance(x + 0.5, y + 0.5, s.width(),
                                                                       l.FaceHeight, r);
                std::optional<QColor> want;
                // Pixels whose centre lies within 0.71 of the outline, about half a pixel's
                // diagonal, may be antialiased and are not checked.
                if (d < -0.71) {
                    want = ToQColor(TFlatButton::clFaceDisabled);
                } else if (d > 0.71) {
                    want = kPanel;
                }
                if (want && !Near(img.pixelColor(x, y), *want, 0)) {
                    // Only the first wrong pixel is described; the rest are just counted.
                    if (bad++ == 0) {
                        ADD_FAILURE()
                            << "(" << x << "," << y << ") is " << Describe(img.pixelColor(x, y))
                            << ", expected " << Describe(*want);
                    }
                }
            }
        }
        EXPECT_EQ(bad, 0);
    }
}

TEST_F(FlatButton, FaceColourFollowsTheState) {
    EXPECT_TRUE(Near(FaceMiddleLeft(), ToQColor(TFlatButton::clFace), 0)) << "normal";
    Enter();
    EXPECT_TRUE(FButton->Hot());
    EXPECT_TRUE(Near(FaceMiddleLeft(), ToQColor(TFlatButton::clFaceHot), 0)) << "hot";
    Leave();
    EXPECT_TRUE(Near(FaceMiddleLeft(), ToQColor(TFlatButton::clFace), 0)) << "left again";
    Press(Qt::LeftButton);
    EXPECT_TRUE(FButton->Down());
    // A held press shows the hot colour even though no enter event was sent.
    EXPECT_TRUE(Near(FaceMiddleLeft(), ToQColor(TFlatButton::clFaceHot), 0)) << "pressed";
    Release(Qt::LeftButton, FButton->rect().center());
    FButton->setEnabled(false);
    EXPECT_TRUE(Near(FaceMiddleLeft(), ToQColor(TFlatButton::clFaceDisabled), 0)) << "disabled";
    // Disabled wins over hot: entering again leaves the face grey.
    Enter();
    EXPECT_TRUE(Near(FaceMiddleLeft(), ToQColor(TFlatButton::clFaceDisabled), 0))
        << "disabled stays grey under the mouse";
}

// The colours a person sees, written out as the design gives them: the tests above compare with
// the class's own constants and would not notice those constants drifting.
TEST_F(FlatButton, PaintsTheDesignedColours) {
    const QColor orange(0xFF, 0x98, 0x00), darker(0xDC, 0x79, 0x00), grey(0xC8, 0xC8, 0xC8);
    const auto l = TFlatButton::FaceLayout(FButton->height(), true);
    const int mid = FButton->width() / 2;
    QColor glow = kPanel; // four layers of alpha 22 overlap just below the face
    for (int i = 0; i < 4; ++i)
        glow = Blend(glow, orange, 22);
    FButton->SetButtonText(QStringLiteral("Submit"));

    EXPECT_EQ(Describe(FaceMiddleLeft()), Describe(orange)) << "normal";
    // Blending rounds a little differently from layer to layer.
    const QColor below = Picture().pixelColor(mid, l.FaceHeight + 1);
    EXPECT_TRUE(Near(below, glow, 3)) << Describe(below) << " vs " << Describe(glow);
    // Row 45 is the button's bottom row at the default height, where only the outermost glow layer
    // reaches, so it is one blend over the panel.
    const QColor edge = Picture().pixelColor(mid, 45);
    EXPECT_TRUE(Near(edge, Blend(kPanel, orange, 22), 3)) << Describe(edge);
    Enter();
    EXPECT_EQ(Describe(FaceMiddleLeft()), Describe(darker)) << "hot";
    Leave();
    Press(Qt::LeftButton);
    EXPECT_EQ(Describe(FaceMiddleLeft()), Describe(darker)) << "pressed";
    Release(Qt::LeftButton, FButton->rect().center());
    FButton->setEnabled(false);
    EXPECT_EQ(Describe(FaceMiddleLeft()), Describe(grey)) << "disabled";
    // The caption is pure white: its brightest pixel, in the thick of a bold stroke.
    const QImage img = Picture();
    int brightest = 0;
    // Face rows are scanned after the button is disabled; only a pure white pixel reaches 3 * 255.
    for (int y = 0; y < l.FaceHeight; ++y)
        for (int x = 0; x < img.width(); ++x)
            brightest = std::max(brightest, qRed(img.pixel(x, y)) + qGreen(img.pixel(x, y)) +
                                                qBlue(img.pixel(x, y)));
    EXPECT_EQ(brightest, 3 * 255) << "white caption";
}

TEST_F(FlatButton, GlowBelowTheFaceOnlyWhileEnabled) {
    const auto l = TFlatButton::FaceLayout(46, true);
    const int mid = FButton->width() / 2;
    const QColor orange = ToQColor(TFlatButton::clFace);
    QImage img = Picture();
    // The face ends at its own bottom row; below it the four layers overlap, thinning towards
    // the control's bottom edge, which the outermost layer still reaches.
    EXPECT_TRUE(Near(img.pixelColor(mid, l.FaceHeight - 1), orange, 0));
    QColor four = kPanel;
    for (int i = 0; i < 4; ++i) {
        four = Blend(four, orange, TFlatButton::GlowAlpha);
    }
    EXPECT_TRUE(Near(img.pixelColor(mid, l.FaceHeight + 1), four, 3))
        << Describe(img.pixelColor(mid, l.FaceHeight + 1)) << " vs " << Describe(four);
    EXPECT_TRUE(Near(img.pixelColor(mid, 45), Blend(kPanel, orange, TFlatButton::GlowAlpha), 3))
        << Describe(img.pixelColor(mid, 45));
    // Column 1 of row 43 lies in the shadow strip but outside the glow's inset.
    EXPECT_TRUE(Near(img.pixelColor(1, 43), kPanel, 0)) << "the glow is inset at the sides";

    FButton->setEnabled(false);
    img = Picture();
    // Disabled, every row of the strip from the face's bottom to the button's bottom shows the
    // panel.
    for (int y = l.FaceHeight; y < 46; ++y) {
        EXPECT_TRUE(Near(img.pixelColor(mid, y), kPanel, 0)) << "row " << y;
    }

    // Without the shadow the face takes the whole height and nothing is drawn below it.
    FButton->setEnabled(true);
    FButton->SetShadow(false);
    // update is called because the shadow switch by itself schedules no repaint, as
    // RepaintsOnlyWhenTheCaptionChanges checks.
    FButton->update();
    img = Picture();
    EXPECT_TRUE(Near(img.pixelColor(mid, 45), orange, 0));
}

TEST_F(FlatButton, CaptionIsCentredWhiteAndKeepsAmpersands) {
    // The bounding box of near-white pixels. A tolerance of 40 lets antialiased glyph edges count,
    // while the orange and grey faces stay out.
    auto whiteBox = [&]() {
        const QImage img = Picture();
        QRect box;
        for (int y = 0; y < img.height(); ++y) {
            for (int x = 0; x < img.width(); ++x) {
                if (Near(img.pixelColor(x, y), Qt::white, 40)) {
                    box |= QRect(x, y, 1, 1);
                }
            }
        }
        return box;
    };
    // Without a caption the box is null, which also shows that the face itself has no near-white
    // pixels.
    EXPECT_TRUE(whiteBox().isNull()) << "no caption, face only";

    FButton->SetButtonText(QStringLiteral("Submit"));
    const QRect text = whiteBox();
    ASSERT_FALSE(text.isNull());
    const auto l = TFlatButton::FaceLayout(46, true);
    // The caption is centred on the face, not on the whole height, so the y check uses half of
    // FaceHeight.
    EXPECT_NEAR(text.center().x(), FButton->width() / 2.0, 2);
    EXPECT_NEAR(text.center().y(), l.FaceHeight / 2.0, 3);

    // If & were taken as a mnemonic, A&B would draw about as wide as AB; a drawn ampersand makes
    // it more than 4 pixels wider.
    FButton->SetButtonText(QStringLiteral("A&B"));
    const int withAmpersand = whiteBox().width();
    FButton->SetButtonText(QStringLiteral("AB"));
    EXPECT_GT(withAmpersand, whiteBox().width() + 4) << "the ampersand is drawn, not a mnemonic";

    FButton->setEnabled(false);
    EXPECT_FALSE(whiteBox().isNull()) << "a disabled caption stays white";
}

TEST_F(FlatButton, EnterAndSpaceClickOnceAfterOnKeyDownAndAreConsumed) {
    struct Case {
        Qt::Key key;
        bool clicks;
    } cases[] = {
        {Qt::Key_Return, true}, {Qt::Key_Enter, true},   {Qt::Key_Space, true},
        {Qt::Key_A, false},     {Qt::Key_Escape, false}, {Qt::Key_Down, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        FLog.clear();
        FPanel->Keys.clear();
        // keyClick sends the press and the release to the button directly, whatever holds the
        // focus.
        QTest::keyClick(FButton, c.key);
        std::vector<std::string> expected{"key " + std::to_string(c.key)};
        if (c.clicks) {
            expected.push_back("click");
        }
        // The key is logged before the click, so OnKeyDown always runs first and can still stop
        // the click.
        EXPECT_EQ(FLog, expected);
        EXPECT_EQ(FPanel->Keys.empty(), c.clicks) << "a clicking key goes no further";
    }
}

TEST_F(FlatButton, KeyConsumedByOnKeyDownDoesNotClick) {
    FConsumeInHandler = Qt::Key_Return;
    QTest::keyClick(FButton, Qt::Key_Return);
    EXPECT_EQ(FLog, std::vector<std::string>{"key " + std::to_string(Qt::Key_Return)});
    EXPECT_TRUE(FPanel->Keys.empty());
}

TEST_F(FlatButton, HeldKeyClicksOnce) {
    QKeyEvent first(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    // The last argument marks the press as an auto-repeat, so only the first press may click.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
    QApplication::sendEvent(FButton, &first);
    QApplication::sendEvent(FButton, &repeat);
    QApplication::sendEvent(FButton, &repeat);
    EXPECT_EQ(std::count(FLog.begin(), FLog.end(), "click"), 1);
    EXPECT_TRUE(FPanel->Keys.empty()) << "repeats are consumed too";
}

TEST_F(FlatButton, MouseClickNeedsALeftPressAndAReleaseInside) {
    // The window is activated so that the press can take the focus.
    FPanel->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(FPanel.get()));
    FPanel->setFocus();
    QTest::mouseClick(FButton, Qt::LeftButton, {}, FButton->rect().center());
    EXPECT_EQ(FLog, std::vector<std::string>{"click"});
    EXPECT_TRUE(FButton->hasFocus()) << "a press takes the focus";

    FLog.clear();
    QTest::mouseClick(FButton, Qt::RightButton, {}, FButton->rect().center());
    EXPECT_TRUE(FLog.empty()) << "right button";

    Press(Qt::LeftButton);
    // The release lands 20 pixels right of the button, which ends the press without clicking.
    Release(Qt::LeftButton, QPoint(FButton->width() + 20, 10));
    EXPECT_TRUE(FLog.empty()) << "released outside";
    EXPECT_FALSE(FButton->Down());
}

TEST_F(FlatButton, RightPressIsNotShownAsPressedAndItsReleaseEndsAPress) {
    Press(Qt::RightButton);
    EXPECT_FALSE(FButton->Down());
    Release(Qt::RightButton, FButton->rect().center());

    Press(Qt::LeftButton);
    ASSERT_TRUE(FButton->Down());
    // A right press during a left press neither clicks nor ends the held state; only its release
    // does.
    Press(Qt::RightButton);
    EXPECT_TRUE(FButton->Down());
    Release(Qt::RightButton, FButton->rect().center());
    EXPECT_FALSE(FButton->Down());
}

TEST_F(FlatButton, DraggingOutEndsHotAndPressed) {
    Press(Qt::LeftButton);
    ASSERT_TRUE(FButton->Down());
    // Moving outside and leaving together end both hot and pressed, and the face returns to
    // normal.
    QTest::mouseMove(FButton, QPoint(FButton->width() + 30, 10));
    Leave();
    EXPECT_FALSE(FButton->Down());
    EXPECT_FALSE(FButton->Hot());
    EXPECT_TRUE(Near(FaceMiddleLeft(), ToQColor(TFlatButton::clFace), 0));
    Release(Qt::LeftButton, QPoint(FButton->width() + 30, 10));
    EXPECT_TRUE(FLog.empty());
}

TEST_F(FlatButton, DisabledButtonIgnoresMouseAndKeys) {
    FButton->setEnabled(false);
    QTest::mouseClick(FButton, Qt::LeftButton, {}, FButton->rect().center());
    QTest::keyClick(FButton, Qt::Key_Return);
    QTest::keyClick(FButton, Qt::Key_Space);
    EXPECT_TRUE(FLog.empty());
    EXPECT_FALSE(FButton->Down());

    // Disabled mid-press: the press is dropped, so enabling again does not complete it.
    FButton->setEnabled(true);
    // Disabling mid-press drops the press, so the later release after enabling again does not
    // click.
    Press(Qt::LeftButton);
    FButton->setEnabled(false);
    EXPECT_FALSE(FButton->Down());
    FButton->setEnabled(true);
    Release(Qt::LeftButton, FButton->rect().center());
    EXPECT_TRUE(FLog.empty());
}

TEST_F(FlatButton, FocusDrawsANavyRingInsideTheFace) {
    // Activated first so that setFocus on the button takes effect.
    FPanel->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(FPanel.get()));
    FPanel->setFocus();
    const auto l = TFlatButton::FaceLayout(46, true);
    const QColor face = ToQColor(TFlatButton::clFace);
    const QColor ring = ToQColor(clFocusRing);
    const int midX = FButton->width() / 2;
    const int midY = l.FaceHeight / 2;
    // Rows 3-4 and the two columns inside each side carry the ring; a pixel either side of it
    // keeps the face colour. The caption lies in the middle, away from all four probes.
    struct Probe {
        int x, y;
        bool onRing;
    } probes[] = {
        {midX, 2, false},
        {midX, 3, true},
        {midX, 4, true},
        {midX, 5, false},
        {midX, l.FaceHeight - 4, true},
        {midX, l.FaceHeight - 6, false},
        {3, midY, true},
        {4, midY, true},
        {6, midY, false},
        {FButton->width() - 4, midY, true},
        {FButton->width() - 7, midY, false},
    };
    QImage img = Picture();
    // Without the focus, all probes, ring and non-ring alike, show the plain face.
    for (const Probe& p : probes)
        EXPECT_TRUE(Near(img.pixelColor(p.x, p.y), face, 0))
            << "no ring without focus at " << p.x << "," << p.y;
    FButton->setFocus();
    ASSERT_TRUE(FButton->hasFocus());
    img = Picture();
    for (const Probe& p : probes) {
        // A tolerance of 8 allows for antialiasing at the ring's edges.
        EXPECT_TRUE(Near(img.pixelColor(p.x, p.y), p.onRing ? ring : face, 8))
            << p.x << "," << p.y << ": " << Describe(img.pixelColor(p.x, p.y));
    }
    FButton->clearFocus();
    img = Picture();
    for (const Probe& p : probes)
        EXPECT_TRUE(Near(img.pixelColor(p.x, p.y), face, 0))
            << "ring gone at " << p.x << "," << p.y;
}

TEST_F(FlatButton, RepaintsOnlyWhenTheCaptionChanges) {
    TPaintCounter counter;
    FButton->installEventFilter(&counter);
    FButton->SetButtonText(QStringLiteral("Submit"));
    // Processing events delivers the repaint that SetButtonText queued.
    QApplication::processEvents();
    ASSERT_GT(counter.Count, 0) << "a new caption repaints";
    counter.Count = 0;
    // Setting the same caption again schedules no paint.
    FButton->SetButtonText(QStringLiteral("Submit"));
    QApplication::processEvents();
    EXPECT_EQ(counter.Count, 0);
    FButton->SetShadow(false);
    QApplication::processEvents();
    EXPECT_EQ(counter.Count, 0) << "the shadow switch waits for the next repaint";
    FButton->removeEventFilter(&counter);
}

TEST_F(FlatButton, ParentlessButtonPaintsOnWhite) {
    TFlatButton b;
    b.setEnabled(false);
    // Grabbed without being shown or having a parent, so the white comes from the button itself.
    // Row 44 lies in the shadow strip, below the 40-pixel face.
    const QImage img = b.grab().toImage();
    EXPECT_TRUE(Near(img.pixelColor(0, 0), Qt::white, 0));
    EXPECT_TRUE(Near(img.pixelColor(110, 44), Qt::white, 0));
}

TEST_F(FlatButton, ReadsAsAPushButtonToAssistiveTechnology) {
    FButton->SetButtonText(QStringLiteral("Resend email"));
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(FButton);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::Button);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Resend email"));
    QAccessibleActionInterface* action = iface->actionInterface();
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(action->actionNames().contains(QAccessibleActionInterface::pressAction()));
    // The press action clicks exactly as a mouse click does, through OnClick.
    action->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(FLog, std::vector<std::string>{"click"});
    FButton->setEnabled(false);
    // Disabled, the same action leaves the log at its single click.
    action->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(FLog.size(), 1u) << "a disabled button cannot be pressed this way either";
}

} // namespace
