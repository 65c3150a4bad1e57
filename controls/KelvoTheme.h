// The look the window and its controls share: the brand colours, the design face and the sizes
// more than one part uses. Sizes are design pixels or points at 96 dpi.
#pragma once

#include "KelvoGfx.h"

#include <QString>

namespace kelvo {

// Navy: headings, typed text and the keyboard focus ring.
inline constexpr TColor clNavy = 0x102A43;
// Slate: secondary text, such as the words around a link.
inline constexpr TColor clSlate = 0x65758B;
// Brand blue: links and the frame of an information message.
inline constexpr TColor clBrandBlue = 0x075AA5;
// Pale blue-grey: the idle frame of a field and the separator lines.
inline constexpr TColor clHairline = 0xDCE4EE;
// Orange: what asks to be acted on or marks progress: the button face, the current step, the
// ticks of the brand panel.
inline constexpr TColor clOrange = 0xFF9800;

// The keyboard focus mark shared by the focusable controls: a solid ring this wide in navy,
// which stands out by more than 3:1 from white and from the orange button face alike.
inline constexpr TColor clFocusRing = clNavy;
inline constexpr float FocusRingWidth = 2;

// The design's UI face; InstallFontSubstitutes names its stand-ins.
inline constexpr QLatin1StringView DesignFace("Segoe UI");

// The size a field, combo or button has until its owner places it; the window's fields and its
// combo keep that height.
inline constexpr int ControlWidth = 220;
inline constexpr int ControlHeight = 46;

// Point sizes the controls start with: body text (the field, the button's caption, the
// information box) and entered text (the field's edit, the combo).
inline constexpr int BodyPointSize = 10;
inline constexpr int EntryPointSize = 11;

} // namespace kelvo
