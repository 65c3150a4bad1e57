// Changes the process's settings (KelvoSettings.h) for one scope and puts the old ones back, so
// that a test sets what the code under test reads without going through the environment. The
// first test server of a process sets the CaFile setting: where one starts inside a scope, call
// TTestServer::TrustTestCa() before the scope begins, or its end would take that away again.
#pragma once

#include "KelvoSettings.h"

#include <utility>

namespace kelvo::test {

class TSettingsScope {
  public:
    TSettingsScope() : FOld(KelvoSettings()) {}
    // Starts from ASettings instead of the settings the process has.
    explicit TSettingsScope(const TKelvoSettings& ASettings) : TSettingsScope() {
        SetKelvoSettings(ASettings);
    }
    ~TSettingsScope() { SetKelvoSettings(FOld); }
    TSettingsScope(const TSettingsScope&) = delete;
    TSettingsScope& operator=(const TSettingsScope&) = delete;

    // Edits the process's settings: Edit(TKelvoSettings&).
    template <typename F> void Change(F&& Edit) {
        TKelvoSettings settings = KelvoSettings();
        std::forward<F>(Edit)(settings);
        SetKelvoSettings(settings);
    }

  private:
    TKelvoSettings FOld;
};

} // namespace kelvo::test
