// The glyphs at the right end of the round field and the round combo.
#pragma once

#include "KelvoGfx.h"

class QPainter;

namespace kelvo {

// Glyph drawn at the right end of a round field or combo.
enum TIconKind : int { icUser, icMail, icGlobe, icLock };

// Draws the glyph of Kind centred in Rect, sized by the rectangle's smaller side. The user glyph
// erases part of itself in white, so it belongs on a white background. Other kinds draw nothing.
void DrawFieldIcon(QPainter& Canvas, TIconKind Kind, const TRect& Rect, TColor Colour);

} // namespace kelvo
