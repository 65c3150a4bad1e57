// Which proxy an HTTPS request goes through.
//
// The usual variables (https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, and no_proxy / NO_PROXY
// for the exceptions) are read by libcurl itself on every request. A desktop user often has
// none of them but has set a proxy in the session's settings: without any proxy variable
// (http_proxy included), the session's configuration is asked through libproxy (GNOME's
// settings; KDE's and PAC files where libproxy's plugins for them are installed), on the calling
// thread, which must not be the window's: it may start a helper or read a PAC file.
#pragma once

#include <optional>
#include <string>

namespace kelvo {

// The proxy to set for a request to Url, as libcurl spells it ("http://host:port",
// "socks5h://host:port", user name and password kept when the session names them), or none:
// then libcurl decides from the environment, or connects directly.
std::optional<std::string> SessionProxyFor(const std::string& Url);

// True when a proxy variable is set: one that libcurl reads for https:// addresses, or
// http_proxy / HTTP_PROXY, which then leave https:// requests direct.
bool ProxyFromEnvironment();

// Turns one of libproxy's answers into libcurl's spelling; none for "direct://" and for kinds
// of proxy that libcurl does not speak.
std::optional<std::string> CurlProxyFromLibproxy(const std::string& Entry);

} // namespace kelvo
