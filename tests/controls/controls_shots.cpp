// Renders the custom controls in each of their states into PNG files, for a person to look at.
// Run through scripts/shots-controls.sh.
//
//   controls_shots OUTPUT_DIR [button|infobox|field|combo|linktext ...]
//
// Writes OUTPUT_DIR/<control>-<case>-<scale>.png at 100 and 150 per cent, and for the button and
// the info box a contact sheet of each scale. Every control when none is named. The stand-in
// fonts are installed, so the pictures show the designed faces.
#include "KelvoControls.h"
#include "KelvoFields.h"
#include "KelvoGfx.h"
#include "WidgetSetUp.h"

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

using namespace kelvo;
using namespace kelvo::testutil;

namespace {

// Saves pictures into one folder and remembers whether any save failed.
class TShotWriter {
  public:
    // The folder is used as given; Save joins each name onto it with a slash, and main has already
    // created it before any writer exists.
    explicit TShotWriter(QString ADir) : FDir(std::move(ADir)) {}

    // Saves Picture as <folder>/<Name>.png.
    void Save(const QImage& Picture, const QString& Name) {
        // For example Name "button-submit-hot-150" becomes <folder>/button-submit-hot-150.png, and
        // QImage picks the PNG format from that suffix.
        const QString file = FDir + QLatin1Char('/') + Name + QStringLiteral(".png");
        // A failed save is reported and remembered but does not stop the run, so the remaining
        // pictures are still written and main's exit code shows the failure.
        if (!Picture.save(file)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(file));
            FFailed = true;
        }
    }
    // Reports a failure that is not a save, such as a window that never became active, and marks
    // the run as failed in the same way.
    void Fail(const char* What) {
        std::fprintf(stderr, "%s\n", What);
        FFailed = true;
    }
    // Read by main once every chosen control has run, turning any failure into exit code 1.
    bool Failed() const { return FFailed; }

  private:
    QString FDir;
    // Starts false and is only ever set, never cleared, so one failure anywhere marks the whole
    // run.
    bool FFailed = false;
};

// Lays pictures out in a grid on a light grey ground: one row per inner list, left to right.
QImage ContactSheet(const std::vector<std::vector<QImage>>& rows) {
    // The first pass sizes the sheet. Each row is as wide as its pictures plus a gap before each
    // and one after the last, and as tall as its tallest picture. For example, one row holding a
    // 100x20 and a 50x30 picture gives rw = 6 + 106 + 56 = 168 and h = 6 + 30 + 6 = 42.
    const int gap = 6;
    int w = 0, h = gap;
    for (const auto& row : rows) {
        int rw = gap, rh = 0;
        for (const QImage& img : row) {
            rw += img.width() + gap;
            rh = std::max(rh, img.height());
        }
        w = std::max(w, rw);
        h += rh + gap;
    }
    // With no rows, w stays 0 and the image is null. RGB32 has no alpha, so the grey fill shows
    // wherever a row is shorter or narrower than the sheet.
    QImage sheet(w, h, QImage::Format_RGB32);
    sheet.fill(QColor(0xDD, 0xDD, 0xDD));
    QPainter p(&sheet);
    // The second pass steps by the same gaps as the first, so every picture lands inside the size
    // computed above. Pictures shorter than their row stay aligned to its top.
    int y = gap;
    for (const auto& row : rows) {
        int x = gap, rh = 0;
        for (const QImage& img : row) {
            p.drawImage(x, y, img);
            x += img.width() + gap;
            rh = std::max(rh, img.height());
        }
        y += rh + gap;
    }
    return sheet;
}

// Builds a file name stem from a shot name and a scale, e.g. ("field-text", 150) gives
// "field-text-150".
QString Named(const char* Name, int ScalePct) {
    return QStringLiteral("%1-%2").arg(QString::fromUtf8(Name)).arg(ScalePct);
}

// ---- Flat button ---------------------------------------------------------------------------

enum TButtonState { bsNormal, bsHot, bsPressed, bsDisabled, bsFocused, bsNoShadow };

// W and H are the button's size at 100 per cent. Px is the caption's pixel size there; 0 keeps the
// button's own font, scaled in points instead.
struct TButtonShot {
    const char* Name;
    QString Caption;
    int W, H, Px;
};

// A white panel holding the button of Shot at ScalePct, shown and active, in State.
QImage ButtonPicture(const TButtonShot& Shot, TButtonState State, int ScalePct) {
    // The panel is a local that owns the button, so both are destroyed once the picture has been
    // grabbed and nothing carries over to the next state.
    QWidget panel;
    FillBackground(panel, Qt::white);
    auto* b = new TFlatButton(&panel);
    // The pixel size scales with integer division, so 15 px at 150 per cent gives 22, not 22.5.
    if (Shot.Px > 0) {
        QFont f = b->font();
        f.setPixelSize(Shot.Px * ScalePct / 100);
        b->setFont(f);
    } else if (ScalePct != 100) {
        QFont f = b->font();
        f.setPointSizeF(f.pointSizeF() * ScalePct / 100);
        b->setFont(f);
    }
    b->SetButtonText(Shot.Caption);
    const int m = 12;
    // The size scales the same way, so 210x58 at 150 per cent becomes 315x87, with a 12-pixel
    // margin on every side.
    b->setGeometry(m, m, Shot.W * ScalePct / 100, Shot.H * ScalePct / 100);
    panel.resize(b->width() + 2 * m, b->height() + 2 * m);
    panel.show();
    // The panel must be able to hold the focus, so that setFocus below takes it off the button and
    // only the chosen state shows. Focus only moves inside the active window, hence the wait.
    panel.setFocusPolicy(Qt::StrongFocus);
    panel.activateWindow();
    (void)QTest::qWaitForWindowActive(&panel);
    panel.setFocus();
    switch (State) {
    case bsHot: {
        // The enter event goes straight to the button without moving any pointer, which is enough
        // to make it hot.
        QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(b, &e);
        break;
    }
    case bsPressed:
        // The press has no matching release, so the button is still held down when the panel is
        // grabbed.
        QTest::mousePress(b, Qt::LeftButton, {}, b->rect().center());
        panel.setFocus(); // the press took the focus; show the pressed face alone
        break;
    case bsDisabled:
        b->setEnabled(false);
        break;
    case bsFocused:
        b->setFocus();
        break;
    case bsNoShadow:
        // Only this case turns the shadow off; every other picture keeps the button's default.
        b->SetShadow(false);
        break;
    case bsNormal:
        break;
    }
    return panel.grab().toImage();
}

void ButtonShots(TShotWriter& Out) {
    // The first two shots set the caption's pixel size; the last two use Px 0 and keep the default
    // font.
    const TButtonShot shots[] = {
        {"submit", QStringLiteral("Submit"), 210, 58, 15},
        {"resend-de", QStringLiteral("E-Mail erneut senden"), 230, 56, 14},
        {"default", QStringLiteral("Continue"), 220, 46, 0},
        {"small", QStringLiteral("OK"), 80, 20, 0},
    };
    // The order here becomes the column order on the contact sheet and the state part of each file
    // name.
    const std::pair<TButtonState, const char*> states[] = {
        {bsNormal, "normal"},     {bsHot, "hot"},         {bsPressed, "pressed"},
        {bsDisabled, "disabled"}, {bsFocused, "focused"}, {bsNoShadow, "noshadow"}};
    for (int scalePct : {100, 150}) {
        // Every picture of this scale also goes onto one sheet: a row per button, a column per
        // state, in the order of the lists above.
        std::vector<std::vector<QImage>> sheet;
        for (const TButtonShot& s : shots) {
            // Each button opens a new row before its states are added, so a row's index follows
            // the shots list.
            sheet.emplace_back();
            for (const auto& [state, stateName] : states) {
                const QImage picture = ButtonPicture(s, state, scalePct);
                Out.Save(picture, QStringLiteral("button-%1-%2-%3")
                                      .arg(QString::fromUtf8(s.Name))
                                      .arg(QString::fromUtf8(stateName))
                                      .arg(scalePct));
                sheet.back().push_back(picture);
            }
        }
        // Saved once per scale, after every button of that scale is on the sheet.
        Out.Save(ContactSheet(sheet), QStringLiteral("button-sheet-%1").arg(scalePct));
    }
}

// ---- Info box ------------------------------------------------------------------------------

struct TInfoShot {
    const char* Name;
    TInfoKind Kind;
    QString Title, Body, Footer;
    QStringList Steps;
    // Passed to SetSteps together with Steps. Shots without steps carry -1 and never reach
    // SetSteps.
    int Active;
    // The box width at 100 per cent; InfoBoxShots scales it through Scale, not by a percentage.
    int Width;
};

std::vector<TInfoShot> InfoShots() {
    const QStringList waitSteps = {
        QStringLiteral("Registration sent"),
        QStringLiteral("Confirm your e-mail address: open the e-mail we sent to "
                       "anna.beispiel@example.com and click the link in it."),
        QStringLiteral("Download and installation start automatically")};
    const QStringList waitStepsDe = {
        QStringLiteral("Registrierung gesendet"),
        QStringLiteral("E-Mail-Adresse bestätigen: Öffnen Sie die E-Mail an "
                       "anna.beispiel@example.com und klicken Sie auf den Link."),
        QStringLiteral("Download und Installation starten automatisch")};
    // Entries follow the field order Name, Kind, Title, Body, Footer, Steps, Active, Width, and {}
    // leaves a string or list empty. Active values -1, 1 and 3 are handed to SetSteps unchanged;
    // with three steps, 3 is one past the last index.
    return {
        {"success",
         ikSuccess,
         QStringLiteral("Registration received"),
         QStringLiteral("Please check your inbox."),
         {},
         {},
         -1,
         428},
        {"error",
         ikError,
         QStringLiteral("Registration failed"),
         QStringLiteral("The server could not be reached. Please check your internet connection "
                        "and try again."),
         QStringLiteral("(Could not resolve host: www.orvanta.com)"),
         {},
         -1,
         428},
        {"info-body-only",
         ikInfo,
         {},
         QStringLiteral("Please fill in all fields."),
         {},
         {},
         -1,
         428},
        {"steps-none-active", ikInfo, QStringLiteral("Almost done"), {}, {}, waitSteps, -1, 428},
        {"steps-current-1", ikInfo, QStringLiteral("Almost done"),
         QStringLiteral("We have sent you an e-mail."),
         QStringLiteral("No e-mail? Look into your spam folder."), waitSteps, 1, 428},
        {"steps-all-done", ikSuccess, QStringLiteral("Confirmed"), {}, {}, waitSteps, 3, 428},
        {"steps-de", ikInfo, QStringLiteral("Fast geschafft"),
         QStringLiteral("Wir haben Ihnen eine E-Mail geschickt."),
         QStringLiteral("Keine E-Mail erhalten? Sehen Sie im Spam-Ordner nach."), waitStepsDe, 1,
         428},
        {"steps-narrow", ikInfo, QStringLiteral("Almost done"), {}, {}, waitSteps, 1, 220},
        {"empty", ikInfo, {}, {}, {}, {}, -1, 428},
    };
}

void InfoBoxShots(TShotWriter& Out) {
    const std::vector<TInfoShot> shots = InfoShots();
    for (int scalePct : {100, 150}) {
        // The box is sized through the global scale rather than by hand, so that scale is set
        // first: 96 at 100 per cent, 144 at 150.
        SetScalePpi(96 * scalePct / 100);
        std::vector<std::vector<QImage>> sheet;
        for (const TInfoShot& s : shots) {
            QWidget panel;
            FillBackground(panel, Qt::white);
            auto* box = new TInfoBox(&panel);
            box->setFont(PixelFont(Scale(13)));
            box->SetContent(s.Kind, s.Title, s.Body, s.Footer);
            // SetSteps is called only when there are steps, so Active is ignored for the other
            // shots.
            if (!s.Steps.isEmpty())
                box->SetSteps(s.Steps, s.Active);
            const int w = Scale(s.Width);
            const int m = 10;
            // The height comes from MeasureHeight at the final width, so wrapped text decides how
            // tall each picture is.
            box->setGeometry(m, m, w, box->MeasureHeight(w));
            panel.resize(w + 2 * m, box->height() + 2 * m);
            // No activation or focus is waited for here; the box is grabbed as soon as it has been
            // shown.
            panel.show();
            const QImage picture = panel.grab().toImage();
            Out.Save(picture,
                     QStringLiteral("infobox-%1-%2").arg(QString::fromUtf8(s.Name)).arg(scalePct));
            // All of this scale on one sheet, top to bottom in the order above.
            sheet.push_back({picture});
        }
        // One picture per row, so the sheet stacks the cases top to bottom at the widest box's
        // width.
        Out.Save(ContactSheet(sheet), QStringLiteral("infobox-sheet-%1").arg(scalePct));
    }
    // Scale is set back to 0 so the global value does not carry over into the shot functions that
    // follow.
    SetScalePpi(0);
}

// ---- Round field ---------------------------------------------------------------------------

struct TFieldShot {
    const char* Name;
    TIconKind Icon;
    int Width;
    QString Hint, Text;
    // Focused chooses whether the field or the decoy edit takes the focus. ReadOnly is applied
    // after the text has been set.
    bool Focused, ReadOnly;
};

void FieldShots(TShotWriter& Out) {
    const QString mail = QStringLiteral("anna.beispiel@example.org");
    const TFieldShot shots[] = {
        {"field-empty-hint", icUser, 206, QStringLiteral("First name"), QString(), false, false},
        {"field-empty-focused", icUser, 206, QStringLiteral("First name"), QString(), true, false},
        {"field-text", icUser, 206, QStringLiteral("Last name"), QStringLiteral("Müller"), false,
         false},
        {"field-text-focused", icMail, 428, QStringLiteral("Email"), mail, true, false},
        {"field-mail", icMail, 428, QStringLiteral("E-Mail"), QString(), false, false},
        {"field-globe", icGlobe, 428, QStringLiteral("Country"), QString(), false, false},
        {"field-lock-readonly", icLock, 428, QString(), mail, false, true},
        {"field-narrow", icUser, 60, QStringLiteral("First name"), QStringLiteral("Anna"), false,
         false},
    };
    for (int scalePct : {100, 150}) {
        for (const TFieldShot& s : shots) {
            QWidget panel;
            FillBackground(panel, Qt::white);
            auto* other = new QLineEdit(&panel); // takes the focus when the field should not
            // The 1x1 decoy sits in the panel's top-left corner, inside the margin, so it shows at
            // most one pixel.
            other->setGeometry(0, 0, 1, 1);
            auto* f = new TRoundField(&panel);
            f->SetIconKind(s.Icon);
            QFont font = f->Edit()->font();
            font.setPixelSize(15 * scalePct / 100);
            f->Edit()->setFont(font);
            // The margin scales too: 10 pixels at 100 per cent, 15 at 150.
            const int m = 10 * scalePct / 100;
            f->setGeometry(m, m, s.Width * scalePct / 100, 46 * scalePct / 100);
            // Called once the field has its final geometry, before any text or hint is set.
            f->PositionEdit();
            f->SetTextHint(s.Hint);
            f->SetText(s.Text);
            f->SetReadOnly(s.ReadOnly);
            panel.resize(f->width() + 2 * m, f->height() + 2 * m);
            panel.show();
            panel.activateWindow();
            // A window that never becomes active ends this control's pictures at once, with the
            // failure recorded; the other controls still run.
            if (!QTest::qWaitForWindowActive(&panel))
                return Out.Fail("the field's window never became active");
            // Focus is given only after activation, because focus set in an inactive window would
            // not show.
            if (s.Focused)
                f->FocusEdit();
            else
                other->setFocus();
            Out.Save(panel.grab().toImage(), Named(s.Name, scalePct));
        }
    }
}

// ---- Round combo ---------------------------------------------------------------------------

struct TComboShot {
    const char* Name;
    QStringList Items;
    int Index;
    bool Focused, Open;
};

void ComboShots(TShotWriter& Out) {
    // Sixteen entries, so the scrolled shot has more items than the eight rows of room the window
    // is given below the combo.
    const QStringList countries = {"Austria", "Belgium", "Brazil",     "Bulgaria",
                                   "Canada",  "Denmark", "Finland",    "France",
                                   "Germany", "Greece",  "Hungary",    "Ireland",
                                   "Italy",   "Japan",   "Luxembourg", "Netherlands"};
    const TComboShot shots[] = {
        {"combo-placeholder", countries, -1, false, false},
        {"combo-placeholder-focused", countries, -1, true, false},
        {"combo-selected", countries, 8, false, false},
        {"combo-selected-focused", countries, 8, true, false},
        {"combo-long-entry",
         {QStringLiteral("United Kingdom of Great Britain and Northern Ireland "
                         "and a few more words")},
         0,
         false,
         false},
        {"combo-open-three", {"Austria", "Germany", "Switzerland"}, 1, false, true},
        {"combo-open-scrolled", countries, 10, false, true},
    };
    for (int scalePct : {100, 150}) {
        for (const TComboShot& s : shots) {
            QWidget window;
            FillBackground(window, Qt::white);
            auto* other = new QLineEdit(&window);
            other->setGeometry(0, 0, 1, 1);
            auto* c = new TRoundCombo(&window);
            QFont font = c->font();
            font.setPixelSize(15 * scalePct / 100);
            c->setFont(font);
            const int m = 10 * scalePct / 100;
            c->setGeometry(m, m, 428 * scalePct / 100, 46 * scalePct / 100);
            c->SetPlaceholder(QStringLiteral("Country"));
            // The items are replaced before SetItemIndex, so the index refers to this shot's list.
            c->Items() = s.Items;
            c->SetItemIndex(s.Index);
            // For an open list, the window grows by eight times three quarters of the combo's
            // height, plus 6. A 46-pixel combo at 100 per cent adds 34 * 8 + 6 = 278 pixels; at
            // 150 per cent, 69 gives 51 * 8 + 6 = 414.
            const int listRoom = s.Open ? (c->height() * 3 / 4) * 8 + 4 + 2 : 0;
            window.resize(c->width() + 2 * m, c->height() + 2 * m + listRoom);
            window.show();
            window.activateWindow();
            if (!QTest::qWaitForWindowActive(&window))
                return Out.Fail("the combo's window never became active");
            // Open shots are focused as well, before F4 is clicked on the combo to open its list.
            if (s.Focused || s.Open)
                c->setFocus();
            else
                other->setFocus();
            if (s.Open)
                QTest::keyClick(c, Qt::Key_F4);
            // The whole window is grabbed, including the extra room below the combo.
            Out.Save(window.grab().toImage(), Named(s.Name, scalePct));
        }
    }
}

// ---- Link text -----------------------------------------------------------------------------

struct TLinkShot {
    const char* Name;
    QString Text, Link;
    bool Centred;
    int Width;
};

void LinkTextShots(TShotWriter& Out) {
    const QString enPrivacy = QStringLiteral(
        "By submitting this form you agree to the processing of your data according to our "
        "privacy policy and to receiving our weekly newsletter.");
    const QString dePrivacy = QStringLiteral(
        "Mit Abschicken dieses Formulars stimmen Sie der Verarbeitung Ihrer Daten gemäß unserer "
        "Datenschutzerklärung und dem Erhalt unseres wöchentlichen Newsletters zu.");
    const QString enWeb =
        QStringLiteral("Problems registering? Alternatively, use the web registration.");
    const QString deWeb = QStringLiteral(
        "Probleme mit der Registrierung? Nutzen Sie alternativ die Web-Registrierung.");
    // The link is looked for inside Text. The last shot's link does not appear in its text at all,
    // so it shows the no-match case.
    const TLinkShot shots[] = {
        {"linktext-privacy-en", enPrivacy, QStringLiteral("privacy policy"), false, 428},
        {"linktext-privacy-de", dePrivacy, QStringLiteral("Datenschutzerklärung"), false, 428},
        {"linktext-web-en-centred", enWeb, QStringLiteral("web registration"), true, 428},
        {"linktext-web-de-centred", deWeb, QStringLiteral("Web-Registrierung"), true, 428},
        {"linktext-web-de-narrow-centred", deWeb, QStringLiteral("Web-Registrierung"), true, 200},
        {"linktext-no-link", enWeb, QStringLiteral("not contained"), false, 428},
    };
    for (int scalePct : {100, 150}) {
        for (const TLinkShot& s : shots) {
            QWidget panel;
            FillBackground(panel, Qt::white);
            auto* t = new TLinkText(&panel);
            QFont f = t->font();
            // 12 pixels at 100 per cent, 18 at 150, scaled the same way as the width and the
            // margin.
            f.setPixelSize(12 * scalePct / 100);
            t->setFont(f);
            t->SetText(s.Text);
            t->SetLinkText(s.Link);
            t->SetCentered(s.Centred);
            const int w = s.Width * scalePct / 100;
            const int m = 10 * scalePct / 100;
            // As with the info box, the measured height at the final width decides the picture's
            // height.
            t->setGeometry(m, m, w, t->MeasureHeight(w));
            panel.resize(w + 2 * m, t->height() + 2 * m);
            panel.show();
            Out.Save(panel.grab().toImage(), Named(s.Name, scalePct));
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    // Unless the caller chose a platform, the offscreen one is used, so pictures render without a
    // display. It has to be set before QApplication is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    // Usage errors exit with 2; failures while writing pictures exit with 1.
    if (args.size() < 2) {
        std::fprintf(
            stderr, "usage: controls_shots OUTPUT_DIR [button|infobox|field|combo|linktext ...]\n");
        return 2;
    }
    // The table's order, not the command line's, decides the order in which controls run.
    const std::pair<const char*, std::function<void(TShotWriter&)>> controls[] = {
        {"button", ButtonShots}, {"infobox", InfoBoxShots},   {"field", FieldShots},
        {"combo", ComboShots},   {"linktext", LinkTextShots},
    };
    // Everything after the output folder names a control to draw.
    QStringList wanted = args.mid(2);
    // Every name is checked before any folder is made or any picture drawn, so a misspelt name
    // stops the run at once.
    for (const QString& name : wanted) {
        const bool known = std::any_of(std::begin(controls), std::end(controls),
                                       [&](const auto& c) { return name == c.first; });
        if (!known) {
            std::fprintf(stderr, "no pictures for '%s'\n", qPrintable(name));
            return 2;
        }
    }
    const QString dir = args.at(1);
    // mkpath also succeeds when the folder already exists, and creates any missing parents.
    if (!QDir().mkpath(dir)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(dir));
        return 1;
    }
    // Installed before the first control is created, so every picture is drawn with the
    // substituted faces.
    InstallFontSubstitutes();
    TShotWriter out(dir);
    // The loop walks the table, so a control named twice on the command line still runs only once.
    for (const auto& [name, shots] : controls) {
        if (wanted.isEmpty() || wanted.contains(QString::fromUtf8(name)))
            shots(out);
    }
    return out.Failed() ? 1 : 0;
}
