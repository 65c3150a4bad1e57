#include "KelvoHttp.h"
#include "KelvoProxy.h"
#include "KelvoSettings.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace kelvo {

namespace {

const char* const kOnlyHttps = "Only https:// addresses are allowed";
const char* const kRedirectRefused = "Redirect to a non-https:// address refused";

// Everything the curl callbacks of one request share. Callbacks must never let an exception
// escape into curl's C code, so each one runs its body through Guarded.
struct TTransfer {
    CURL* Handle = nullptr;
    const THttpClient::TSink* Sink = nullptr;
    const THttpClient::TReceiveHook* Hook = nullptr;
    const THttpClient::THeadHook* Head = nullptr;
    const std::function<bool()>* Idle = nullptr;
    bool Started = false; // the hook has seen the head of the 2xx response
    bool Skipped = false; // body of a non-2xx response left unread on purpose
    bool Aborted = false;
    int64_t Total = -1;
    int64_t Received = 0;
    std::string InternalError;
};

long ResponseCode(CURL* h) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

bool Is2xx(long code) {
    return code >= 200 && code <= 299;
}

// Calls the receive hook; false when it asked to stop.
bool CallHook(TTransfer& t) {
    if (!t.Hook || !*t.Hook)
        return true;
    bool abort = false;
    (*t.Hook)(t.Total, t.Received, abort);
    if (abort)
        t.Aborted = true;
    return !abort;
}

// The head of the final 2xx response is complete: learn the announced length and tell the hook.
bool StartBody(TTransfer& t) {
    t.Started = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.Handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        length = -1;
    t.Total = length > 0 ? static_cast<int64_t>(length) : -1;
    if (t.Head && *t.Head) {
        const THttpClient::THeaderReader header = [&t](const char* Name) {
            curl_header* h = nullptr;
            // -1: the last request of a redirect chain, the one whose body follows.
            if (curl_easy_header(t.Handle, Name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h)
                return std::string();
            return std::string(h->value);
        };
        if (!(*t.Head)(ResponseCode(t.Handle), header)) {
            t.Aborted = true;
            return false;
        }
    }
    return CallHook(t);
}

// Failures that a later attempt may not meet again.
bool IsTransient(CURLcode rc) {
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

// Runs a callback's body; an exception is recorded in the transfer and turns into Failed, the
// value that makes curl abort.
template <class TResult, class TBody> TResult Guarded(TTransfer& t, TResult Failed, TBody&& Body) {
    try {
        return Body();
    } catch (const std::exception& e) {
        t.InternalError = e.what();
    } catch (...) {
        t.InternalError = "Internal error";
    }
    return Failed;
}

size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<TTransfer*>(user);
    const size_t len = size * count;
    return Guarded(t, size_t{0}, [&]() -> size_t {
        const bool blank =
            (len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n');
        // A 2xx response is never followed further, so its blank line ends the final head.
        if (blank && !t.Started && Is2xx(ResponseCode(t.Handle)) && !StartBody(t))
            return 0;
        return len;
    });
}

size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<TTransfer*>(user);
    const size_t len = size * count;
    return Guarded(t, size_t{0}, [&]() -> size_t {
        if (!Is2xx(ResponseCode(t.Handle))) {
            // An error page is of no use to any caller; stop instead of reading it.
            t.Skipped = true;
            return 0;
        }
        if (!t.Started && !StartBody(t))
            return 0;
        if (t.Sink && *t.Sink && !(*t.Sink)(data, len)) {
            t.Aborted = true;
            return 0;
        }
        t.Received += static_cast<int64_t>(len);
        if (!CallHook(t))
            return 0;
        return len;
    });
}

int ProgressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<TTransfer*>(user);
    return Guarded(t, 1, [&] {
        if (t.Idle && *t.Idle && (*t.Idle)()) {
            t.Aborted = true;
            return 1;
        }
        return 0;
    });
}

// A proxy that would not open the tunnel, said plainly: curl's own text names only the status.
std::string ProxyRefusal(CURL* h) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &code);
    if (code == 407)
        return "The proxy requires a user name and password (HTTP 407)";
    if (code >= 300)
        return "The proxy refused the connection (HTTP " + std::to_string(code) + ")";
    return {};
}

struct TCurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct TSlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

void HttpGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsHttpsUrl(const std::string& Url) {
    static const char prefix[] = "https://";
    if (Url.size() < sizeof(prefix) - 1)
        return false;
    for (size_t i = 0; i < sizeof(prefix) - 1; ++i) {
        char c = Url[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

THttpResult THttpClient::Post(const std::string& Url, const std::string& Body, const TSink& Sink) {
    return Perform(Url, &Body, Sink);
}

THttpResult THttpClient::Get(const std::string& Url, const TSink& Sink) {
    return Perform(Url, nullptr, Sink);
}

THttpResult THttpClient::Perform(const std::string& Url, const std::string* PostBody,
                                 const TSink& Sink) {
    THttpResult result;
    if (!IsHttpsUrl(Url)) {
        result.Error = kOnlyHttps;
        return result;
    }
    HttpGlobalInit();
    std::unique_ptr<CURL, TCurlDeleter> handle(curl_easy_init());
    if (!handle) {
        result.Error = curl_easy_strerror(CURLE_FAILED_INIT);
        return result;
    }
    CURL* h = handle.get();

    TTransfer t;
    t.Handle = h;
    t.Sink = &Sink;
    t.Hook = &OnReceiveData;
    t.Head = &OnHead;
    t.Idle = &OnIdle;

    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, Url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kHttpMaxRedirects);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // A proxy tunnel's own "200 Connection established" must not look like the reply.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Without a proxy variable, the desktop session's proxy settings apply.
    if (const std::optional<std::string> proxy = SessionProxyFor(Url))
        curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
    // A user name and password in the proxy's address answer whatever scheme it asks for.
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY);

    const std::string caFile = CaFile.empty() ? KelvoSettings().CaFile : CaFile;
    if (!caFile.empty()) {
        // Trusted instead of the system's store, not in addition to it.
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }

    if (!UserAgent.empty())
        curl_easy_setopt(h, CURLOPT_USERAGENT, UserAgent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs > 0 ? ConnectTimeoutMs : 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, TotalTimeoutMs > 0 ? TotalTimeoutMs : 0L);
    if (ResponseTimeoutMs > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, (ResponseTimeoutMs + 999) / 1000);
    }

    std::unique_ptr<curl_slist, TSlistDeleter> headers;
    auto addHeader = [&headers](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next) {
            (void)headers.release();
            headers.reset(next);
        }
        return next != nullptr;
    };
    bool headersOk = true;
    for (const auto& [name, value] : Headers)
        headersOk = headersOk && addHeader(name + ": " + value);
    if (PostBody) {
        // curl would otherwise wait for "100 Continue" before sending a larger body.
        headersOk = headersOk && addHeader("Expect:");
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(PostBody->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, PostBody->data());
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (!headersOk) {
        result.Error = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
        return result;
    }
    if (headers)
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HeaderCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    const CURLcode rc = curl_easy_perform(h);
    result.Status = ResponseCode(h);
    if (rc == CURLE_OK || (t.Skipped && rc == CURLE_WRITE_ERROR && t.InternalError.empty())) {
        result.Ok = true;
        return result;
    }
    result.Aborted = t.Aborted;
    result.Transient = !t.Aborted && t.InternalError.empty() && IsTransient(rc);
    if (!t.InternalError.empty())
        result.Error = t.InternalError;
    else if (rc == CURLE_UNSUPPORTED_PROTOCOL)
        result.Error = kRedirectRefused; // the first address was checked above
    else if (std::string refusal = ProxyRefusal(h); !refusal.empty())
        result.Error = std::move(refusal);
    else if (errbuf[0] != '\0')
        result.Error = errbuf;
    else
        result.Error = curl_easy_strerror(rc);
    return result;
}

std::string HttpStatusText(long Status) {
    return "HTTP " + std::to_string(Status);
}

} // namespace kelvo
