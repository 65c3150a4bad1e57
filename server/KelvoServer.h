// The local registration service: the registration endpoint, the outbox, the confirmation links
// and the installer download, over HTTPS on 127.0.0.1.
#pragma once

#include "KelvoServerCert.h"
#include "KelvoServerCountries.h"
#include "KelvoServerStore.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelvo {

struct TServerConfig {
    std::string DataDir;       // certificate and database live here; created when missing
    int Port = 8443;           // 0 takes a free port
    std::string InstallerFile; // served as the installer; empty: a generated stand-in
    // For tests of resuming clients: the first download of the installer is cut after this
    // many bytes (-1: never).
    int64_t CutInstallerOnce = -1;
    std::string CountriesJson = kIsoCodesJson;
    std::string CountriesGermanMo = kIsoCodesGermanMo;
    TStoreRules Rules;
    size_t MaxBodyBytes = 8192;   // larger request bodies are refused with 413
    std::function<int64_t()> Now; // seconds since the epoch; the system clock when empty
    std::function<void(const std::string&)> Log; // one line per event; silent when empty
};

// The stand-in installer served when no file is given: a small DOS executable (it prints that it
// installs nothing) padded to 4096 bytes with a fixed pattern.
std::string MakeStandInInstaller();

class TRegistrationServer {
  public:
    explicit TRegistrationServer(TServerConfig Config);
    ~TRegistrationServer();
    TRegistrationServer(const TRegistrationServer&) = delete;
    TRegistrationServer& operator=(const TRegistrationServer&) = delete;

    // Loads or makes everything, binds 127.0.0.1 and starts serving on a thread of its own.
    // Returns once connections are accepted; false with Err when the service cannot run.
    bool Start(std::string& Err);
    // Stops serving and closes the database; waits for requests in progress.
    void Stop();

    int Port() const;
    std::string BaseUrl() const; // https://127.0.0.1:PORT
    const TCertificateFiles& Certificate() const;
    const std::string& Installer() const; // the bytes served as the installer
    // The secret that opens the outbox pages (made anew on every start, also in DataDir's
    // file outbox-key), and the outbox's address with it.
    const std::string& OutboxKey() const;
    std::string OutboxUrl() const;

  private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

} // namespace kelvo
