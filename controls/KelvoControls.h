// The window's push button (TFlatButton) and message box (TInfoBox), and the link marking of its
// one-line text links.
#pragma once

#include "KelvoFlatButton.h"
#include "KelvoInfoBox.h"
#include "KelvoLinkLabel.h"
