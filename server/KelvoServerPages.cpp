// The service's HTML pages (confirmation links, the outbox, the start page), the outbox as JSON
// and the installer download.
#include "KelvoServerImpl.h"

#include "KelvoServerPhrases.h"
#include "KelvoServerText.h"

namespace kelvo {

namespace {

// Inlined into the style element of every page by Page. SendPage's policy allows inline styles but
// no outside resources, so the look has to live here rather than in a stylesheet file.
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

// The path and query of one of our own links, so that the outbox works on whatever address it is
// opened under (the service may since have moved to another port).
std::string LocalPart(const std::string& Url) {
    size_t scheme = Url.find("://");
    size_t path = scheme == std::string::npos ? std::string::npos : Url.find('/', scheme + 3);
    // A text without "://", or with no slash after the host, is returned whole.
    return path == std::string::npos ? Url : Url.substr(path);
}

// The page of a link that confirmed the address just now or before.
std::string ConfirmedPage(const TConfirmOutput& Out, bool Now) {
    // Any language other than "de" gets the English sentences.
    const bool de = Out.Lang == "de";
    const std::string title = Say(phConfirmedTitle, de);
    // Escaped here because the phrases are HTML and take their values as they are; the first name
    // is escaped the same way below.
    const std::string email = HtmlEscape(Out.Email);
    const std::string body = "<div class=\"card\" id=\"confirmed\"><h1>" + title + "</h1><p>" +
                             Say(phThankYou, de, {{"first", HtmlEscape(Out.FirstName)}}) +
                             "</p><p>" +
                             Say(Now ? phNowConfirmed : phWasConfirmed, de, {{"email", email}}) +
                             "</p><p>" + Say(phDownloadStarts, de) + "</p></div>";
    return Page(de ? "de" : "en", title, body);
}

// The page for a link whose registration has run out; like ConfirmedPage, it falls back to English
// for any language but "de".
std::string ExpiredPage(const TConfirmOutput& Out) {
    const bool de = Out.Lang == "de";
    const std::string title = Say(phLinkExpiredTitle, de);
    const std::string body = "<div class=\"card\" id=\"expired\"><h1>" + title + "</h1><p>" +
                             Say(phLinkExpired, de) + "</p></div>";
    return Page(de ? "de" : "en", title, body);
}

// One row per registration, in the order the store returned them. An empty list gives a paragraph
// with its own id instead of an empty table, so that either case can be found on the page.
std::string RegistrationsTable(const std::vector<TRegistrationView>& Regs) {
    if (Regs.empty())
        return "<p id=\"no-registrations\">No registrations yet.</p>";
    std::string b =
        "<table id=\"registrations\"><tr><th>Email address</th><th>Name</th><th>Country</th>"
        "<th>Language</th><th>State</th><th>Registered</th><th>Confirmed</th></tr>";
    for (const auto& r : Regs) {
        // User-typed fields are escaped both in the cells and in the data- attributes. State
        // serves as text, as attribute value and as CSS class, which is what the .confirmed,
        // .pending and .expired rules of the style select on. A ConfirmedAt of 0 shows a dash.
        b += "<tr class=\"registration\" data-email=\"" + HtmlEscape(r.Email) + "\" data-state=\"" +
             r.State + "\"><td>" + HtmlEscape(r.Email) + "</td><td>" + HtmlEscape(r.FirstName) +
             " " + HtmlEscape(r.LastName) + "</td><td>" + HtmlEscape(r.Country) + "</td><td>" +
             HtmlEscape(r.Lang) + "</td><td class=\"" + r.State + "\">" + r.State + "</td><td>" +
             FormatUtc(r.CreatedAt) + "</td><td>" +
             (r.ConfirmedAt ? FormatUtc(r.ConfirmedAt) : std::string("–")) + "</td></tr>";
    }
    return b + "</table>";
}

// One sent mail as a card. Its id, "mail-" plus the store's Id (e.g. "mail-7"), and its data-to
// and data-state attributes let a single mail be picked out. LocalPart reduces the link to its
// path and query, so the link follows whatever host and port the outbox page itself was loaded
// from.
std::string MailArticle(const TOutboxMail& M) {
    return "<article class=\"mail\" id=\"mail-" + std::to_string(M.Id) + "\" data-to=\"" +
           HtmlEscape(M.To) + "\" data-state=\"" + M.State + "\" lang=\"" + HtmlEscape(M.Lang) +
           "\"><dl><dt>To</dt><dd class=\"to\">" + HtmlEscape(M.To) +
           "</dd><dt>Subject</dt><dd class=\"subject\">" + HtmlEscape(M.Subject) +
           "</dd><dt>Sent</dt><dd>" + FormatUtc(M.SentAt) +
           "</dd><dt>Address</dt><dd class=\"state " + M.State + "\">" + M.State +
           "</dd></dl><pre class=\"body\">" + HtmlEscape(M.Body) +
           "</pre><p><a class=\"confirm-link\" href=\"" + HtmlEscape(LocalPart(M.Link)) + "\">" +
           Say(phConfirmLink, M.Lang == "de") + "</a></p></article>";
}

} // namespace

// Lang and Body go in as given, and only Title is escaped, so callers must escape any user text
// inside Body themselves, as the helpers above do.
std::string Page(const char* Lang, const std::string& Title, const std::string& Body) {
    return "<!DOCTYPE html>\n<html lang=\"" + std::string(Lang) +
           "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
           "content=\"width=device-width,initial-scale=1\"><title>" +
           HtmlEscape(Title) + "</title><style>" + kPageStyle + "</style></head><body><main>" +
           Body + "</main></body></html>\n";
}

// Sets the status, the policy header, and the body with its type. The caller's Html is moved into
// the reply, not copied.
void SendPage(THttpResponse& Res, int Status, std::string Html) {
    Res.Status = Status;
    // Pages carry addresses and names that users typed: no script, no outside resource.
    Res.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; "
                                       "base-uri 'none'; form-action 'none'; "
                                       "frame-ancestors 'none'");
    Res.Content(std::move(Html), "text/html; charset=utf-8");
}

// Unlike pages, JSON replies get no Content-Security-Policy header.
void SendJson(THttpResponse& Res, int Status, std::string Json) {
    Res.Status = Status;
    Res.Content(std::move(Json), "application/json; charset=utf-8");
}

void TRegistrationServer::TImpl::HandleConfirm(const THttpRequest& Req, THttpResponse& Res) {
    std::vector<std::string> tokens = Req.Params("t");
    std::string token = tokens.empty() ? std::string() : tokens[0];
    TConfirmOutput out;
    // Only a single "t" of exactly 64 hex digits (kTokenBytes is 32 bytes, at two digits each)
    // goes to the store. A missing, repeated or malformed token is answered as Unknown without
    // touching the store. The store is searched by the token's SHA-256 hex digest, not by the
    // token itself.
    if (tokens.size() == 1 && IsHexToken(token, kTokenBytes * 2))
        out = Store.Confirm(Sha256Hex(token), Now());
    else
        out.Outcome = TConfirmOutcome::Unknown;

    switch (out.Outcome) {
    case TConfirmOutcome::Confirmed:
    case TConfirmOutcome::WasConfirmed: {
        // Confirmed means that this request did the confirming, and it is the only case that is
        // logged. WasConfirmed, for a link opened again, gets the same page with the "was already"
        // wording.
        bool now = out.Outcome == TConfirmOutcome::Confirmed;
        if (now)
            Log("email address confirmed");
        SendPage(Res, 200, ConfirmedPage(out, now));
        return;
    }
    case TConfirmOutcome::Expired:
        // 410 tells a client that this link will not work again.
        SendPage(Res, 410, ExpiredPage(out));
        return;
    case TConfirmOutcome::Unknown:
        // With an unknown token there is no stored language to go by, so the page carries both
        // German and English.
        SendPage(Res, 404,
                 Page("en", "Unknown link",
                      "<div class=\"card\" id=\"unknown\"><h1>Ungültiger Link · Unknown "
                      "link</h1><p lang=\"de\">Dieser Bestätigungslink ist nicht gültig.</p>"
                      "<p>This confirmation link is not valid.</p></div>"));
        return;
    // Failed leaves the switch, as does any outcome not listed here, and reaches the 500 page
    // below; every other case returns first.
    case TConfirmOutcome::Failed:
        break;
    }
    // Only this path logs the store's error text, and only after LogSafe has filtered it.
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
    // Both lists are read with the same now. If the mail list fails, the registrations are not
    // read at all, and err then names whichever call failed.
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
    // A read failure answers 500 rather than showing empty lists, so that an error is not mistaken
    // for an empty outbox.
    if (!ReadOutbox(mails, regs)) {
        SendPage(Res, 500, Page("en", "Outbox", "<h1>Outbox</h1><p>The store cannot be read.</p>"));
        return;
    }
    // The JSON link repeats the outbox key in its query, because the outbox pages answer only
    // requests that carry it.
    std::string b =
        "<h1>Outbox</h1><p>Emails sent by the local registration service, newest "
        "first (at most " +
        std::to_string(kListLimit) +
        "). Reload the page to see new ones. Also as <a href=\"/outbox.json?key=" + OutboxKey +
        "\">JSON</a>.</p><h2>Registrations</h2>";
    b += RegistrationsTable(regs);
    b += "<h2>Emails</h2>";
    // An empty mail list gets its own marked paragraph, as an empty registration list does in
    // RegistrationsTable.
    if (mails.empty())
        b += "<p id=\"no-mail\">No email has been sent yet.</p>";
    for (const auto& m : mails)
        b += MailArticle(m);
    SendPage(Res, 200, Page("en", "Outbox", b));
}

// The same data as the HTML outbox, for scripts: registrations first, then mails. Each text field
// goes through Str, so the JSON writer escapes whatever bytes it holds.
void TRegistrationServer::TImpl::HandleOutboxJson(THttpResponse& Res) {
    std::vector<TOutboxMail> mails;
    std::vector<TRegistrationView> regs;
    if (!ReadOutbox(mails, regs)) {
        // A fixed body, so a failed read needs no writer.
        SendJson(Res, 500, "{\"status\":\"error\",\"code\":\"internal\"}");
        return;
    }
    TJsonOut out;
    auto& w = out.W;
    // Short form of out.Str for the many string fields below.
    const auto str = [&out](const char* Name, const std::string& Value) { out.Str(Name, Value); };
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
        // Written as the stored number even when the registration is unconfirmed; the HTML table
        // shows a dash for the value 0.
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
        // The full link, unlike the HTML page, which keeps only the link's path and query.
        str("link", m.Link);
        str("lang", m.Lang);
        str("state", m.State);
        w.Key("sent_at");
        w.Int64(m.SentAt);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    SendJson(Res, 200, out.Text());
}

// The start page names the installer's current size. It gives no link to the outbox, because the
// outbox address needs the key, which this page does not show.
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

// The installer, as a download host serves it: with a strong ETag, and "Range: bytes=N-" (when
// an If-Range names this ETag, or is absent) answered with the rest of the file, so that a
// client can resume a broken download.
void TRegistrationServer::TImpl::HandleInstaller(const THttpRequest& Req, THttpResponse& Res) {
    // Every reply, whether whole, partial or refused, carries the ETag and Accept-Ranges, so that
    // a client can send a matching If-Range next time.
    const size_t size = Installer->size();
    Res.Set("Content-Disposition", "attachment; filename=\"nomvariqVV.exe\"");
    Res.Set("Content-Type", "application/vnd.microsoft.portable-executable");
    Res.Set("Accept-Ranges", "bytes");
    Res.Set("ETag", InstallerTag);
    // Shared with other replies instead of copied; a 416 drops it again.
    Res.SharedBody = Installer;
    const std::string range = Req.Header("Range");
    const std::string ifRange = Req.Header("If-Range");
    size_t from = 0;
    // Only the open-ended form "bytes=N-" with 1 to 15 digits is accepted. "bytes=100-" has length
    // 10, starts with "bytes=", ends in '-', and its first non-digit from position 6 on is at
    // index 9, its last; its 3 digits are within 15. "bytes=-500", "bytes=0-99", a list, or any
    // If-Range other than this ETag fail the test, and those requests get the whole file with
    // status 200.
    const bool ranged = range.size() > 7 && range.compare(0, 6, "bytes=") == 0 &&
                        range.back() == '-' &&
                        range.find_first_not_of("0123456789", 6) == range.size() - 1 &&
                        range.size() - 7 <= 15 && (ifRange.empty() || ifRange == InstallerTag);
    if (ranged) {
        // At most 15 digits stay below 10^15, well inside unsigned long long, so stoull cannot
        // throw here.
        from = static_cast<size_t>(std::stoull(range.substr(6, range.size() - 7)));
        if (from >= size) {
            Res.Status = 416;
            Res.Set("Content-Range", "bytes */" + std::to_string(size));
            Res.SharedBody.reset();
            return;
        }
        // For "bytes=100-" on a 1000-byte file, the reply is 206 with "bytes 100-999/1000", and
        // the body starts at offset 100.
        Res.Status = 206;
        Res.Set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) +
                                     "/" + std::to_string(size));
        Res.SharedFrom = from;
    }
    // At most one download is cut while the service runs. exchange sets the flag and returns its
    // old value atomically, so among concurrent GETs only the first sees false. HEAD and other
    // methods never use up the cut, and a negative CutInstallerOnce turns the cut off.
    if (Config.CutInstallerOnce >= 0 && Req.Method == "GET" && !InstallerCut.exchange(true)) {
        Res.CutAfter = Config.CutInstallerOnce;
        Log("cutting this download of the installer after " +
            std::to_string(Config.CutInstallerOnce) + " bytes");
    }
}

} // namespace kelvo
