/*
 * Finds the network module at a fixed path relative to the executable, loads it, and accepts it
 * only if its entry point agrees to this build's interface version. Net does this once. If loading
 * fails, MissingNet builds a stub that answers every call with a failure carrying the loader's
 * error, and a static owner keeps the stub alive for the reference Net returns.
 */
#include "KelvoNetLoader.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace kelvo {

namespace {

// Joined to the executable's folder: an executable at /opt/b/bin/client gives
// /opt/b/bin/../lib/bravuno/modules/libkelvo_net.so.
constexpr const char* kModuleFromExe = "../lib/bravuno/modules/libkelvo_net.so";

using TEntry = const TKelvoNet* (*)(int);

// Built with the reason text, which it copies into every error message and failed registration
// result.
class TMissingNet final : public TKelvoNet {
  public:
    explicit TMissingNet(std::string AWhy) : FWhy(std::move(AWhy)) {}

    void GlobalInit() const override {}

    bool LoadCountries(const std::string&, const std::string&, std::vector<TCountry>& List,
                       std::string& Err) const override {
        List.clear();
        Err = FWhy;
        return false;
    }

    TRegResult Register(const std::string&, const std::string&, const std::string&,
                        const std::string&, const std::string&, const std::string&) const override {
        return Failed();
    }

    TRegResult CheckStatus(const std::string&, const std::string&,
                           const std::string&) const override {
        return Failed();
    }

    TDownloadReport Download(const std::string&, const std::string&, const TDownloadProgress&,
                             const std::function<bool()>&,
                             const std::function<void(int, int)>&) const override {
        TDownloadReport report;
        report.Outcome = doInternal;
        report.Err = FWhy;
        return report;
    }

    TTrustResult VerifyInstaller(const std::string&, const TCodeSignSettings&) const override {
        return Untrusted();
    }

    TTrustResult RecheckInstaller(const std::string&, const TTrustResult&) const override {
        return Untrusted();
    }

  private:
    TRegResult Failed() const {
        TRegResult res;
        res.Status = rsNetwork;
        res.Msg = FWhy;
        return res;
    }

    // Only Reason is set; the other fields keep TTrustResult's defaults.
    static TTrustResult Untrusted() {
        TTrustResult res;
        res.Reason = "cannot read file";
        return res;
    }

    std::string FWhy;
};

} // namespace

std::string NetModulePath() {
    std::error_code ec;
    // Resolves the running executable's own path through /proc. On error the empty result fails
    // LoadNetModule's absolute-path test, so the stub is used.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string() + "/" + kModuleFromExe;
}

const TKelvoNet* LoadNetModule(const std::string& Path, std::string& Err) {
    // Only an absolute path: a bare name would let the library search path choose the code, a
    // relative one the folder the client was started from.
    if (Path.empty() || Path[0] != '/') {
        Err = "no absolute path to the network module";
        return nullptr;
    }
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather than
    // in the middle of a call. RTLD_LOCAL keeps the module's symbols out of the global lookup.
    void* module = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = dlerror();
        // dlerror may return null; the path then goes into the message.
        Err = why ? why : "cannot load " + Path;
        return nullptr;
    }
    const auto entry = reinterpret_cast<TEntry>(dlsym(module, "kelvo_net_entry"));
    // A missing symbol and a version refusal (the entry returns null) end in the same error.
    const TKelvoNet* net = entry ? entry(kNetInterfaceVersion) : nullptr;
    if (!net) {
        Err = Path + ": not the network module of this build";
        dlclose(module);
        return nullptr;
    }
    // Never unloaded: a worker may still be inside it when the process ends.
    return net;
}

std::unique_ptr<TKelvoNet> MissingNet(const std::string& Why) {
    return std::make_unique<TMissingNet>(Why);
}

const TKelvoNet& Net() {
    // Loaded once; a caller that comes while another loads waits for it.
    static std::unique_ptr<TKelvoNet> missing;
    // The lambda runs once. It assigns the separate static missing before binding the reference,
    // so the stub outlives every caller.
    static const TKelvoNet& net = []() -> const TKelvoNet& {
        std::string err;
        if (const TKelvoNet* loaded = LoadNetModule(NetModulePath(), err))
            return *loaded;
        missing = MissingNet("Cannot load the network module: " + err);
        return *missing;
    }();
    return net;
}

} // namespace kelvo
