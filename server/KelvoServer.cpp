#include "KelvoServer.h"

#include "KelvoServerPhrases.h"
#include "KelvoServerText.h"

#include "KelvoServerHttp.h"

#include <openssl/crypto.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {

namespace {

constexpr const char* kProduct = "Nomvariq";
constexpr const char* kInstallerPath = "/download/nomvariqVV.exe";
constexpr size_t kMaxNameChars = 100;
constexpr size_t kTokenBytes = 32; // 256 bits
constexpr int kListLimit = 500;
constexpr size_t kMaxInstallerBytes = 512u * 1024 * 1024;

std::string Minutes(bool German, int64_t Seconds) {
    int64_t m = std::max<int64_t>(1, (Seconds + 59) / 60);
    return Say(m == 1 ? phMinute : phMinutes, German, {{"n", std::to_string(m)}});
}

// One reply of the registration endpoint.
struct TApiReply {
    int HttpStatus = 200;
    std::string Status, Code, Message, Email, PollToken;
    bool Blocked = false, Resent = false, WithProduct = false;
    const std::string* CountriesJson = nullptr; // countries: the prepared array
};

std::string ToJson(const TApiReply& R) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    auto str = [&](const char* Name, const std::string& Value) {
        w.Key(Name);
        w.String(Value.data(), static_cast<rapidjson::SizeType>(Value.size()));
    };
    w.StartObject();
    str("status", R.Status);
    str("code", R.Code);
    str("message", R.Message);
    if (!R.CountriesJson) {
        w.Key("blocked");
        w.Bool(R.Blocked);
        w.Key("resent");
        w.Bool(R.Resent);
        str("email", R.Email);
        str("product", R.WithProduct ? std::string(kProduct) : std::string());
        str("poll_token", R.PollToken);
    } else {
        w.Key("countries");
        w.RawValue(R.CountriesJson->data(), R.CountriesJson->size(), rapidjson::kArrayType);
    }
    w.EndObject();
    return buf.GetString();
}

TApiReply ApiError(int HttpStatus, const char* Code, std::string Message) {
    TApiReply r;
    r.HttpStatus = HttpStatus;
    r.Status = "error";
    r.Code = Code;
    r.Message = std::move(Message);
    return r;
}

bool IsApiPath(const std::string& Path) {
    static const std::string suffix = "kelvo_api.php";
    return Path.size() >= suffix.size() &&
           Path.compare(Path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string MediaType(const std::string& ContentType) {
    return AsciiLower(TrimBlanks(ContentType.substr(0, ContentType.find(';'))));
}

// What goes into the log from a request: printable ASCII only, and never the query.
std::string LogSafe(const std::string& Text) {
    std::string out;
    for (char c : Text.substr(0, 200))
        out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    return out;
}

const char* kPageStyle =
    "body{font-family:'Segoe UI',Arial,sans-serif;margin:0;background:#f3f6fa;color:#1d2733}"
    "main{max-width:60rem;margin:2rem auto;padding:0 1rem}"
    "h1{color:#0b5cab}h2{margin-top:2rem}"
    "table{border-collapse:collapse;width:100%;background:#fff}"
    "th,td{border:1px solid #d5dde6;padding:.35rem .5rem;text-align:left;vertical-align:top}"
    "article{background:#fff;border:1px solid #d5dde6;border-radius:8px;padding:1rem;"
    "margin:1rem 0}"
    "dl{display:grid;grid-template-columns:8rem 1fr;gap:.2rem .8rem;margin:0}"
    "dt{color:#5a6978}dd{margin:0;word-break:break-all}"
    "pre{white-space:pre-wrap;word-break:break-word;background:#f7f9fb;padding:.8rem}"
    ".confirmed{color:#137333}.pending{color:#a05a00}.expired{color:#9b1c1c}"
    ".card{background:#fff;border-radius:12px;padding:2rem;margin-top:4rem;"
    "box-shadow:0 2px 12px rgba(0,0,0,.08)}";

std::string Page(const char* Lang, const std::string& Title, const std::string& Body) {
    return "<!DOCTYPE html>\n<html lang=\"" + std::string(Lang) +
           "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
           "content=\"width=device-width,initial-scale=1\"><title>" +
           HtmlEscape(Title) + "</title><style>" + kPageStyle + "</style></head><body><main>" +
           Body + "</main></body></html>\n";
}

void SendPage(THttpResponse& Res, int Status, std::string Html) {
    Res.Status = Status;
    // Pages carry addresses and names that users typed: no script, no outside resource.
    Res.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; "
                                       "base-uri 'none'; form-action 'none'; "
                                       "frame-ancestors 'none'");
    Res.Content(std::move(Html), "text/html; charset=utf-8");
}

void SendJson(THttpResponse& Res, int Status, std::string Json) {
    Res.Status = Status;
    Res.Content(std::move(Json), "application/json; charset=utf-8");
}

// Multipart bodies are not forms we read; one that is not even well formed is unreadable.
bool IsWellFormedMultipart(const std::string& ContentType, const std::string& Body) {
    size_t at = AsciiLower(ContentType).find("boundary=");
    if (at == std::string::npos)
        return false;
    std::string boundary = TrimBlanks(ContentType.substr(at + 9));
    boundary = boundary.substr(0, boundary.find(';'));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty())
        return false;
    const std::string open = "--" + boundary + "\r\n";
    return Body.compare(0, open.size(), open) == 0 &&
           Body.find("\r\n--" + boundary + "--") != std::string::npos;
}

// The path and query of one of our own links, so that the outbox works on whatever address it is
// opened under (the service may since have moved to another port).
std::string LocalPart(const std::string& Url) {
    size_t scheme = Url.find("://");
    size_t path = scheme == std::string::npos ? std::string::npos : Url.find('/', scheme + 3);
    return path == std::string::npos ? Url : Url.substr(path);
}

// A path of the data folder is trusted when it belongs to the service's user and nobody else may
// write it; a file that is not there yet is fine.
bool CheckPrivatePath(const std::string& Path, bool Folder, std::string& Err) {
    struct stat st {};
    if ((Folder ? stat(Path.c_str(), &st) : lstat(Path.c_str(), &st)) != 0) {
        if (!Folder && errno == ENOENT)
            return true;
        Err = "cannot examine " + Path;
        return false;
    }
    if (Folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        Err = Path + (Folder ? " is not a folder" : " is not a regular file");
        return false;
    }
    if (st.st_uid != geteuid()) {
        Err = Path + " belongs to another user; it must belong to the user the service runs as";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        Err = Path + " may be written by others (mode " + mode +
              "); only its owner may write it (chmod go-w)";
        return false;
    }
    return true;
}

int64_t SystemNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// A strong ETag of the installer's bytes (FNV-1a, 64 bits, and the length).
static std::string StrongTag(const std::string& Data) {
    uint64_t h = 1469598103934665603ull;
    for (const unsigned char c : Data) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char text[64];
    std::snprintf(text, sizeof text, "\"%zx-%016llx\"", Data.size(),
                  static_cast<unsigned long long>(h));
    return text;
}

std::string MakeStandInInstaller() {
    std::string f(4096, '\0');
    auto put16 = [&](size_t At, unsigned V) {
        f[At] = static_cast<char>(V & 0xFF);
        f[At + 1] = static_cast<char>((V >> 8) & 0xFF);
    };
    f[0] = 'M';
    f[1] = 'Z';
    put16(0x02, 0);      // bytes on the last page: the file is whole pages
    put16(0x04, 8);      // 8 pages of 512 bytes
    put16(0x08, 4);      // header of 4 paragraphs
    put16(0x0C, 0xFFFF); // maximum extra memory
    put16(0x10, 0x0FF0); // stack pointer inside the image
    put16(0x18, 0x40);   // relocation table offset
    // push cs; pop ds; mov dx, 000Eh; mov ah, 09h; int 21h; mov ax, 4C01h; int 21h
    const unsigned char code[] = {0x0E, 0x1F, 0xBA, 0x0E, 0x00, 0xB4, 0x09,
                                  0xCD, 0x21, 0xB8, 0x01, 0x4C, 0xCD, 0x21};
    std::copy(std::begin(code), std::end(code), f.begin() + 0x40);
    const std::string text = "Nomvariq stand-in installer of bravuno-service. "
                             "It installs nothing.\r\n$";
    std::copy(text.begin(), text.end(), f.begin() + 0x40 + sizeof code);
    for (size_t i = 0x100; i < f.size(); ++i)
        f[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return f;
}

struct TRegistrationServer::TImpl {
    TServerConfig Config;
    TCertificateFiles Cert;
    TRegistrationStore Store;
    std::unique_ptr<THttpsServer> Http;
    int Port = 0;
    std::string OutboxKey; // the outbox pages answer only requests that carry it
    std::shared_ptr<const std::string> Installer = std::make_shared<std::string>();
    std::string InstallerTag;              // the installer's strong ETag
    std::atomic<bool> InstallerCut{false}; // the one cut download has happened
    std::vector<TServiceCountry> Countries;
    std::string CountriesDe, CountriesEn; // the prepared "countries" arrays

    int64_t Now() const { return Config.Now ? Config.Now() : SystemNow(); }
    void Log(const std::string& Line) const {
        if (Config.Log)
            Config.Log(Line);
    }
    std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(Port); }

    bool PrepareCountries(std::string& Err);
    bool MakeOutboxKey(std::string& Err);
    bool HasOutboxKey(const THttpRequest& Req) const;
    void Serve(const THttpRequest& Req, THttpResponse& Res);
    void Refuse(const THttpRequest& Req, THttpResponse& Res) const;
    void HandleApi(const THttpRequest& Req, THttpResponse& Res);
    TApiReply Register(const std::map<std::string, std::string>& Form, bool German,
                       const std::string& Client);
    TApiReply Status(const std::map<std::string, std::string>& Form, bool German);
    void HandleConfirm(const THttpRequest& Req, THttpResponse& Res);
    bool ReadOutbox(std::vector<TOutboxMail>& Mails, std::vector<TRegistrationView>& Regs);
    void HandleOutbox(THttpResponse& Res);
    void HandleInstaller(const THttpRequest& Req, THttpResponse& Res);
    void HandleOutboxJson(THttpResponse& Res);
    void HandleIndex(THttpResponse& Res);
};

bool TRegistrationServer::TImpl::PrepareCountries(std::string& Err) {
    std::string warning;
    if (!LoadServiceCountries(Config.CountriesJson, Config.CountriesGermanMo, Countries, warning,
                              Err))
        return false;
    if (!warning.empty())
        Log("warning: " + warning);
    auto build = [&](bool German) {
        std::vector<const TServiceCountry*> order;
        for (const auto& c : Countries)
            order.push_back(&c);
        auto name = [German](const TServiceCountry* C) -> const std::string& {
            return German ? C->NameDe : C->NameEn;
        };
        std::stable_sort(order.begin(), order.end(), [&](auto* A, auto* B) {
            std::string ka = SortKey(name(A)), kb = SortKey(name(B));
            return ka != kb ? ka < kb : name(A) < name(B);
        });
        rapidjson::StringBuffer buf;
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        w.StartArray();
        for (const auto* c : order) {
            w.StartObject();
            w.Key("iso");
            w.String(c->Iso.data(), static_cast<rapidjson::SizeType>(c->Iso.size()));
            w.Key("name");
            w.String(name(c).data(), static_cast<rapidjson::SizeType>(name(c).size()));
            w.EndObject();
        }
        w.EndArray();
        return std::string(buf.GetString());
    };
    CountriesDe = build(true);
    CountriesEn = build(false);
    return true;
}

void TRegistrationServer::TImpl::HandleApi(const THttpRequest& Req, THttpResponse& Res) {
    TApiReply reply;
    std::map<std::string, std::string> form;
    std::string formErr;
    bool german = false;
    const std::string contentType = Req.Header("Content-Type");
    const std::string media = MediaType(contentType);
    if (media == "multipart/form-data" && !IsWellFormedMultipart(contentType, Req.Body)) {
        reply = ApiError(400, "bad_request", "The request could not be read.");
    } else if (media != "application/x-www-form-urlencoded") {
        reply = ApiError(415, "content_type", "The request must be sent as a form.");
    } else if (!ParseFormBody(Req.Body, form, formErr)) {
        reply = ApiError(400, "bad_request", "The request could not be read (" + formErr + ").");
    } else {
        german = form["lang"] == "de";
        const std::string& action = form["action"];
        if (action == "countries") {
            reply.Status = "ok";
            reply.CountriesJson = german ? &CountriesDe : &CountriesEn;
        } else if (action == "register") {
            reply = Register(form, german, Req.Peer);
        } else if (action == "status") {
            reply = Status(form, german);
        } else {
            reply = ApiError(200, "action", Say(phUnknownAction, german));
        }
    }
    SendJson(Res, reply.HttpStatus, ToJson(reply));
}

TApiReply TRegistrationServer::TImpl::Register(const std::map<std::string, std::string>& Form,
                                               bool German, const std::string& Client) {
    auto field = [&](const char* Name) {
        auto it = Form.find(Name);
        return it == Form.end() ? std::string() : TrimBlanks(it->second);
    };
    std::string first = field("first_name");
    std::string last = field("last_name");
    std::string email = field("email");
    std::string country = field("country");
    for (char& c : country)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');

    auto nameError = [&](const std::string& Name, const char* Code, TPhrase Empty, TPhrase Long,
                         TPhrase Bad) -> std::optional<TApiReply> {
        if (Name.empty())
            return ApiError(200, Code, Say(Empty, German));
        if (Utf8Length(Name) > kMaxNameChars)
            return ApiError(200, Code, Say(Long, German));
        if (HasControlChars(Name))
            return ApiError(200, Code, Say(Bad, German));
        return std::nullopt;
    };
    if (auto e = nameError(first, "first_name", phFirstNameEmpty, phFirstNameLong, phFirstNameBad))
        return *e;
    if (auto e = nameError(last, "last_name", phLastNameEmpty, phLastNameLong, phLastNameBad))
        return *e;
    if (!IsPlausibleEmail(email))
        return ApiError(200, "email", Say(phEmailInvalid, German));
    bool known = std::any_of(Countries.begin(), Countries.end(),
                             [&](const TServiceCountry& C) { return C.Iso == country; });
    if (!known)
        return ApiError(200, "country", Say(phCountryMissing, German));

    std::string pollToken = RandomToken(kTokenBytes);
    std::string confirmToken = RandomToken(kTokenBytes);
    if (pollToken.empty() || confirmToken.empty())
        return ApiError(500, "internal", Say(phUnavailable, German));

    TRegisterInput in;
    in.FirstName = first;
    in.LastName = last;
    in.Email = email;
    in.EmailKey = AsciiLower(email);
    in.Country = country;
    in.Lang = German ? "de" : "en";
    in.ClientAddress = Client;
    in.PollHash = Sha256Hex(pollToken);
    in.ConfirmHash = Sha256Hex(confirmToken);
    in.MailLink = BaseUrl() + "/confirm?t=" + confirmToken;
    in.MailSubject = Say(phMailSubject, German);
    in.MailBody =
        Say(phMailBody, German, {{"first", first}, {"last", last}, {"link", in.MailLink}});

    TRegisterOutput out = Store.Register(in, Now());
    TApiReply r;
    r.Email = out.Email;
    switch (out.Outcome) {
    case TRegOutcome::Pending:
    case TRegOutcome::Resent:
        r.Status = "pending";
        r.Resent = out.Outcome == TRegOutcome::Resent;
        r.PollToken = pollToken;
        r.WithProduct = true;
        r.Message = Say(r.Resent ? phSentAgain : phSent, German, {{"email", out.Email}});
        Log(r.Resent ? "confirmation email sent again" : "registration pending");
        return r;
    case TRegOutcome::Existing:
        r.Status = "existing";
        r.WithProduct = true;
        r.Message = Say(phExisting, German, {{"email", out.Email}});
        return r;
    case TRegOutcome::Already:
        r.Status = "already";
        r.Message = Say(phAlready, German, {{"email", out.Email}});
        return r;
    case TRegOutcome::Blocked: {
        TApiReply b = ApiError(200, "blocked",
                               Say(phBlocked, German, {{"wait", Minutes(German, out.RetryAfter)}}));
        b.Blocked = true;
        Log("register request blocked");
        return b;
    }
    case TRegOutcome::Failed:
        break;
    }
    Log("storage error: " + LogSafe(out.Error));
    return ApiError(500, "internal", Say(phUnavailable, German));
}

TApiReply TRegistrationServer::TImpl::Status(const std::map<std::string, std::string>& Form,
                                             bool German) {
    auto it = Form.find("token");
    std::string token = it == Form.end() ? std::string() : TrimBlanks(it->second);
    TPollOutput out;
    if (IsHexToken(token, kTokenBytes * 2))
        out = Store.Status(Sha256Hex(token), Now());
    else
        out.Outcome = TPollOutcome::Unknown;

    TApiReply r;
    r.Email = out.Email;
    switch (out.Outcome) {
    case TPollOutcome::Pending:
        r.Status = "pending";
        r.WithProduct = true;
        r.Message = Say(phPending, German, {{"email", out.Email}});
        return r;
    case TPollOutcome::Confirmed:
        r.Status = "confirmed";
        r.WithProduct = true;
        r.Message = Say(phConfirmed, German, {{"email", out.Email}});
        return r;
    case TPollOutcome::Expired: {
        TApiReply e = ApiError(200, "no_pending", Say(phExpired, German));
        e.Email = out.Email;
        return e;
    }
    case TPollOutcome::Unknown:
        return ApiError(200, "token", Say(phUnknownToken, German));
    case TPollOutcome::Failed:
        break;
    }
    Log("storage error: " + LogSafe(out.Error));
    return ApiError(500, "internal", Say(phUnavailable, German));
}

void TRegistrationServer::TImpl::HandleConfirm(const THttpRequest& Req, THttpResponse& Res) {
    std::vector<std::string> tokens = Req.Params("t");
    std::string token = tokens.empty() ? std::string() : tokens[0];
    TConfirmOutput out;
    if (tokens.size() == 1 && IsHexToken(token, kTokenBytes * 2))
        out = Store.Confirm(Sha256Hex(token), Now());
    else
        out.Outcome = TConfirmOutcome::Unknown;

    bool de = out.Lang == "de";
    const char* lang = de ? "de" : "en";
    std::string email = HtmlEscape(out.Email);
    switch (out.Outcome) {
    case TConfirmOutcome::Confirmed:
    case TConfirmOutcome::WasConfirmed: {
        bool now = out.Outcome == TConfirmOutcome::Confirmed;
        std::string title = Say(phConfirmedTitle, de);
        std::string body = "<div class=\"card\" id=\"confirmed\"><h1>" + title + "</h1><p>" +
                           Say(phThankYou, de, {{"first", HtmlEscape(out.FirstName)}}) + "</p><p>" +
                           Say(now ? phNowConfirmed : phWasConfirmed, de, {{"email", email}}) +
                           "</p><p>" + Say(phDownloadStarts, de) + "</p></div>";
        if (now)
            Log("email address confirmed");
        SendPage(Res, 200, Page(lang, title, body));
        return;
    }
    case TConfirmOutcome::Expired: {
        std::string title = Say(phLinkExpiredTitle, de);
        std::string body = "<div class=\"card\" id=\"expired\"><h1>" + title + "</h1><p>" +
                           Say(phLinkExpired, de) + "</p></div>";
        SendPage(Res, 410, Page(lang, title, body));
        return;
    }
    case TConfirmOutcome::Unknown:
        SendPage(Res, 404,
                 Page("en", "Unknown link",
                      "<div class=\"card\" id=\"unknown\"><h1>Ungültiger Link · Unknown "
                      "link</h1><p lang=\"de\">Dieser Bestätigungslink ist nicht gültig.</p>"
                      "<p>This confirmation link is not valid.</p></div>"));
        return;
    case TConfirmOutcome::Failed:
        break;
    }
    Log("storage error: " + LogSafe(out.Error));
    SendPage(Res, 500,
             Page("en", "Service unavailable",
                  "<div class=\"card\"><h1>Dienst nicht verfügbar · Service unavailable</h1>"
                  "<p>Bitte versuchen Sie es später erneut. Please try again later.</p></div>"));
}

// The newest mails and registrations that the outbox pages show; a storage error is logged.
bool TRegistrationServer::TImpl::ReadOutbox(std::vector<TOutboxMail>& Mails,
                                            std::vector<TRegistrationView>& Regs) {
    std::string err;
    const int64_t now = Now();
    if (!Store.ListOutbox(now, kListLimit, Mails, err) ||
        !Store.ListRegistrations(now, kListLimit, Regs, err)) {
        Log("storage error: " + LogSafe(err));
        return false;
    }
    return true;
}

void TRegistrationServer::TImpl::HandleOutbox(THttpResponse& Res) {
    std::vector<TOutboxMail> mails;
    std::vector<TRegistrationView> regs;
    if (!ReadOutbox(mails, regs)) {
        SendPage(Res, 500, Page("en", "Outbox", "<h1>Outbox</h1><p>The store cannot be read.</p>"));
        return;
    }
    std::string b =
        "<h1>Outbox</h1><p>Emails sent by the local registration service, newest "
        "first (at most " +
        std::to_string(kListLimit) +
        "). Reload the page to see new ones. Also as <a href=\"/outbox.json?key=" + OutboxKey +
        "\">JSON</a>.</p><h2>Registrations</h2>";
    if (regs.empty()) {
        b += "<p id=\"no-registrations\">No registrations yet.</p>";
    } else {
        b += "<table id=\"registrations\"><tr><th>Email address</th><th>Name</th><th>Country</th>"
             "<th>Language</th><th>State</th><th>Registered</th><th>Confirmed</th></tr>";
        for (const auto& r : regs) {
            b += "<tr class=\"registration\" data-email=\"" + HtmlEscape(r.Email) +
                 "\" data-state=\"" + r.State + "\"><td>" + HtmlEscape(r.Email) + "</td><td>" +
                 HtmlEscape(r.FirstName) + " " + HtmlEscape(r.LastName) + "</td><td>" +
                 HtmlEscape(r.Country) + "</td><td>" + HtmlEscape(r.Lang) + "</td><td class=\"" +
                 r.State + "\">" + r.State + "</td><td>" + FormatUtc(r.CreatedAt) + "</td><td>" +
                 (r.ConfirmedAt ? FormatUtc(r.ConfirmedAt) : std::string("–")) + "</td></tr>";
        }
        b += "</table>";
    }
    b += "<h2>Emails</h2>";
    if (mails.empty())
        b += "<p id=\"no-mail\">No email has been sent yet.</p>";
    for (const auto& m : mails) {
        b += "<article class=\"mail\" id=\"mail-" + std::to_string(m.Id) + "\" data-to=\"" +
             HtmlEscape(m.To) + "\" data-state=\"" + m.State + "\" lang=\"" + HtmlEscape(m.Lang) +
             "\"><dl><dt>To</dt><dd class=\"to\">" + HtmlEscape(m.To) +
             "</dd><dt>Subject</dt><dd class=\"subject\">" + HtmlEscape(m.Subject) +
             "</dd><dt>Sent</dt><dd>" + FormatUtc(m.SentAt) +
             "</dd><dt>Address</dt><dd class=\"state " + m.State + "\">" + m.State +
             "</dd></dl><pre class=\"body\">" + HtmlEscape(m.Body) +
             "</pre><p><a class=\"confirm-link\" href=\"" + HtmlEscape(LocalPart(m.Link)) + "\">" +
             Say(phConfirmLink, m.Lang == "de") + "</a></p></article>";
    }
    SendPage(Res, 200, Page("en", "Outbox", b));
}

void TRegistrationServer::TImpl::HandleOutboxJson(THttpResponse& Res) {
    std::vector<TOutboxMail> mails;
    std::vector<TRegistrationView> regs;
    if (!ReadOutbox(mails, regs)) {
        SendJson(Res, 500, "{\"status\":\"error\",\"code\":\"internal\"}");
        return;
    }
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    auto str = [&](const char* Name, const std::string& Value) {
        w.Key(Name);
        w.String(Value.data(), static_cast<rapidjson::SizeType>(Value.size()));
    };
    w.StartObject();
    w.Key("registrations");
    w.StartArray();
    for (const auto& r : regs) {
        w.StartObject();
        str("email", r.Email);
        str("first_name", r.FirstName);
        str("last_name", r.LastName);
        str("country", r.Country);
        str("lang", r.Lang);
        str("state", r.State);
        w.Key("created_at");
        w.Int64(r.CreatedAt);
        w.Key("confirmed_at");
        w.Int64(r.ConfirmedAt);
        w.EndObject();
    }
    w.EndArray();
    w.Key("emails");
    w.StartArray();
    for (const auto& m : mails) {
        w.StartObject();
        w.Key("id");
        w.Int64(m.Id);
        str("to", m.To);
        str("subject", m.Subject);
        str("body", m.Body);
        str("link", m.Link);
        str("lang", m.Lang);
        str("state", m.State);
        w.Key("sent_at");
        w.Int64(m.SentAt);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    SendJson(Res, 200, buf.GetString());
}

void TRegistrationServer::TImpl::HandleIndex(THttpResponse& Res) {
    SendPage(Res, 200,
             Page("en", "Bravuno local registration service",
                  "<h1>Bravuno local registration service</h1><ul>"
                  "<li>Outbox (sent emails and registrations): its address is printed when the "
                  "service starts and kept in the file <code>outbox-key</code> of its data "
                  "folder</li>"
                  "<li>Registration endpoint: <code>POST /…/kelvo_api.php</code></li>"
                  "<li><a href=\"" +
                      std::string(kInstallerPath) + "\">Installer</a> (" +
                      std::to_string(Installer->size()) + " bytes)</li></ul>"));
}

// A fresh key for the outbox on every start, in a file that only the service's user can read, so
// that the person who started the service (and the scripts that started it) can open the outbox
// and no other local user or process can.
bool TRegistrationServer::TImpl::MakeOutboxKey(std::string& Err) {
    OutboxKey = RandomToken(kTokenBytes);
    const std::string path = Config.DataDir + "/outbox-key";
    const std::string tmp = path + ".tmp";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string line = OutboxKey + "\n";
    bool ok = !OutboxKey.empty() && fd >= 0 && fchmod(fd, 0600) == 0 &&
              write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
              fsync(fd) == 0;
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        Err = "cannot write " + path;
        return false;
    }
    return true;
}

bool TRegistrationServer::TImpl::HasOutboxKey(const THttpRequest& Req) const {
    std::vector<std::string> keys = Req.Params("key");
    return keys.size() == 1 && keys[0].size() == OutboxKey.size() && !OutboxKey.empty() &&
           CRYPTO_memcmp(keys[0].data(), OutboxKey.data(), OutboxKey.size()) == 0;
}

void TRegistrationServer::TImpl::Serve(const THttpRequest& Req, THttpResponse& Res) {
    if (IsApiPath(Req.Path)) {
        if (Req.Method == "POST") {
            HandleApi(Req, Res);
        } else {
            Res.Set("Allow", "POST");
            SendJson(Res, 405, ToJson(ApiError(405, "method", "Only POST requests are accepted.")));
        }
        return;
    }
    const bool get = Req.Method == "GET" || Req.Method == "HEAD";
    if (get && Req.Path == "/confirm") {
        HandleConfirm(Req, Res);
    } else if (get && Req.Path == "/outbox" && HasOutboxKey(Req)) {
        HandleOutbox(Res);
    } else if (get && Req.Path == "/outbox.json" && HasOutboxKey(Req)) {
        HandleOutboxJson(Res);
    } else if (get && Req.Path == "/") {
        HandleIndex(Res);
    } else if (get && Req.Path == kInstallerPath) {
        HandleInstaller(Req, Res);
    } else {
        // Without its key the outbox is as absent as any unknown page.
        Res.Status = 404;
        Refuse(Req, Res);
    }
}

// The installer, as a download host serves it: with a strong ETag, and "Range: bytes=N-" (when
// an If-Range names this ETag, or is absent) answered with the rest of the file, so that a
// client can resume a broken download.
void TRegistrationServer::TImpl::HandleInstaller(const THttpRequest& Req, THttpResponse& Res) {
    const size_t size = Installer->size();
    Res.Set("Content-Disposition", "attachment; filename=\"nomvariqVV.exe\"");
    Res.Set("Content-Type", "application/vnd.microsoft.portable-executable");
    Res.Set("Accept-Ranges", "bytes");
    Res.Set("ETag", InstallerTag);
    Res.SharedBody = Installer;
    const std::string range = Req.Header("Range");
    const std::string ifRange = Req.Header("If-Range");
    size_t from = 0;
    const bool ranged = range.size() > 7 && range.compare(0, 6, "bytes=") == 0 &&
                        range.back() == '-' &&
                        range.find_first_not_of("0123456789", 6) == range.size() - 1 &&
                        range.size() - 7 <= 15 && (ifRange.empty() || ifRange == InstallerTag);
    if (ranged) {
        from = static_cast<size_t>(std::stoull(range.substr(6, range.size() - 7)));
        if (from >= size) {
            Res.Status = 416;
            Res.Set("Content-Range", "bytes */" + std::to_string(size));
            Res.SharedBody.reset();
            return;
        }
        Res.Status = 206;
        Res.Set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) +
                                     "/" + std::to_string(size));
        Res.SharedFrom = from;
    }
    if (Config.CutInstallerOnce >= 0 && Req.Method == "GET" && !InstallerCut.exchange(true)) {
        Res.CutAfter = Config.CutInstallerOnce;
        Log("cutting this download of the installer after " +
            std::to_string(Config.CutInstallerOnce) + " bytes");
    }
}

// The body of a refusal: JSON on the endpoint, a short page elsewhere.
void TRegistrationServer::TImpl::Refuse(const THttpRequest& Req, THttpResponse& Res) const {
    const int status = Res.Status;
    if (IsApiPath(Req.Path)) {
        TApiReply r;
        switch (status) {
        case 413:
        case 431:
            r = ApiError(status, "too_large", "The request is too large.");
            break;
        case 415:
            r = ApiError(status, "content_type", "The request must be sent as a form.");
            break;
        case 500:
            r = ApiError(status, "internal", "The service is temporarily unavailable.");
            break;
        default:
            r = ApiError(status, "bad_request", "The request could not be read.");
        }
        SendJson(Res, status, ToJson(r));
        return;
    }
    std::string title = status == 404                    ? "Not found"
                        : status == 413 || status == 431 ? "Request too large"
                                                         : "Request refused";
    SendPage(Res, status,
             Page("en", title,
                  "<h1>" + title + "</h1><p>HTTP " + std::to_string(status) +
                      ". <a href=\"/\">Start page</a></p>"));
}

TRegistrationServer::TRegistrationServer(TServerConfig Config) : F(std::make_unique<TImpl>()) {
    F->Config = std::move(Config);
}

TRegistrationServer::~TRegistrationServer() {
    Stop();
}

bool TRegistrationServer::Start(std::string& Err) {
    Err.clear();
    if (F->Http) {
        Err = "already started";
        return false;
    }
    // A client that hangs up in the middle of a reply must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const TServerConfig& c = F->Config;
    if (c.DataDir.empty()) {
        Err = "no data folder given";
        return false;
    }
    std::error_code ec;
    if (std::filesystem::create_directories(c.DataDir, ec))
        chmod(c.DataDir.c_str(), 0700);
    if (ec || !std::filesystem::is_directory(c.DataDir, ec)) {
        Err = "cannot create the data folder " + c.DataDir;
        return false;
    }
    // Whoever else can write there could plant a certificate that the client is then told to
    // trust, or registrations.
    if (!CheckPrivatePath(c.DataDir, true, Err))
        return false;
    for (const char* name : {"ca.pem", "server.pem", "server.key", "registrations.sqlite3",
                             "registrations.sqlite3-wal", "registrations.sqlite3-shm"})
        if (!CheckPrivatePath(c.DataDir + "/" + name, false, Err))
            return false;
    if (!F->PrepareCountries(Err))
        return false;
    if (c.InstallerFile.empty()) {
        F->Installer = std::make_shared<std::string>(MakeStandInInstaller());
    } else {
        auto data = std::make_shared<std::string>();
        if (!ReadWholeFile(c.InstallerFile, "the installer " + c.InstallerFile, kMaxInstallerBytes,
                           *data, Err))
            return false;
        if (data->size() < 2201 || data->compare(0, 2, "MZ") != 0)
            F->Log("warning: " + c.InstallerFile + " does not look like an installer");
        F->Installer = data;
    }
    F->InstallerTag = StrongTag(*F->Installer);
    bool fresh = false;
    if (!EnsureCertificate(c.DataDir, F->Cert, fresh, Err))
        return false;
    if (fresh)
        F->Log("made a new certificate");
    if (!F->MakeOutboxKey(Err))
        return false;
    if (!F->Store.Open(c.DataDir + "/registrations.sqlite3", c.Rules, Err))
        return false;

    const TCert cert = ReadCertificate(F->Cert.CertFile);
    const TKey key = ReadPrivateKey(F->Cert.KeyFile);
    THttpLimits limits;
    limits.MaxBodyBytes = c.MaxBodyBytes;
    THttpHandlers handlers;
    auto defaults = [](THttpResponse& Res) {
        Res.Set("Cache-Control", "no-store");
        Res.Set("X-Content-Type-Options", "nosniff");
        Res.Set("Referrer-Policy", "no-referrer");
    };
    handlers.Serve = [impl = F.get(), defaults](const THttpRequest& Req, THttpResponse& Res) {
        defaults(Res);
        impl->Serve(Req, Res);
    };
    handlers.Refuse = [impl = F.get(), defaults](const THttpRequest& Req, THttpResponse& Res) {
        defaults(Res);
        impl->Refuse(Req, Res);
    };
    handlers.Logged = [impl = F.get()](const THttpRequest& Req, int Status) {
        impl->Log(LogSafe(Req.Method.empty() ? "-" : Req.Method) + " " +
                  LogSafe(Req.Path.empty() ? "-" : Req.Path) + " " + std::to_string(Status));
    };
    F->Http = std::make_unique<THttpsServer>();
    bool tlsReady = cert && key;
    bool started =
        tlsReady && F->Http->Start(cert.get(), key.get(), c.Port, limits, std::move(handlers), Err);
    if (!started) {
        F->Http.reset();
        F->Store.Close();
        if (!tlsReady || Err.empty())
            Err = "cannot set up TLS with the certificate in " + c.DataDir;
        return false;
    }
    F->Port = F->Http->Port();
    return true;
}

void TRegistrationServer::Stop() {
    if (F->Http) {
        F->Http->Stop();
        F->Http.reset();
    }
    F->Store.Close();
}

int TRegistrationServer::Port() const {
    return F->Port;
}

std::string TRegistrationServer::BaseUrl() const {
    return F->BaseUrl();
}

const TCertificateFiles& TRegistrationServer::Certificate() const {
    return F->Cert;
}

const std::string& TRegistrationServer::Installer() const {
    return *F->Installer;
}

const std::string& TRegistrationServer::OutboxKey() const {
    return F->OutboxKey;
}

std::string TRegistrationServer::OutboxUrl() const {
    return F->BaseUrl() + "/outbox?key=" + F->OutboxKey;
}

} // namespace kelvo
