/*
 * Client side of the registration service. Each public call turns its arguments into a list of
 * "name=value" strings. PostForm percent-encodes that list into a form body, posts it with a fresh
 * THttpClient, caps the reply at kMaxReplyBytes and parses it into a JSON object that keeps
 * numbers as text. Call maps that object onto a TRegResult, and LoadCountries maps it onto a
 * country list. Both catch exceptions, so failures come back as values. JsonStr and JsonBool read
 * single members, and the first of duplicate members counts.
 */
#include "KelvoApi.h"

#include "KelvoHttp.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <exception>
#include <string_view>
#include <vector>

namespace kelvo {

namespace {

const char* const kFormContentType = "application/x-www-form-urlencoded; charset=utf-8";
const char* const kInvalidReply = "Invalid server response";
const char* const kNoCountryList = "No country list in response";
const char* const kReplyTooLarge = "Reply too large";

// These are the unreserved characters of RFC 3986, which UrlEncode leaves as they are.
bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// StringRef points at Name's bytes without copying them. Name therefore has to outlive the lookup,
// which it does because the key Value lives only for this statement.
const rapidjson::Value* FindMember(const rapidjson::Value* Obj, const std::string& Name) {
    if (!Obj || !Obj->IsObject())
        return nullptr;
    // FindMember returns the first of duplicate members.
    const auto it = Obj->FindMember(rapidjson::Value(
        rapidjson::StringRef(Name.data(), static_cast<rapidjson::SizeType>(Name.size()))));
    return it == Obj->MemberEnd() ? nullptr : &it->value;
}

// True when Text is a number as JSON writes it: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]?
// [0-9]+)?
bool IsJsonNumber(std::string_view Text) {
    // Worked examples: "-0.5e+3" passes. In "01" the leading 0 is taken alone and the '1' is left
    // over, so i != size and the text is refused. In "1." the dot needs at least one digit after
    // it and the text is refused.
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < Text.size() && Text[i] >= '0' && Text[i] <= '9')
            ++i;
        return i > from;
    };
    if (i < Text.size() && Text[i] == '-')
        ++i;
    if (i < Text.size() && Text[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < Text.size() && Text[i] == '.' && (++i, !digits()))
        return false;
    if (i < Text.size() && (Text[i] == 'e' || Text[i] == 'E')) {
        ++i;
        if (i < Text.size() && (Text[i] == '+' || Text[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == Text.size();
}

// The reply with every well-formed number outside strings written as a string of its own text.
// The reader refuses numbers beyond a double's range even when it keeps numbers as text; this
// form gives the same values without that limit.
std::string NumbersAsStrings(std::string_view Json) {
    std::string out;
    out.reserve(Json.size() + 64);
    bool inString = false;
    for (std::size_t i = 0; i < Json.size();) {
        const char c = Json[i];
        if (inString) {
            out += c;
            // The byte after a backslash is copied unexamined, so an escaped quote such as \" does
            // not end the string.
            if (c == '\\' && i + 1 < Json.size()) {
                out += Json[i + 1];
                i += 2;
                continue;
            }
            inString = c != '"';
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i;
            while (end < Json.size() &&
                   std::string_view("+-.eE0123456789").find(Json[end]) != std::string_view::npos)
                ++end;
            const std::string_view number = Json.substr(i, end - i);
            if (IsJsonNumber(number)) {
                out += '"';
                out += number;
                out += '"';
            } else {
                out += number; // left for the reader to refuse
            }
            i = end;
        } else {
            inString = c == '"';
            out += c;
            ++i;
        }
    }
    return out;
}

} // namespace

// Each byte is encoded on its own, so UTF-8 "é" (C3 A9) becomes %C3%A9. Reserving three times the
// size covers the case where every byte is escaped.
std::string UrlEncode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string JsonStr(const rapidjson::Value* Obj, const std::string& Name) {
    const rapidjson::Value* v = FindMember(Obj, Name);
    if (!v)
        return {};
    if (v->IsString())
        return std::string(v->GetString(), v->GetStringLength());
    if (v->IsBool())
        return v->GetBool() ? "true" : "false";
    // Writer prints the number in the form that rapidjson holds it in.
    if (v->IsNumber()) {
        // Replies are parsed with numbers kept as text; this covers documents parsed otherwise.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        v->Accept(writer);
        return std::string(buffer.GetString(), buffer.GetSize());
    }
    return {}; // null, object, array
}

bool JsonBool(const rapidjson::Value* Obj, const std::string& Name) {
    const rapidjson::Value* v = FindMember(Obj, Name);
    return v && v->IsBool() && v->GetBool();
}

TRegCode ParseRegCode(const std::string& Code) {
    if (Code.empty())
        return rcNone;
    if (Code == "token")
        return rcToken;
    if (Code == "no_pending")
        return rcNoPending;
    return rcOther;
}

// ---------------------------------------------------------------------------------------------

TKelvoApi::TKelvoApi(const std::string& AUrl, const std::string& ALang)
    : FUrl(AUrl), FLang(ALang) {}

// The client is built anew in each PostForm, so new values apply from the next call on.
void TKelvoApi::SetTimeouts(long AConnectTimeoutMs, long AResponseTimeoutMs) {
    FConnectTimeoutMs = AConnectTimeoutMs;
    FResponseTimeoutMs = AResponseTimeoutMs;
}

void TKelvoApi::PostForm(const std::vector<std::string>& Fields,
                         std::unique_ptr<rapidjson::Document>& Reply, std::string& Err) {
    // Both outputs are cleared first, so a failing call never leaves a stale reply or message
    // behind.
    Reply.reset();
    Err.clear();

    std::string form;
    for (const std::string& line : Fields) {
        if (!form.empty())
            form += '&';
        // A field is split at its first '=' only, so "email=a=b" is sent as email=a%3Db. A field
        // without '=' is sent as a name with an empty value.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            form += UrlEncode(line);
            form += '=';
        } else {
            form += UrlEncode(line.substr(0, eq));
            form += '=';
            form += UrlEncode(line.substr(eq + 1));
        }
    }

    THttpClient client;
    client.UserAgent = kUserAgent;
    client.ConnectTimeoutMs = FConnectTimeoutMs;
    client.ResponseTimeoutMs = FResponseTimeoutMs;
    client.TotalTimeoutMs = FDeadlineMs;
    client.Headers = {{"Content-Type", kFormContentType}};

    std::string body;
    bool tooLarge = false;
    // Refuse an announced oversize reply before reading it, and any reply that grows past the
    // cap while it arrives.
    client.OnReceiveData = [&tooLarge](int64_t ContentLength, int64_t, bool& Abort) {
        if (ContentLength > static_cast<int64_t>(kMaxReplyBytes)) {
            tooLarge = true;
            Abort = true;
        }
    };
    const THttpResult r = client.Post(FUrl, form, [&](const char* Data, size_t Size) {
        // body.size() never exceeds the cap, so this subtraction cannot wrap. Example: with 1 048
        // 000 bytes held, a chunk of 1 000 exceeds the 576 left and is refused.
        if (Size > kMaxReplyBytes - body.size()) {
            tooLarge = true;
            return false;
        }
        body.append(Data, Size);
        return true;
    });

    // This test comes before r.Ok because cutting the transfer short may also fail the request. An
    // error status still wins over the size message, so an oversize 404 reports its status text.
    if (tooLarge) {
        Err = r.Status == 200 ? kReplyTooLarge : HttpStatusText(r.Status);
        return;
    }
    if (!r.Ok) {
        Err = r.Error;
        return;
    }
    if (r.Status != 200) {
        Err = HttpStatusText(r.Status);
        return;
    }
    auto doc = std::make_unique<rapidjson::Document>();
    // Iterative parsing: a deeply nested reply must not exhaust the worker's stack.
    constexpr unsigned kFlags =
        rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
    doc->Parse<kFlags>(body.data(), body.size());
    // The second parse runs only for a number beyond a double's range. Any other parse error falls
    // straight through to the refusal below.
    if (doc->HasParseError() && doc->GetParseError() == rapidjson::kParseErrorNumberTooBig) {
        const std::string quoted = NumbersAsStrings(body);
        doc = std::make_unique<rapidjson::Document>();
        doc->Parse<kFlags>(quoted.data(), quoted.size());
    }
    // A reply that parses as an array, string or number is refused as well, since every reader
    // expects members.
    if (doc->HasParseError() || !doc->IsObject()) {
        Err = kInvalidReply;
        return;
    }
    Reply = std::move(doc);
}

void TKelvoApi::ParseResult(const rapidjson::Value* Reply, TRegResult& Result) {
    // The result is reset first, so members missing from the reply stay empty or false. A missing
    // or unknown status, including "", becomes rsError.
    Result = TRegResult{};
    const std::string status = JsonStr(Reply, "status");
    if (status == "pending")
        Result.Status = rsPending;
    else if (status == "existing")
        Result.Status = rsExisting;
    else if (status == "already")
        Result.Status = rsAlready;
    else if (status == "confirmed")
        Result.Status = rsConfirmed;
    else
        Result.Status = rsError;
    Result.Code = JsonStr(Reply, "code");
    Result.CodeKind = ParseRegCode(Result.Code);
    Result.Msg = JsonStr(Reply, "message");
    Result.Blocked = JsonBool(Reply, "blocked");
    Result.Resent = JsonBool(Reply, "resent");
    Result.Email = JsonStr(Reply, "email");
    Result.Product = JsonStr(Reply, "product");
    Result.PollToken = JsonStr(Reply, "poll_token");
}

TRegResult TKelvoApi::Call(const std::vector<std::string>& Fields) {
    TRegResult result;
    try {
        std::unique_ptr<rapidjson::Document> reply;
        std::string err;
        PostForm(Fields, reply, err);
        // When the transport fails without a message, err stays empty and reply stays null.
        // ParseResult then finds no members, and the result is rsError with empty fields.
        if (!err.empty()) {
            result.Status = rsNetwork;
            result.Msg = err;
            return result;
        }
        ParseResult(reply.get(), result);
    } catch (const std::exception& e) {
        // The result is reset so that fields already filled before the throw do not mix with the
        // network status.
        result = TRegResult{};
        result.Status = rsNetwork;
        result.Msg = e.what();
    }
    return result;
}

TRegResult TKelvoApi::Register(const std::string& FirstName, const std::string& LastName,
                               const std::string& Email, const std::string& Country) {
    // Every value is encoded by PostForm, so names and emails may hold '=', '&' or non-ASCII text.
    return Call({"action=register", "lang=" + FLang, "first_name=" + FirstName,
                 "last_name=" + LastName, "email=" + Email, "country=" + Country});
}

TRegResult TKelvoApi::CheckStatus(const std::string& Token) {
    return Call({"action=status", "lang=" + FLang, "token=" + Token});
}

bool TKelvoApi::LoadCountries(std::vector<TCountry>& Countries, std::string& Err) {
    Countries.clear();
    Err.clear();
    try {
        std::unique_ptr<rapidjson::Document> reply;
        PostForm({"action=countries", "lang=" + FLang}, reply, Err);
        if (!Err.empty())
            return false;
        const rapidjson::Value* r = reply.get();
        // Any status but "ok" is a refusal from the server. Even with neither code nor message,
        // Err becomes a single blank and is therefore not empty.
        if (JsonStr(r, "status") != "ok") {
            Err = JsonStr(r, "code") + " " + JsonStr(r, "message");
            return false;
        }
        const rapidjson::Value* list = FindMember(r, "countries");
        if (!list || !list->IsArray()) {
            Err = kNoCountryList;
            return false;
        }
        if (list->Empty())
            return false; // an empty list is no error of the transport; Err stays empty
        for (const rapidjson::Value& element : list->GetArray()) {
            // Anything but an object cannot name a country; skip it rather than offer a blank.
            if (!element.IsObject())
                continue;
            // A missing "iso" or "name" member gives an empty string rather than skipping the
            // element.
            Countries.push_back({JsonStr(&element, "iso"), JsonStr(&element, "name")});
        }
        // This is reached when every element was a non-object. Unlike an empty list, it reports
        // kNoCountryList.
        if (Countries.empty()) {
            Err = kNoCountryList;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        // The list may hold countries pushed before the throw. Clearing it keeps the promise that
        // only a true return comes with countries.
        Countries.clear();
        Err = e.what();
        return false;
    }
}

} // namespace kelvo
