// What the window needs from the transfer and signature layer: the registration calls, the
// installer download and its check. The client keeps that layer (and libcurl, OpenSSL and the
// two dozen libraries they bring) in a module of its own that a worker loads while the window
// draws its first frame; the tests and the module itself use the implementation in this
// process.
#pragma once

#include "KelvoApi.h"
#include "KelvoAuthenticode.h"
#include "KelvoDownloader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvo {

// Raised whenever TKelvoNet changes, so that a module left over from another build is refused
// instead of called.
constexpr int kNetInterfaceVersion = 1;

struct TDownloadReport {
    TDownloadOutcome Outcome = doInternal;
    std::string Err;
    // What the file needs on disk, as TFileDownloader::Needed reports it.
    int64_t Needed = -1;
};

// Every call reports its failures in its result; none throws.
class TKelvoNet {
  public:
    virtual ~TKelvoNet() = default;
    // The transfer library's one-time set-up, ahead of the first call.
    virtual void GlobalInit() const = 0;
    virtual bool LoadCountries(const std::string& Url, const std::string& Lang,
                               std::vector<TCountry>& List, std::string& Err) const = 0;
    virtual TRegResult Register(const std::string& Url, const std::string& Lang,
                                const std::string& First, const std::string& Last,
                                const std::string& Mail, const std::string& Country) const = 0;
    virtual TRegResult CheckStatus(const std::string& Url, const std::string& Lang,
                                   const std::string& Token) const = 0;
    virtual TDownloadReport Download(const std::string& Url, const std::string& Target,
                                     const TDownloadProgress& Progress,
                                     const std::function<bool()>& Cancel,
                                     const std::function<void(int, int)>& RetryNotice) const = 0;
    virtual TTrustResult VerifyInstaller(const std::string& FileName,
                                         const TCodeSignSettings& Settings) const = 0;
    virtual TTrustResult RecheckInstaller(const std::string& FileName,
                                          const TTrustResult& Trust) const = 0;
};

// The implementation in this process.
const TKelvoNet& InProcessNet();

// The layer the window uses: defined by the loader that the executable links, either
// kelvo_net_direct (InProcessNet) or kelvo_net_loader (the module). The first call may load it.
const TKelvoNet& Net();

} // namespace kelvo
