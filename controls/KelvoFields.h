// Text input, country selector and link sentence of the registration window.
#pragma once

#include "KelvoFieldIcon.h"
#include "KelvoLinkText.h"
#include "KelvoRoundCombo.h"
#include "KelvoRoundField.h"
