// Helpers for the registration service tests: a libcurl client (the client's own HTTP library)
// and a fixture that runs the real service on 127.0.0.1 with a clock of its own.
#pragma once

#include "KelvoServer.h"
#include "TestFiles.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::test {

// Percent-encoding as the client does it: only unreserved characters stay.
inline std::string Enc(const std::string& Text) {
    // Upper-case digits, so a byte such as '&' (0x26) becomes "%26" and never "%2a"-style lower
    // case.
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Iterating as unsigned char keeps bytes of 0x80 and above positive for the shifts below, so
    // UTF-8 'ü' (bytes C3 BC) becomes "%C3%BC"; a space becomes "%20", never '+'.
    for (unsigned char c : Text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High nibble first, then low nibble: 0x3D ('=') gives '3' then 'D'.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Joins the pairs in the given order as name=value with '&' between them, both sides
// percent-encoded; an empty list gives an empty body, and repeated names stay as separate pairs.
inline std::string Form(const std::vector<std::pair<std::string, std::string>>& Fields) {
    std::string out;
    for (const auto& [name, value] : Fields) {
        if (!out.empty())
            out += '&';
        out += Enc(name) + "=" + Enc(value);
    }
    return out;
}

// Status and ContentType are only filled when Curl is CURLE_OK, and Error only when it is not;
// Headers holds the raw header bytes of every response received.
struct THttpReply {
    CURLcode Curl = CURLE_OK;
    long Status = 0;
    std::string Body;
    std::string ContentType;
    std::string Headers;
    std::string Error;
};

// One request for Https; the defaults give a plain GET that trusts only CaFile.
struct THttpRequest {
    std::string Url;
    std::string CaFile;
    std::string Method = "GET";
    std::string Body;
    std::string ContentType = "application/x-www-form-urlencoded; charset=utf-8";
    std::string Resolve; // "host:port:address", for names other than 127.0.0.1
    // When true, CaFile is ignored and libcurl's default certificate store is used.
    bool SystemCa = false;
    long TimeoutMs = 0;               // the whole request; 0: no limit
    std::vector<std::string> Headers; // extra request header lines
};

// Runs one blocking request on a fresh easy handle with peer and host verification on; transfer
// failures are reported in the returned reply, never thrown, and every list and the handle are
// freed before returning.
inline THttpReply Https(const THttpRequest& R) {
    THttpReply reply;
    CURL* h = curl_easy_init();
    if (!h) {
        reply.Curl = CURLE_FAILED_INIT;
        return reply;
    }
    // libcurl writes its detailed message here during perform, so the buffer must live until after
    // curl_easy_perform.
    char err[CURL_ERROR_SIZE] = "";
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    // The unary plus turns the captureless lambda into a plain function pointer, which the
    // variadic C setopt needs; returning Size * Count tells libcurl every byte was taken, and any
    // other value would abort the transfer.
    auto sink = +[](char* Data, size_t Size, size_t Count, void* Out) {
        static_cast<std::string*>(Out)->append(Data, Size * Count);
        return Size * Count;
    };
    curl_easy_setopt(h, CURLOPT_URL, R.Url.c_str());
    // Keeps libcurl from using signals for its timeouts, which matters because the server runs its
    // own threads in this process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    if (!R.SystemCa)
        curl_easy_setopt(h, CURLOPT_CAINFO, R.CaFile.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // Level 2 requires the certificate to match the host name in the URL, or the address named
    // through Resolve.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Orvanta Bravuno");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.Body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, sink);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.Headers);
    // The connect phase is limited to 10 s even when TimeoutMs is 0.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    if (R.TimeoutMs > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, R.TimeoutMs);
    if (!R.Resolve.empty()) {
        resolve = curl_slist_append(resolve, R.Resolve.c_str());
        curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    }
    // An empty "Expect:" removes the "Expect: 100-continue" header libcurl would add to POST
    // bodies, so the body is sent at once.
    headers = curl_slist_append(headers, "Expect:");
    for (const std::string& line : R.Headers)
        headers = curl_slist_append(headers, line.c_str());
    if (R.Method != "GET") {
        // Every other method carries a body, if an empty one, so its length is always sent.
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl does not copy these bytes; R.Body outlives the perform because R is held for the
        // whole call, and the explicit size lets an empty body or embedded NUL bytes go out
        // unchanged.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, R.Body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(R.Body.size()));
        headers = curl_slist_append(headers, ("Content-Type: " + R.ContentType).c_str());
        if (R.Method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, R.Method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    reply.Curl = curl_easy_perform(h);
    if (reply.Curl == CURLE_OK) {
        // Status stays 0 when the transfer itself failed, since it is only read here.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.Status);
        char* ct = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct)
            reply.ContentType = ct;
    } else {
        // The detailed buffer text is preferred; libcurl's generic text for the code is the
        // fallback when the buffer stayed empty.
        reply.Error = err[0] ? err : curl_easy_strerror(reply.Curl);
    }
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(h);
    return reply;
}

// A register or status reply as the client reads it.
struct TApiResult {
    // Copied from the HTTP reply even when the body is not JSON; then IsObject is false and every
    // other field keeps its default.
    long Http = 0;
    bool IsObject = false;
    std::string Status, Code, Message, Email, Product, PollToken;
    bool Blocked = false, Resent = false;
    std::vector<std::pair<std::string, std::string>> Countries;
};

// Yields "" both when the member is missing and when it is not a string, so tests cannot tell
// those cases from an empty string.
inline std::string Member(const rapidjson::Value& Obj, const char* Name) {
    auto m = Obj.FindMember(Name);
    return m != Obj.MemberEnd() && m->value.IsString() ? m->value.GetString() : "";
}

// True only for a member that exists, is a JSON boolean and is true.
inline bool BoolMember(const rapidjson::Value& Obj, const char* Name) {
    auto m = Obj.FindMember(Name);
    return m != Obj.MemberEnd() && m->value.IsBool() && m->value.GetBool();
}

inline TApiResult ParseApi(const THttpReply& Reply) {
    TApiResult r;
    r.Http = Reply.Status;
    rapidjson::Document d;
    d.Parse(Reply.Body.c_str());
    if (d.HasParseError() || !d.IsObject())
        return r;
    r.IsObject = true;
    r.Status = Member(d, "status");
    r.Code = Member(d, "code");
    r.Message = Member(d, "message");
    r.Email = Member(d, "email");
    r.Product = Member(d, "product");
    r.PollToken = Member(d, "poll_token");
    r.Blocked = BoolMember(d, "blocked");
    r.Resent = BoolMember(d, "resent");
    // Each array element becomes an (iso, name) pair in the order sent, with "" for a missing
    // field.
    auto c = d.FindMember("countries");
    if (c != d.MemberEnd() && c->value.IsArray())
        for (const auto& e : c->value.GetArray())
            r.Countries.emplace_back(Member(e, "iso"), Member(e, "name"));
    return r;
}

// The defaults form a registration the service accepts; tests change single fields to reach each
// rule.
struct TPerson {
    std::string First = "Anna", Last = "Berg", Email = "anna@example.com", Country = "DE",
                Lang = "en";
};

struct TMail {
    std::string To, Subject, Body, Link, Lang, State;
};
struct TRegRow {
    std::string Email, First, Last, Country, Lang, State;
};
struct TOutbox {
    std::vector<TMail> Mails; // newest first
    std::vector<TRegRow> Registrations;
};

// Each test gets its own temporary directory, its own clock and its own server instance.
class TServiceTest : public ::testing::Test {
  protected:
    // libcurl's global setup runs once per suite, before any handle is made.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    // The server is stopped before the fixture members go away, so no request thread is still
    // running at destruction.
    void TearDown() override {
        if (Server)
            Server->Stop();
    }

    // Port 0 means the address is read back through BaseUrl rather than fixed; Now reads Clock
    // atomically because the server's threads call it while the test moves time forward.
    TServerConfig Config() {
        TServerConfig c;
        c.DataDir = Dir.File("data");
        c.Port = 0;
        c.Now = [this] { return Clock.load(); };
        return c;
    }

    // A running server is stopped first, so a test can restart with a changed configuration; the
    // ASSERT_TRUE only ends this helper, marking the test failed with the server's error text.
    void Start(TServerConfig C) {
        if (Server)
            Server->Stop();
        Server = std::make_unique<TRegistrationServer>(std::move(C));
        std::string err;
        ASSERT_TRUE(Server->Start(err)) << err;
    }
    void Start() { Start(Config()); }

    // Needs a started server, since the base URL comes from it.
    std::string Url(const std::string& Path) const { return Server->BaseUrl() + Path; }

    // Trusts only the CA file of the server's own certificate.
    THttpReply Get(const std::string& Path) const {
        THttpRequest r;
        r.Url = Url(Path);
        r.CaFile = Server->Certificate().CaFile;
        return Https(r);
    }

    THttpReply
    PostRaw(const std::string& Body,
            const std::string& ContentType = "application/x-www-form-urlencoded; charset=utf-8",
            const std::string& Path = "/fullversion/kelvo_api.php") const {
        THttpRequest r;
        r.Url = Url(Path);
        r.CaFile = Server->Certificate().CaFile;
        r.Method = "POST";
        r.Body = Body;
        r.ContentType = ContentType;
        return Https(r);
    }

    TApiResult Api(const std::vector<std::pair<std::string, std::string>>& Fields) const {
        return ParseApi(PostRaw(Form(Fields)));
    }

    TApiResult Register(const TPerson& P) const {
        return Api({{"action", "register"},
                    {"lang", P.Lang},
                    {"first_name", P.First},
                    {"last_name", P.Last},
                    {"email", P.Email},
                    {"country", P.Country}});
    }

    TApiResult Status(const std::string& Token, const std::string& Lang = "en") const {
        return Api({{"action", "status"}, {"lang", Lang}, {"token", Token}});
    }

    // The outbox opens only with the key that the service made on its start.
    std::string OutboxPath(const std::string& Page = "/outbox") const {
        return Page + "?key=" + Server->OutboxKey();
    }

    // EXPECT rather than ASSERT because the function returns a value; a body that is not a JSON
    // object yields an empty outbox, and "emails" and "registrations" are read as arrays without a
    // check.
    TOutbox Outbox() const {
        TOutbox o;
        THttpReply r = Get(OutboxPath("/outbox.json"));
        EXPECT_EQ(r.Status, 200) << r.Error;
        rapidjson::Document d;
        d.Parse(r.Body.c_str());
        if (d.HasParseError() || !d.IsObject())
            return o;
        for (const auto& m : d["emails"].GetArray())
            o.Mails.push_back({Member(m, "to"), Member(m, "subject"), Member(m, "body"),
                               Member(m, "link"), Member(m, "lang"), Member(m, "state")});
        for (const auto& g : d["registrations"].GetArray())
            o.Registrations.push_back({Member(g, "email"), Member(g, "first_name"),
                                       Member(g, "last_name"), Member(g, "country"),
                                       Member(g, "lang"), Member(g, "state")});
        return o;
    }

    // Opens a confirmation link as a browser would; the link's path works on the current port.
    THttpReply OpenLink(const std::string& Link) const {
        size_t path = Link.find('/', Link.find("://") + 3);
        return Get(Link.substr(path));
    }

    TTempDir Dir;
    // Seconds seen by the server through Config's Now; tests move time only by adding to it.
    std::atomic<int64_t> Clock{1700000000};
    // Declared last so it is destroyed first, before the Clock its Now callback reads.
    std::unique_ptr<TRegistrationServer> Server;
};

} // namespace kelvo::test
