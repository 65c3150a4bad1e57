// Thin HTTPS layer over libcurl: one request per call, nothing kept between calls.
//
// Used by the registration client (small POST replies read into memory) and by the file
// downloader (GET streamed into a file). Only https:// is spoken, for the first address and for
// every redirect; certificate and host-name checks are always on. The CaFile setting
// (BRAVUNO_CA_FILE), when set, names a PEM file of CA certificates trusted instead of the
// system's. Requests go through the
// proxy that the environment or the desktop session names (KelvoProxy.h), still checked end to
// end: the proxy only ever sees a tunnel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {

// The agent every request of the client names.
inline constexpr const char* kUserAgent = "Orvanta Bravuno";

// Redirects followed per request before the request fails.
inline constexpr long kHttpMaxRedirects = 5;

// Once per process before any request (main calls it; requests call it too, so tests need not).
void HttpGlobalInit();

struct THttpResult {
    // A final response arrived and its body was read to the end, or deliberately left unread
    // because its status is outside 2xx. False on any transport failure.
    bool Ok = false;
    // Status of the final response, 0 when none arrived.
    long Status = 0;
    // Transport failure text (curl's own message); empty when Ok.
    std::string Error;
    // The receive hook, the sink or the idle check stopped the transfer.
    bool Aborted = false;
    // A failure that may pass on its own (refused, reset or timed-out connection, a body cut
    // short, a TLS failure in mid-transfer), worth trying again; never for certificate errors,
    // refused redirects or anything the caller stopped.
    bool Transient = false;
};

class THttpClient {
  public:
    // Receives the body of a 2xx response block by block; false stops the transfer.
    using TSink = std::function<bool(const char* Data, std::size_t Size)>;
    // Called for a 2xx response once before the first body block (BytesRead 0) and after every
    // block handed to the sink. ContentLength is the announced length, or -1 when the server
    // announced none or 0. Setting Abort stops the transfer.
    using TReceiveHook = std::function<void(int64_t ContentLength, int64_t BytesRead, bool& Abort)>;
    // The value of a header of the final response ("" when it has none).
    using THeaderReader = std::function<std::string(const char* Name)>;
    // Called for a 2xx response once its head is complete, before the receive hook; false stops
    // the transfer.
    using THeadHook = std::function<bool(long Status, const THeaderReader& Header)>;

    std::string UserAgent;
    long ConnectTimeoutMs = 10000;
    // "No byte for this long" fails the request; never a cap on a whole transfer. Whole seconds
    // (rounded up): curl measures the idle time in seconds.
    long ResponseTimeoutMs = 30000;
    // A cap on the whole request, so that a server dripping a byte now and then cannot hold it
    // for ever; 0: none (downloads of any size).
    long TotalTimeoutMs = 0;
    // Extra request headers, sent as given.
    std::vector<std::pair<std::string, std::string>> Headers;
    // PEM file of trusted CA certificates; empty: the process's CaFile setting, else the
    // system's store.
    std::string CaFile;
    TReceiveHook OnReceiveData;
    THeadHook OnHead;
    // Asked regularly during the whole request, also while no data flows (about once a second
    // then); true stops the transfer.
    std::function<bool()> OnIdle;

    // POST Body (bytes as given) to Url.
    THttpResult Post(const std::string& Url, const std::string& Body, const TSink& Sink);
    // GET Url.
    THttpResult Get(const std::string& Url, const TSink& Sink);

  private:
    THttpResult Perform(const std::string& Url, const std::string* PostBody, const TSink& Sink);
};

// True when Url starts with https:// (any case).
bool IsHttpsUrl(const std::string& Url);

// How a reply's status outside 2xx is reported: "HTTP 404".
std::string HttpStatusText(long Status);

} // namespace kelvo
