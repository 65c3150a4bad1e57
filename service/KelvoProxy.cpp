#include "KelvoProxy.h"

#include <proxy.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace kelvo {

namespace {

// One factory for the process: it caches the session's configuration and PAC files. libproxy
// documents its look-up as thread-safe; the factory is never freed, as workers may still ask
// while the process ends.
pxProxyFactory* Factory() {
    static pxProxyFactory* factory = px_proxy_factory_new();
    return factory;
}

struct TProxiesDeleter {
    void operator()(char** p) const { px_proxy_factory_free_proxies(p); }
};

bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

} // namespace

bool ProxyFromEnvironment() {
    // http_proxy names no proxy for https:// (libcurl's rule), but whoever sets the variables has
    // chosen them over the session's settings; libproxy would take it for https:// too.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

std::optional<std::string> CurlProxyFromLibproxy(const std::string& Entry) {
    // A SOCKS proxy resolves the host name itself, so that no name lookup leaves the
    // company network beside it; "socks://" means version 5 first.
    const std::pair<const char*, const char*> schemes[] = {
        {"http://", "http://"},      {"https://", "https://"},    {"socks://", "socks5h://"},
        {"socks5://", "socks5h://"}, {"socks4://", "socks4a://"},
    };
    for (const auto& [given, curl] : schemes) {
        if (StartsWith(Entry, given) && Entry.size() > std::char_traits<char>::length(given))
            return curl + Entry.substr(std::char_traits<char>::length(given));
    }
    return std::nullopt;
}

std::optional<std::string> SessionProxyFor(const std::string& Url) {
    if (ProxyFromEnvironment())
        return std::nullopt;
    pxProxyFactory* factory = Factory();
    if (!factory)
        return std::nullopt;
    std::unique_ptr<char*, TProxiesDeleter> proxies(
        px_proxy_factory_get_proxies(factory, Url.c_str()));
    if (!proxies)
        return std::nullopt;
    // The first usable answer counts; "direct://" before any proxy means no proxy.
    for (char** p = proxies.get(); *p; ++p) {
        const std::string entry = *p;
        if (StartsWith(entry, "direct://"))
            return std::nullopt;
        if (auto proxy = CurlProxyFromLibproxy(entry))
            return proxy;
    }
    return std::nullopt;
}

} // namespace kelvo
