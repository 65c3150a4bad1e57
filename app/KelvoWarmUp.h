// Work of the first frame that can start before the window exists.
#pragma once

namespace kelvo {

// Starts loading the system's font configuration, then the transfer layer (in the client: its
// module and the libraries it brings) and its global set-up, on a worker of its own
// (FinishProcess waits for it like for any worker). The first text the window measures needs the
// one, the first request the other, and neither depends on the application object, so they run
// while it connects to the display and draws. Call in main before the application
// object, after the last change to the environment: the worker reads it.
void StartWarmUp();

// Returns once the font configuration is loaded, loading it here if no warm-up did. Called before
// the first text is measured, so that Qt never loads the configuration a second time beside the
// warm-up.
void EnsureFontConfig();

} // namespace kelvo
