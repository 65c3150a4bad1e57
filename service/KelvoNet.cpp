/*
 * Implements the transfer layer in this process by forwarding each call to the registration
 * client, the downloader or the installer check, and turning any exception from those into a
 * failure result. Each registration call builds a fresh TKelvoApi from Url and Lang, so nothing is
 * kept between calls. InProcessNet hands out one static instance, which the module entry and the
 * direct link both return.
 */
#include "KelvoNet.h"

#include "KelvoHttp.h"
#include "KelvoSystem.h"

namespace kelvo {

namespace {

// Only usable inside a catch handler: CurrentExceptionText rethrows the exception being handled,
// and a bare rethrow with none active calls std::terminate.
TRegResult FailedRegResult() {
    TRegResult res;
    res.Status = rsNetwork;
    res.Msg = CurrentExceptionText();
    return res;
}

// Nothing may leave this layer as an exception: the caller may sit across a module boundary.
class TInProcessNet final : public TKelvoNet {
  public:
    void GlobalInit() const override { HttpGlobalInit(); }

    bool LoadCountries(const std::string& Url, const std::string& Lang, std::vector<TCountry>& List,
                       std::string& Err) const override {
        try {
            TKelvoApi api(Url, Lang);
            return api.LoadCountries(List, Err);
        } catch (...) {
            // A partly filled list from the failed call is dropped, so a caller that ignores the
            // result sees no countries.
            List.clear();
            Err = CurrentExceptionText();
            return false;
        }
    }

    TRegResult Register(const std::string& Url, const std::string& Lang, const std::string& First,
                        const std::string& Last, const std::string& Mail,
                        const std::string& Country) const override {
        try {
            TKelvoApi api(Url, Lang);
            return api.Register(First, Last, Mail, Country);
        } catch (...) {
            return FailedRegResult();
        }
    }

    TRegResult CheckStatus(const std::string& Url, const std::string& Lang,
                           const std::string& Token) const override {
        try {
            TKelvoApi api(Url, Lang);
            return api.CheckStatus(Token);
        } catch (...) {
            return FailedRegResult();
        }
    }

    TDownloadReport Download(const std::string& Url, const std::string& Target,
                             const TDownloadProgress& Progress, const std::function<bool()>& Cancel,
                             const std::function<void(int, int)>& RetryNotice) const override {
        TDownloadReport report;
        try {
            TFileDownloader downloader(Progress, Cancel);
            downloader.SetRetryNotice(RetryNotice);
            // The downloader writes its error text straight into report.Err; Outcome and Needed
            // are read back once it returns.
            downloader.Download(Url, Target, report.Err);
            report.Outcome = downloader.Outcome();
            report.Needed = downloader.Needed();
        } catch (...) {
            // Needed keeps the report's default of -1 here, since nothing is known about the file.
            report.Outcome = doInternal;
            report.Err = CurrentExceptionText();
        }
        return report;
    }

    TTrustResult VerifyInstaller(const std::string& FileName,
                                 const TCodeSignSettings& Settings) const override {
        return kelvo::VerifyInstaller(FileName, Settings);
    }

    TTrustResult RecheckInstaller(const std::string& FileName,
                                  const TTrustResult& Trust) const override {
        return kelvo::RecheckInstaller(FileName, Trust);
    }
};

} // namespace

const TKelvoNet& InProcessNet() {
    // A function-local static is built once, even with concurrent first callers, and lives until
    // the process ends.
    static const TInProcessNet net;
    return net;
}

} // namespace kelvo
