// The registration endpoint: the countries list, register requests and status questions.
#include "KelvoServerImpl.h"

#include "KelvoServerPhrases.h"
#include "KelvoServerText.h"

#include <algorithm>
#include <optional>

namespace kelvo {

namespace {

// Counted in characters by Utf8Length, not in bytes, so a 100-letter name with accented letters
// passes even though it is longer than 100 bytes.
constexpr size_t kMaxNameChars = 100;

std::string Minutes(bool German, int64_t Seconds) {
    // Rounds up to whole minutes and never says less than one: 61 s gives (61 + 59) / 60 = 2, 59 s
    // gives 1, and 0 or a negative wait also gives 1.
    int64_t m = std::max<int64_t>(1, (Seconds + 59) / 60);
    return Say(m == 1 ? phMinute : phMinutes, German, {{"n", std::to_string(m)}});
}

// The same "internal" code and 500 status that Refuse uses, but the message is in the user's
// language.
TApiReply Unavailable(bool German) {
    return ApiError(500, "internal", Say(phUnavailable, German));
}

// Keeps only what comes before the first ';', trimmed and lower-cased, so
// "Application/X-WWW-Form-Urlencoded; charset=UTF-8" compares equal to
// "application/x-www-form-urlencoded".
std::string MediaType(const std::string& ContentType) {
    return AsciiLower(TrimBlanks(ContentType.substr(0, ContentType.find(';'))));
}

// Multipart bodies are not forms we read; one that is not even well formed is unreadable.
bool IsWellFormedMultipart(const std::string& ContentType, const std::string& Body) {
    // Searches a lower-cased copy but cuts the original at the same index, because lower-casing
    // keeps the length; the boundary keeps its own case, which matters since the body is compared
    // case-sensitively. The 9 below is the length of "boundary=".
    size_t at = AsciiLower(ContentType).find("boundary=");
    if (at == std::string::npos)
        return false;
    std::string boundary = TrimBlanks(ContentType.substr(at + 9));
    boundary = boundary.substr(0, boundary.find(';'));
    // A quoted value such as "abc" becomes abc.
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty())
        return false;
    // Only the opening delimiter at the very start and a closing delimiter somewhere are checked;
    // the parts are not read. With boundary x the body must begin "--x\r\n" and contain
    // "\r\n--x--".
    const std::string open = "--" + boundary + "\r\n";
    return Body.compare(0, open.size(), open) == 0 &&
           Body.find("\r\n--" + boundary + "--") != std::string::npos;
}

// The "countries" array in one language, sorted by name as people look names up.
std::string CountriesArray(const std::vector<TServiceCountry>& Countries, bool German) {
    // Sorts pointers so that Countries itself keeps its order; the pointers are used only inside
    // this call.
    std::vector<const TServiceCountry*> order;
    for (const auto& c : Countries)
        order.push_back(&c);
    auto name = [German](const TServiceCountry* C) -> const std::string& {
        return German ? C->NameDe : C->NameEn;
    };
    // SortKey decides first and the raw name breaks ties; names equal in both keep their input
    // order because the sort is stable.
    std::stable_sort(order.begin(), order.end(), [&](auto* A, auto* B) {
        std::string ka = SortKey(name(A)), kb = SortKey(name(B));
        return ka != kb ? ka < kb : name(A) < name(B);
    });
    TJsonOut out;
    out.W.StartArray();
    for (const auto* c : order) {
        out.W.StartObject();
        out.Str("iso", c->Iso);
        out.Str("name", name(c));
        out.W.EndObject();
    }
    out.W.EndArray();
    return out.Text();
}

// The fields of a register request, trimmed, the country code in capitals.
struct TRegisterForm {
    std::string First, Last, Email, Country;
};

// A missing field becomes an empty string, which CheckRegisterForm then reports. Only ASCII
// letters are raised, so "de" becomes "DE".
TRegisterForm ReadRegisterForm(const std::map<std::string, std::string>& Form) {
    auto field = [&](const char* Name) {
        auto it = Form.find(Name);
        return it == Form.end() ? std::string() : TrimBlanks(it->second);
    };
    TRegisterForm f{field("first_name"), field("last_name"), field("email"), field("country")};
    for (char& c : f.Country)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return f;
}

// What is said about one of the two names.
struct TNamePhrases {
    // Sent back as the reply's code, naming the field that is wrong.
    const char* Code;
    TPhrase Empty, Long, Bad;
};

// Empty, then too long, then control characters; the first that applies is the answer. Form errors
// go out with HTTP 200 and status "error", so the client reads them as JSON.
std::optional<TApiReply> CheckName(const std::string& Name, const TNamePhrases& P, bool German) {
    if (Name.empty())
        return ApiError(200, P.Code, Say(P.Empty, German));
    if (Utf8Length(Name) > kMaxNameChars)
        return ApiError(200, P.Code, Say(P.Long, German));
    if (HasControlChars(Name))
        return ApiError(200, P.Code, Say(P.Bad, German));
    return std::nullopt;
}

// The first field that is wrong, in the order the form shows them.
std::optional<TApiReply> CheckRegisterForm(const TRegisterForm& F, bool German,
                                           const std::vector<TServiceCountry>& Countries) {
    const TNamePhrases first{"first_name", phFirstNameEmpty, phFirstNameLong, phFirstNameBad};
    const TNamePhrases last{"last_name", phLastNameEmpty, phLastNameLong, phLastNameBad};
    if (auto e = CheckName(F.First, first, German))
        return e;
    if (auto e = CheckName(F.Last, last, German))
        return e;
    if (!IsPlausibleEmail(F.Email))
        return ApiError(200, "email", Say(phEmailInvalid, German));
    // The code must equal a known Iso exactly after raising; an empty country fails here too.
    bool known = std::any_of(Countries.begin(), Countries.end(),
                             [&](const TServiceCountry& C) { return C.Iso == F.Country; });
    if (!known)
        return ApiError(200, "country", Say(phCountryMissing, German));
    return std::nullopt;
}

// The request as the store takes it, with the confirmation e-mail in the user's language.
TRegisterInput MakeRegisterInput(const TRegisterForm& F, bool German, const std::string& Client,
                                 const std::string& PollToken, const std::string& ConfirmToken,
                                 const std::string& BaseUrl) {
    TRegisterInput in;
    in.FirstName = F.First;
    in.LastName = F.Last;
    in.Email = F.Email;
    // A key in which addresses differing only in ASCII letter case are equal.
    in.EmailKey = AsciiLower(F.Email);
    in.Country = F.Country;
    in.Lang = German ? "de" : "en";
    in.ClientAddress = Client;
    // The store gets only hashes of the two tokens; the plain confirmation token travels in the
    // mail link and the plain poll token back to the client.
    in.PollHash = Sha256Hex(PollToken);
    in.ConfirmHash = Sha256Hex(ConfirmToken);
    in.MailLink = BaseUrl + "/confirm?t=" + ConfirmToken;
    in.MailSubject = Say(phMailSubject, German);
    in.MailBody =
        Say(phMailBody, German, {{"first", F.First}, {"last", F.Last}, {"link", in.MailLink}});
    return in;
}

} // namespace

std::string ToJson(const TApiReply& R) {
    TJsonOut out;
    auto& w = out.W;
    const auto str = [&out](const char* Name, const std::string& Value) { out.Str(Name, Value); };
    w.StartObject();
    str("status", R.Status);
    str("code", R.Code);
    str("message", R.Message);
    // With CountriesJson set the reply carries only status, code, message and the array; otherwise
    // it carries the registration fields.
    if (!R.CountriesJson) {
        w.Key("blocked");
        w.Bool(R.Blocked);
        w.Key("resent");
        w.Bool(R.Resent);
        str("email", R.Email);
        // The product name appears only when WithProduct is set; otherwise the key is there with
        // an empty string.
        str("product", R.WithProduct ? std::string(kProduct) : std::string());
        str("poll_token", R.PollToken);
    } else {
        w.Key("countries");
        // Inserts the array text as already written, without parsing or escaping it again; it was
        // built once by PrepareCountries.
        w.RawValue(R.CountriesJson->data(), R.CountriesJson->size(), rapidjson::kArrayType);
    }
    w.EndObject();
    return out.Text();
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
    // Matches by suffix, so "/kelvo_api.php", "/x/kelvo_api.php" and "/foo_kelvo_api.php" all
    // count as the endpoint.
    return Path.size() >= suffix.size() &&
           Path.compare(Path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool TRegistrationServer::TImpl::PrepareCountries(std::string& Err) {
    std::string warning;
    if (!LoadServiceCountries(Config.CountriesJson, Config.CountriesGermanMo, Countries, warning,
                              Err))
        return false;
    if (!warning.empty())
        Log("warning: " + warning);
    // Both languages are rendered once at start-up, so the countries action only hands out a
    // pointer to one of them.
    CountriesDe = CountriesArray(Countries, true);
    CountriesEn = CountriesArray(Countries, false);
    return true;
}

void TRegistrationServer::TImpl::HandleApi(const THttpRequest& Req, THttpResponse& Res) {
    TApiReply reply;
    std::map<std::string, std::string> form;
    std::string formErr;
    bool german = false;
    const std::string contentType = Req.Header("Content-Type");
    const std::string media = MediaType(contentType);
    // Multipart is tested first: a malformed one gets 400, a well-formed one falls through to the
    // 415 below like any other type that is not a URL-encoded form. These early messages are in
    // English because lang has not been read yet.
    if (media == "multipart/form-data" && !IsWellFormedMultipart(contentType, Req.Body)) {
        reply = ApiError(400, "bad_request", "The request could not be read.");
    } else if (media != "application/x-www-form-urlencoded") {
        reply = ApiError(415, "content_type", "The request must be sent as a form.");
    } else if (!ParseFormBody(Req.Body, form, formErr)) {
        reply = ApiError(400, "bad_request", "The request could not be read (" + formErr + ").");
    } else {
        // operator[] adds an empty entry when lang or action is missing; any lang other than "de"
        // means English.
        german = form["lang"] == "de";
        const std::string& action = form["action"];
        if (action == "countries") {
            reply.Status = "ok";
            // Points into TImpl's own strings, which outlive the reply; ToJson reads it before
            // this function returns.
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
    const TRegisterForm form = ReadRegisterForm(Form);
    if (auto e = CheckRegisterForm(form, German, Countries))
        return *e;
    std::string pollToken = RandomToken(kTokenBytes);
    std::string confirmToken = RandomToken(kTokenBytes);
    // An empty token means no random bytes could be had, and the user gets the 500 reply without
    // the store being touched.
    if (pollToken.empty() || confirmToken.empty())
        return Unavailable(German);
    TRegisterOutput out = Store.Register(
        MakeRegisterInput(form, German, Client, pollToken, confirmToken, BaseUrl()), Now());
    return AnswerRegistration(out, German, pollToken);
}

TApiReply TRegistrationServer::TImpl::AnswerRegistration(const TRegisterOutput& Out, bool German,
                                                         const std::string& PollToken) const {
    TApiReply r;
    r.Email = Out.Email;
    const TPhraseValue email{"email", Out.Email};
    // Pending and Resent both hand out the fresh poll token; Existing and Already give none, and
    // Already also leaves out the product.
    switch (Out.Outcome) {
    case TRegOutcome::Pending:
    case TRegOutcome::Resent:
        r.Status = "pending";
        r.Resent = Out.Outcome == TRegOutcome::Resent;
        r.PollToken = PollToken;
        r.WithProduct = true;
        r.Message = Say(r.Resent ? phSentAgain : phSent, German, {email});
        Log(r.Resent ? "confirmation email sent again" : "registration pending");
        return r;
    case TRegOutcome::Existing:
        r.Status = "existing";
        r.WithProduct = true;
        r.Message = Say(phExisting, German, {email});
        return r;
    case TRegOutcome::Already:
        r.Status = "already";
        r.Message = Say(phAlready, German, {email});
        return r;
    case TRegOutcome::Blocked: {
        TApiReply b = ApiError(200, "blocked",
                               Say(phBlocked, German, {{"wait", Minutes(German, Out.RetryAfter)}}));
        b.Blocked = true;
        Log("register request blocked");
        return b;
    }
    // Failed leaves the switch for the shared logging and 500 reply below.
    case TRegOutcome::Failed:
        break;
    }
    Log("storage error: " + LogSafe(Out.Error));
    return Unavailable(German);
}

TApiReply TRegistrationServer::TImpl::Status(const std::map<std::string, std::string>& Form,
                                             bool German) {
    auto it = Form.find("token");
    std::string token = it == Form.end() ? std::string() : TrimBlanks(it->second);
    TPollOutput out;
    // The token is trimmed first; only a hex string of kTokenBytes * 2 characters is looked up, by
    // the same hash that Register stored, and anything else is Unknown without asking the store.
    if (IsHexToken(token, kTokenBytes * 2))
        out = Store.Status(Sha256Hex(token), Now());
    else
        out.Outcome = TPollOutcome::Unknown;

    TApiReply r;
    r.Email = out.Email;
    const TPhraseValue email{"email", out.Email};
    switch (out.Outcome) {
    case TPollOutcome::Pending:
        r.Status = "pending";
        r.WithProduct = true;
        r.Message = Say(phPending, German, {email});
        return r;
    case TPollOutcome::Confirmed:
        r.Status = "confirmed";
        r.WithProduct = true;
        r.Message = Say(phConfirmed, German, {email});
        return r;
    case TPollOutcome::Expired: {
        // An error to the client, but it still names the address the expired request was for.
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
    return Unavailable(German);
}

} // namespace kelvo
