// Anti-aliased drawing primitives shared by the custom controls and the window's brand panel,
// plus the colour type, the design-pixel scale and the event types the controls use.
//
// Every primitive takes the painter it draws on, switches anti-aliasing on for its own drawing
// and leaves the painter's state (pen, brush, clip, render hints, ...) exactly as it found it,
// so primitives and plain QPainter calls can be mixed freely in any order.
//
// Geometry is in device pixels of the painter, as floats; X, Y, W, H always describe a bounding
// box (top-left corner, width, height). Angles are degrees measured clockwise from the positive
// x axis (y points down). Outlines are always opaque; only fills take an alpha (0..255).
#pragma once

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRect>

#include <cstdint>
#include <functional>

class QObject;

namespace kelvo {

// A 24-bit RGB colour written 0xRRGGBB. clNone (outside the 24-bit range) means "no colour":
// a fill or outline whose colour is clNone is not drawn.
using TColor = uint32_t;
inline constexpr TColor clNone = 0x1FFFFFFF;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;

// 0xAARRGGBB from a colour and an alpha; the same layout as QRgb.
uint32_t ColorToArgb(TColor colour, uint8_t alpha);
// The colour as a QColor with the given alpha; clNone gives a fully transparent colour.
QColor ToQColor(TColor colour, uint8_t alpha = 255);

// Integer rectangle with exclusive Right and Bottom.
struct TRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    QRect ToQRect() const { return QRect(Left, Top, Right - Left, Bottom - Top); }
    static TRect FromQRect(const QRect& r) {
        return TRect{r.x(), r.y(), r.x() + r.width(), r.y() + r.height()};
    }
    friend bool operator==(const TRect&, const TRect&) = default;
};

// ---- Design pixels -------------------------------------------------------------------------
// Design numbers are given at 96 pixels per inch. Scale(n) = MulDiv(n, ppi, 96), rounded to the
// nearest integer with halves away from zero. The ppi is the primary screen's logical DPI unless
// SetScalePpi forced one (the window at start-up, tests); SetScalePpi(0) returns to the screen's.
// Without a screen (no QGuiApplication yet) the ppi is 96.
int MulDiv(int number, int numerator, int denominator); // -1 when denominator is 0
int Scale(int n);
int ScalePpi();
void SetScalePpi(int ppi);

// Registers the fonts that stand in for the design's Windows faces ("Segoe UI") on systems that
// lack them. Call once after the QGuiApplication exists; calling again does no harm.
void InstallFontSubstitutes();

// The family to ask for in place of a design face: the face itself where it is installed, else
// its first installed stand-in from InstallFontSubstitutes, else the face (Qt substitutes then).
// What is drawn is the same as through the substitution, but Qt no longer searches every font for
// a face that is not there, once per size and weight: that search was a tenth of the start-up.
QString FontFamily(const QString& Face);

// ---- Events --------------------------------------------------------------------------------
// Events of the custom controls are plain callables; Sender is the control that fires.
using TNotifyEvent = std::function<void(QObject* Sender)>;
// Key is the Qt key code (Qt::Key_Return, ...) and may be set to 0 by the handler to consume it.
using TKeyEvent = std::function<void(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift)>;

// ---- Primitives ----------------------------------------------------------------------------

// Adds a rounded rectangle as one closed figure to path. The radius is first clamped to half the
// width and then to half the height, so an over-large radius gives a pill; a radius of 0 (or less)
// adds a plain rectangle.
void AddRoundRect(QPainterPath& path, float X, float Y, float W, float H, float R);

// Rounded rectangle filled with fill at fillAlpha and outlined with an opaque pen. The outline is
// inset by half the pen width, so nothing is painted outside the box; fill first, outline over
// it. fill == clNone: outline only; pen == clNone or penWidth <= 0: fill only.
void DrawRoundRect(QPainter& canvas, TColor fill, uint8_t fillAlpha, float X, float Y, float W,
                   float H, float R, TColor pen, float penWidth);

// Ellipse in the box, with the same fill / outline / inset rules as DrawRoundRect.
void DrawOval(QPainter& canvas, TColor fill, uint8_t fillAlpha, float X, float Y, float W, float H,
              TColor pen, float penWidth);

// Opaque line through the points, segment by segment, with round caps and joins. Fewer than two
// points draw nothing.
void DrawPolyline(QPainter& canvas, const QPolygonF& points, TColor colour, float width);

// Opaque arc with round caps on the ellipse of the box, from start over sweep degrees
// (clockwise for a positive sweep).
void DrawArcLine(QPainter& canvas, TColor colour, float X, float Y, float W, float H, float start,
                 float sweep, float width);

// Filled ellipse (no outline) at alpha, painted only inside clip (and inside any clip the painter
// already has).
void FillOvalClipped(QPainter& canvas, const TRect& clip, TColor colour, float X, float Y, float W,
                     float H, uint8_t alpha);

// The image stretched (smoothly, with its alpha) to fill target, whatever its aspect ratio.
void DrawPng(QPainter& canvas, const QImage& image, const TRect& target);

} // namespace kelvo
