// Work of the first frame that can start before the window exists.
#pragma once

namespace kelvo {

// Starts loading the system's font configuration on a thread of its own. The first text the
// window measures needs it, and it does not depend on the application object, so it runs while
// the application object connects to the display. Call first thing in main.
void StartFontWarmUp();

// Returns once the font configuration is loaded, loading it here if no warm-up did. Called before
// the first text is measured, so that Qt never loads the configuration a second time beside the
// warm-up.
void EnsureFontConfig();

} // namespace kelvo
