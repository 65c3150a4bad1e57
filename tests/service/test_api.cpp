// The registration service client against a scripted loopback HTTPS server: the wire format
// byte for byte, the mapping of every kind of reply, and transport failures.
#include "KelvoApi.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {
namespace {

// Every reply in these fixtures is scripted for this one path, and each recorded request is
// checked against it.
const char* const kPath = "/vollversion/kelvo_api.php";

// Percent-decoding as a form parser on the other side would do it (no '+' for blank).
std::string PercentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A '%' is decoded only when two more characters follow it, so a short tail such as "%4"
        // at the very end is copied as it is. The two characters go through std::stoi in base 16,
        // so the input is expected to be encoder output, whose escapes are hex. A '+' stays '+',
        // which matches UrlEncode writing a blank as %20.
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits a body into name/value pairs in wire order and keeps duplicates, so comparing with a
// case's Fields also checks field order. The loop runs while start <= size, so an empty body
// yields one ("", "") pair and a trailing '&' adds an empty last pair.
std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        const std::string part = body.substr(start, end - start);
        const size_t eq = part.find('=');
        // With no '=' the whole piece is the name and the value is empty; otherwise the value is
        // everything after the first '=', so "v=a=b" gives name "v" and value "a=b".
        fields.emplace_back(PercentDecode(part.substr(0, eq)),
                            eq == std::string::npos ? "" : PercentDecode(part.substr(eq + 1)));
        // Stepping past the '&' moves start to size + 1 after the last piece, which ends the loop.
        start = end + 1;
    }
    return fields;
}

// A client pointed at a fresh server whose endpoint answers with Reply.
class ApiTest : public ::testing::Test {
  protected:
    // Installs the reply for the fixture path; the loops below call it again for each case before
    // making their requests.
    void Answer(TScriptedReply Reply) { FServer.Serve(kPath, std::move(Reply)); }
    void AnswerJson(const std::string& Json) { Answer(TScriptedReply::Json(Json)); }
    // Builds a new client on every call, so nothing carries over between requests; Lang becomes
    // the lang field of every body it sends.
    TKelvoApi Api(const std::string& Lang = "de") { return TKelvoApi(FServer.Url(kPath), Lang); }
    // Fails the test unless exactly one request was recorded. On an empty list it returns an empty
    // request instead of calling front(), so the checks that follow fail rather than crash.
    TRecordedRequest OnlyRequest() {
        const auto requests = FServer.Requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? TRecordedRequest{} : requests.front();
    }

    TTestServer FServer;
};

// ----- UrlEncode -----------------------------------------------------------------------------

TEST(UrlEncode, EncodesEveryByteButTheUnreservedOnes) {
    // Unreserved bytes are letters, digits and "-._~". Every other byte becomes an upper-case %XX
    // escape, including '+', '*', ''', NUL, 0x7F and 0xFF, and a blank becomes %20 rather than
    // '+'.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"\xC3\xBC x", "%C3%BC%20x"}, // ü, blank, x
        {"a=b&c", "a%3Db%26c"},
        {"+*'", "%2B%2A%27"},
        {"~-._", "~-._"},
        {"\xE2\x82\xAC", "%E2%82%AC"}, // €
        {"AZaz09", "AZaz09"},
        {"/?#%\"", "%2F%3F%23%25%22"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
    };
    for (const auto& [text, encoded] : cases)
        EXPECT_EQ(UrlEncode(text), encoded) << text;

    // Every byte value: unreserved ones stay, all others become %XX and decode back.
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    // A string of all 256 byte values, NUL included, covers the whole byte range and must decode
    // back exactly.
    const std::string encoded = UrlEncode(all);
    EXPECT_EQ(PercentDecode(encoded), all);
    // The 66 unreserved bytes (26 + 26 + 10 + 4) stay one character each, and the other 190 take
    // three each: 66 + 570 = 636.
    EXPECT_EQ(encoded.size(), 66u + 3u * (256u - 66u));
    const std::string upperHex = "0123456789ABCDEF";
    // A literal '%' is itself sent as %25, so every '%' in the output starts an escape and must be
    // followed by two upper-case hex digits.
    for (size_t i = encoded.find('%'); i != std::string::npos; i = encoded.find('%', i + 1)) {
        ASSERT_LT(i + 2, encoded.size());
        EXPECT_NE(upperHex.find(encoded[i + 1]), std::string::npos) << "at " << i;
        EXPECT_NE(upperHex.find(encoded[i + 2]), std::string::npos) << "at " << i;
    }
}

// ----- the requests on the wire --------------------------------------------------------------

TEST_F(ApiTest, EachActionPostsItsFieldsInOrderWithExactHeaders) {
    // One reply serves all four cases. The wire checks ignore its content, and its country list
    // only lets LoadCountries finish normally.
    AnswerJson(R"({"status":"ok","countries":[{"iso":"DE","name":"D"}]})");
    // The values cover a two-byte UTF-8 letter, a blank, the separators '=' and '&', the escaped
    // '+', '*' and ''', and '~', which stays as it is.
    const std::string first = "J\xC3\xBCrgen Anna"; // Jürgen Anna
    const std::string last = "a=b&c+d*e'f~g";
    const std::string email = "x+y@example.com";
    const std::string euro = "\xE2\x82\xAC";

    struct TCase {
        const char* Name;
        std::function<void(TKelvoApi&)> Call;
        std::string Body;
        std::vector<std::pair<std::string, std::string>> Fields;
    };
    // On the wire the order is always action, then lang, then the call's own fields; an empty
    // value is still sent, as "name=".
    const TCase cases[] = {
        {"countries",
         [](TKelvoApi& api) {
             std::vector<TCountry> list;
             std::string err;
             api.LoadCountries(list, err);
         },
         "action=countries&lang=de",
         {{"action", "countries"}, {"lang", "de"}}},
        {"register",
         [&](TKelvoApi& api) { api.Register(first, last, email, euro); },
         "action=register&lang=de&first_name=J%C3%BCrgen%20Anna&last_name=a%3Db%26c%2Bd%2Ae%27f~g"
         "&email=x%2By%40example.com&country=%E2%82%AC",
         {{"action", "register"},
          {"lang", "de"},
          {"first_name", first},
          {"last_name", last},
          {"email", email},
          {"country", euro}}},
        {"register with empty values",
         [](TKelvoApi& api) { api.Register("", "", "", ""); },
         "action=register&lang=de&first_name=&last_name=&email=&country=",
         {{"action", "register"},
          {"lang", "de"},
          {"first_name", ""},
          {"last_name", ""},
          {"email", ""},
          {"country", ""}}},
        {"status",
         [](TKelvoApi& api) { api.CheckStatus("tok=en&1 2"); },
         "action=status&lang=de&token=tok%3Den%261%202",
         {{"action", "status"}, {"lang", "de"}, {"token", "tok=en&1 2"}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Requests are cleared for each case so that OnlyRequest sees only the one this call made.
        FServer.ClearRequests();
        TKelvoApi api = Api("de");
        c.Call(api);
        const TRecordedRequest r = OnlyRequest();
        EXPECT_EQ(r.Method, "POST");
        EXPECT_EQ(r.Path, kPath);
        EXPECT_EQ(r.Body, c.Body);
        EXPECT_EQ(DecodeForm(r.Body), c.Fields) << "values arrive whole";
        // Every action must send this User-Agent, exactly one Content-Type with its charset, and
        // no Expect header.
        EXPECT_EQ(r.Header("User-Agent"), "Orvanta Bravuno");
        EXPECT_EQ(r.HeaderCount("Content-Type"), 1u);
        EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
        EXPECT_EQ(r.HeaderCount("Expect"), 0u);
        // Content-Length is the byte count of the encoded body, for example 24 for
        // "action=countries&lang=de".
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.Body.size()));
    }
}

// The language code is passed through untouched and lands as the second field, right after action.
TEST_F(ApiTest, LanguageCodeIsSentAsGiven) {
    AnswerJson(R"({"status":"confirmed"})");
    Api("en").CheckStatus("t");
    EXPECT_EQ(OnlyRequest().Body, "action=status&lang=en&token=t");
}

// ----- register and status replies -----------------------------------------------------------

struct TReplyCase {
    const char* Name;
    std::string Json;
    TRegResult Expected;
};

// The defaults describe an empty result, so Result(rsExisting) means that status with every text
// empty and both flags false. CodeKind is not set here and ExpectSame does not compare it; a
// separate test covers it.
TRegResult Result(TRegStatus Status, std::string Code = "", std::string Msg = "",
                  bool Blocked = false, bool Resent = false, std::string Email = "",
                  std::string Product = "", std::string PollToken = "") {
    TRegResult r;
    r.Status = Status;
    r.Code = std::move(Code);
    r.Msg = std::move(Msg);
    r.Blocked = Blocked;
    r.Resent = Resent;
    r.Email = std::move(Email);
    r.Product = std::move(Product);
    r.PollToken = std::move(PollToken);
    return r;
}

// Compares member by member, so a failure names the field that differs.
void ExpectSame(const TRegResult& Got, const TRegResult& Want) {
    EXPECT_EQ(Got.Status, Want.Status);
    EXPECT_EQ(Got.Code, Want.Code);
    EXPECT_EQ(Got.Msg, Want.Msg);
    EXPECT_EQ(Got.Blocked, Want.Blocked);
    EXPECT_EQ(Got.Resent, Want.Resent);
    EXPECT_EQ(Got.Email, Want.Email);
    EXPECT_EQ(Got.Product, Want.Product);
    EXPECT_EQ(Got.PollToken, Want.PollToken);
}

TEST_F(ApiTest, RepliesMapToResults) {
    // Status must match a known word exactly; any other status, or none, gives rsError. A number
    // or Boolean member becomes its source text (4.50 stays "4.50", 1e400 stays "1e400"), while
    // null, objects and arrays become empty. Blocked counts only as JSON true, the first of
    // duplicate members wins, and member names are case-sensitive. String escapes are resolved and
    // an embedded NUL is kept.
    const TReplyCase cases[] = {
        {"pending with every member",
         R"({"status":"pending","code":"c1","message":"Check your mail","blocked":false,
             "resent":true,"email":"a@b.de","product":"Nomvariq","poll_token":"pt-1"})",
         Result(rsPending, "c1", "Check your mail", false, true, "a@b.de", "Nomvariq", "pt-1")},
        {"existing", R"({"status":"existing"})", Result(rsExisting)},
        {"already", R"({"status":"already","message":"m"})", Result(rsAlready, "", "m")},
        {"confirmed", R"({"status":"confirmed","email":"e"})",
         Result(rsConfirmed, "", "", false, false, "e")},
        {"status in another case", R"({"status":"Pending"})", Result(rsError)},
        {"status ok", R"({"status":"ok"})", Result(rsError)},
        {"status missing", R"({"message":"x"})", Result(rsError, "", "x")},
        {"status empty", R"({"status":""})", Result(rsError)},
        {"status a number", R"({"status":0})", Result(rsError)},
        {"status with blank", R"({"status":"pending "})", Result(rsError)},
        {"code a number", R"({"status":"error","code":42})", Result(rsError, "42")},
        {"code a number keeps its text", R"({"status":"error","code":4.50})",
         Result(rsError, "4.50")},
        {"message null", R"({"status":"error","message":null})", Result(rsError)},
        {"message an object or array", R"({"status":"error","message":{"a":1},"code":[1]})",
         Result(rsError)},
        {"code a Boolean", R"({"status":"error","code":true})", Result(rsError, "true")},
        {"blocked true", R"({"status":"error","blocked":true})", Result(rsError, "", "", true)},
        {"blocked the string true", R"({"status":"error","blocked":"true"})", Result(rsError)},
        {"blocked the number 1", R"({"status":"error","blocked":1})", Result(rsError)},
        {"resent null", R"({"status":"pending","resent":null})", Result(rsPending)},
        {"duplicate members: the first counts",
         R"({"status":"pending","status":"error","message":"first","message":"second",
             "blocked":true,"blocked":false})",
         Result(rsPending, "", "first", true)},
        {"member names are case-sensitive", R"({"Status":"pending","MESSAGE":"x"})",
         Result(rsError)},
        {"escapes are resolved", R"({"status":"error","message":"a\"b\u00fc\n\u20ac"})",
         Result(rsError, "", "a\"b\xC3\xBC\n\xE2\x82\xAC")},
        {"embedded NUL kept", R"({"status":"error","message":"a\u0000b"})",
         Result(rsError, "", std::string("a\0b", 3))},
        {"empty object", "{}", Result(rsError)},
        {"whitespace around", " \r\n\t{\"status\":\"existing\"} \n", Result(rsExisting)},
        // Beyond a double's range: the text is kept, and the rest of the reply still counts.
        {"code beyond a double", R"({"status":"error","code":1e400})", Result(rsError, "1e400")},
        {"code of 400 digits", R"({"status":"error","code":)" + std::string(400, '9') + "}",
         Result(rsError, std::string(400, '9'))},
        {"huge numbers elsewhere",
         R"({"n":[-1E+999,0.5e-999],"status":"pending","m":{"x":)" + std::string(400, '1') +
             R"(},"message":"1e400 stays text","poll_token":"p"})",
         Result(rsPending, "", "1e400 stays text", false, false, "", "", "p")},
    };
    for (const TReplyCase& c : cases) {
        SCOPED_TRACE(c.Name);
        AnswerJson(c.Json);
        // Register and CheckStatus map replies the same way, so each case is checked through both.
        ExpectSame(Api().Register("a", "b", "c@d.e", "DE"), c.Expected);
        ExpectSame(Api().CheckStatus("t"), c.Expected);
    }
}

// The codes the client acts on match exactly; any other code is just another one.
TEST(RegCode, CodeTextsMapToTheirKind) {
    // Only the exact texts token and no_pending have their own kinds, and the empty code is
    // rcNone. Any change in case, blanks or punctuation, a suffix, or a trailing NUL byte gives
    // rcOther.
    const struct {
        std::string Code;
        TRegCode Kind;
    } cases[] = {
        {"token", rcToken},
        {"no_pending", rcNoPending},
        {"", rcNone},
        {"Token", rcOther},
        {"NO_PENDING", rcOther},
        {"token ", rcOther},
        {" token", rcOther},
        {"no-pending", rcOther},
        {"no_pending_x", rcOther},
        {std::string("token\0", 6), rcOther},
        {"internal", rcOther},
        {"blocked", rcOther},
        {"42", rcOther},
    };
    for (const auto& c : cases) {
        // The code is quoted in the trace so that blanks and the empty code show up in a failure
        // message.
        SCOPED_TRACE("\"" + c.Code + "\"");
        EXPECT_EQ(ParseRegCode(c.Code), c.Kind);
    }
}

// Register and status results carry the kind of their code; a failure before any reply has
// none.
TEST_F(ApiTest, ResultsCarryTheKindOfTheirCode) {
    // A null code reads as empty text and so as rcNone, while a numeric code such as 42 becomes
    // text and therefore rcOther.
    const struct {
        const char* Json;
        TRegCode Kind;
    } cases[] = {
        {R"({"status":"error","code":"token","message":"m"})", rcToken},
        {R"({"status":"error","code":"no_pending"})", rcNoPending},
        {R"({"status":"error","code":"internal"})", rcOther},
        {R"({"status":"error","code":42})", rcOther},
        {R"({"status":"error","code":null})", rcNone},
        {R"({"status":"pending"})", rcNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Json);
        AnswerJson(c.Json);
        EXPECT_EQ(Api().CheckStatus("t").CodeKind, c.Kind);
        EXPECT_EQ(Api().Register("a", "b", "c@d.e", "DE").CodeKind, c.Kind);
    }
    // A 500 reply fails as transport before its JSON is read, so the token code in the body is
    // ignored and CodeKind stays rcNone.
    Answer(TScriptedReply::Text(R"({"status":"error","code":"token"})", 500));
    const TRegResult failed = Api().CheckStatus("t");
    EXPECT_EQ(failed.Status, rsNetwork);
    EXPECT_EQ(failed.CodeKind, rcNone);
}

// Failures before a reply object exists: rsNetwork with the text, and the same text from
// LoadCountries.
struct TFailureCase {
    const char* Name;
    TScriptedReply Reply;
    std::string Text;
};

// Takes the reply by value and returns the changed copy, so a case can adjust one setting inline.
TScriptedReply WithStatus(TScriptedReply r, int Status) {
    r.StatusCode = Status;
    return r;
}

// The same pattern for framing, used to send an over-cap body chunked or ended by closing the
// connection.
TScriptedReply Framed(TScriptedReply r, TScriptedReply::TFraming Framing) {
    r.Framing = Framing;
    return r;
}

// A valid JSON object of exactly Size bytes.
std::string PaddedObject(size_t Size) {
    // Size must be at least 29, the combined size of head and tail; PaddedObject(40), for example,
    // holds 11 'x' characters.
    const std::string head = R"({"status":"pending","pad":")";
    const std::string tail = R"("})";
    return head + std::string(Size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ApiTest, UnusableRepliesBecomeNetworkFailures) {
    // One byte over the cap but still a valid object, so only its size can make it fail.
    const std::string overCap = PaddedObject(kMaxReplyBytes + 1);
    // Any status other than 200 gives "HTTP n", even 201 or 204 with a valid body. A body that is
    // not a single JSON object gives "Invalid server response"; this covers trailing text and deep
    // nesting. A body over kMaxReplyBytes gives "Reply too large" whatever its framing, but the
    // 503 case shows that a non-200 status is reported first.
    const TFailureCase cases[] = {
        {"204", TScriptedReply::Status(204), "HTTP 204"},
        {"201 with a valid object", TScriptedReply::Json(R"({"status":"pending"})", 201),
         "HTTP 201"},
        {"404", TScriptedReply::Text("not here", 404), "HTTP 404"},
        {"500 with an object", TScriptedReply::Json(R"({"status":"pending"})", 500), "HTTP 500"},
        {"array", TScriptedReply::Json(R"([{"status":"pending"}])"), "Invalid server response"},
        {"string", TScriptedReply::Json(R"("pending")"), "Invalid server response"},
        {"number", TScriptedReply::Json("42"), "Invalid server response"},
        {"true", TScriptedReply::Json("true"), "Invalid server response"},
        {"null", TScriptedReply::Json("null"), "Invalid server response"},
        {"not JSON", TScriptedReply::Text("<html>busy</html>"), "Invalid server response"},
        {"empty body", TScriptedReply::Json(""), "Invalid server response"},
        {"truncated object", TScriptedReply::Json(R"({"status":"pend)"), "Invalid server response"},
        {"object then garbage", TScriptedReply::Json(R"({"status":"pending"} x)"),
         "Invalid server response"},
        {"malformed huge number", TScriptedReply::Json(R"({"status":"pending","n":01e400})"),
         "Invalid server response"},
        {"huge number then garbage", TScriptedReply::Json(R"({"status":"pending","n":1e400} x)"),
         "Invalid server response"},
        {"deep nesting", TScriptedReply::Json(std::string(512 * 1024, '[')),
         "Invalid server response"},
        {"over the cap, announced", TScriptedReply::Json(overCap), "Reply too large"},
        {"over the cap, chunked",
         Framed(TScriptedReply::Json(overCap), TScriptedReply::TFraming::Chunked),
         "Reply too large"},
        {"over the cap, no length",
         Framed(TScriptedReply::Json(overCap), TScriptedReply::TFraming::Close), "Reply too large"},
        {"over the cap, endless",
         Framed(TScriptedReply::Generated(64LL * 1024 * 1024), TScriptedReply::TFraming::Chunked),
         "Reply too large"},
        {"error status over the cap", WithStatus(TScriptedReply::Json(overCap), 503), "HTTP 503"},
    };
    for (const TFailureCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Answer(c.Reply);
        // A failure comes back as an rsNetwork result whose Msg is the text and whose other
        // members are all empty.
        ExpectSame(Api().Register("a", "b", "c", "d"), Result(rsNetwork, "", c.Text));
        ExpectSame(Api().CheckStatus("t"), Result(rsNetwork, "", c.Text));
        // The list and err start out stale, which shows that a failed load clears the list and
        // overwrites err with the same text the other calls return.
        std::vector<TCountry> list{{"stale", "entry"}};
        std::string err = "stale";
        EXPECT_FALSE(Api().LoadCountries(list, err));
        EXPECT_EQ(err, c.Text);
        EXPECT_TRUE(list.empty());
    }
}

// The cap is inclusive: a reply of exactly kMaxReplyBytes is read both with a length header and
// chunked.
TEST_F(ApiTest, ReplyOfExactlyTheCapIsRead) {
    AnswerJson(PaddedObject(kMaxReplyBytes));
    EXPECT_EQ(Api().Register("a", "b", "c", "d").Status, rsPending);
    Answer(Framed(TScriptedReply::Json(PaddedObject(kMaxReplyBytes)),
                  TScriptedReply::TFraming::Chunked));
    EXPECT_EQ(Api().CheckStatus("t").Status, rsPending);
}

// ----- transport failures --------------------------------------------------------------------

TEST(ApiTransport, FailuresComeBackWithTheTransportMessage) {
    // Nothing listens on the closed port. The plain port is used for the http cases and must never
    // be contacted, which is checked after the loop.
    TLoopbackPort closed(false);
    TLoopbackPort plain(true);
    TTestServer server;
    // These servers present an untrusted certificate and one issued for another host; the
    // handshake must fail before any request reaches them.
    TTestServer untrusted({TTestServer::TCert::Untrusted});
    TTestServer wrongHost({TTestServer::TCert::WrongHost});
    server.Serve("/loop", TScriptedReply::Redirect("/loop"));
    // The chain has six hops, one more than the five redirects the client follows, and it ends at
    // a working endpoint.
    server.ServeRedirectChain("/chain", 6, server.Url("/ok"));
    server.Serve("/ok", TScriptedReply::Json(R"({"status":"pending"})"));
    // A redirect from https to an http address must be refused just like an http endpoint given
    // directly.
    server.Serve("/to-plain", TScriptedReply::Redirect(
                                  "http://127.0.0.1:" + std::to_string(plain.Port()) + "/api"));
    TScriptedReply stall = TScriptedReply::Json(R"({"status":"pending"})");
    // The stalled reply is held back past the response time-out.
    stall.StallBeforeReply = true;
    server.Serve("/stall", stall);
    TScriptedReply dropped = TScriptedReply::Json(R"({"status":"pending","pad":"xxxxxxxx"})");
    // The connection is cut after 10 bytes of a longer reply, so the body arrives short.
    dropped.DropAfter = 10;
    server.Serve("/dropped", dropped);
    untrusted.Serve("/ok", TScriptedReply::Json(R"({"status":"pending"})"));
    wrongHost.Serve("/ok", TScriptedReply::Json(R"({"status":"pending"})"));

    struct TCase {
        const char* Name;
        std::string Url;
        const char* ErrorPart;
        bool AllCalls = true; // false: a slow case, tried with Register only
    };
    const TCase cases[] = {
        {"nothing listening", "https://127.0.0.1:" + std::to_string(closed.Port()) + "/api",
         "connect"},
        {"certificate not trusted", untrusted.Url("/ok"), "certificate"},
        {"certificate for another host", wrongHost.Url("/ok"), "127.0.0.1"},
        {"redirect loop", server.Url("/loop"), "Maximum (5) redirects"},
        {"six redirects", server.Url("/chain"), "Maximum (5) redirects"},
        {"redirect to http", server.Url("/to-plain"), "https://"},
        {"plain http endpoint", "http://127.0.0.1:" + std::to_string(plain.Port()) + "/api",
         "https://"},
        {"stall past the response time-out", server.Url("/stall"), "too slow", false},
        {"connection dropped mid-reply", server.Url("/dropped"), "remaining"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TKelvoApi api(c.Url, "de");
        // Short limits keep the slow cases brief.
        api.SetTimeouts(10000, 1000);
        // Register runs for every case, including the slow one.
        const TRegResult r = api.Register("a", "b", "c", "d");
        EXPECT_EQ(r.Status, rsNetwork);
        // Only part of the text is matched, because the transport's messages carry extra details.
        EXPECT_NE(r.Msg.find(c.ErrorPart), std::string::npos) << r.Msg;
        // A transport failure leaves the code, poll token and e-mail empty.
        EXPECT_TRUE(r.Code.empty() && r.PollToken.empty() && r.Email.empty());
        if (!c.AllCalls)
            continue;

        // curl's texts carry the time a connect took, so the calls agree on the cause only.
        const TRegResult s = api.CheckStatus("t");
        EXPECT_EQ(s.Status, rsNetwork);
        EXPECT_NE(s.Msg.find(c.ErrorPart), std::string::npos) << s.Msg;
        std::vector<TCountry> list;
        std::string err;
        EXPECT_FALSE(api.LoadCountries(list, err));
        EXPECT_NE(err.find(c.ErrorPart), std::string::npos) << err;
    }
    // The listeners are checked after the loop. The plain port never saw a connection, and the
    // certificate failures stopped before any request was recorded.
    EXPECT_FALSE(plain.Contacted()) << "nothing is ever sent to a plain http address";
    EXPECT_EQ(untrusted.RequestCount(), 0u);
    EXPECT_EQ(wrongHost.RequestCount(), 0u);
}

// A server that sends a byte now and then never trips the no-progress limit; the overall
// deadline ends the call all the same.
TEST(ApiTransport, ADrippingServerHitsTheDeadline) {
    TTestServer server;
    TScriptedReply drip = TScriptedReply::Json(R"({"status":"pending","countries":[]})");
    // A byte now and then keeps the transfer making progress, so only the deadline set below can
    // end it.
    drip.DripEvery = std::chrono::milliseconds(100);
    server.Serve("/drip", drip);
    TKelvoApi api(server.Url("/drip"), "de");
    api.SetTimeouts(10000, 2000);
    // The dripped reply takes longer than this deadline, so each of the three calls ends with a
    // "timed out" text.
    api.SetDeadline(800);
    const TRegResult r = api.Register("a", "b", "c", "d");
    EXPECT_EQ(r.Status, rsNetwork);
    EXPECT_NE(r.Msg.find("timed out"), std::string::npos) << r.Msg;
    const TRegResult s = api.CheckStatus("t");
    EXPECT_EQ(s.Status, rsNetwork);
    EXPECT_NE(s.Msg.find("timed out"), std::string::npos) << s.Msg;
    std::vector<TCountry> list;
    std::string err;
    EXPECT_FALSE(api.LoadCountries(list, err));
    EXPECT_NE(err.find("timed out"), std::string::npos) << err;

    // The same drip within the deadline is a normal reply; the deadline is generous here, so
    // that a slow machine does not turn it into the time-out above.
    TScriptedReply quick = TScriptedReply::Json(R"({"status":"existing"})");
    quick.DripEvery = std::chrono::milliseconds(1);
    // With a 1 ms drip and a deadline of 60000, the reply completes and maps to rsExisting, which
    // shows that the deadline alone caused the failures above.
    server.Serve("/drip", quick);
    api.SetDeadline(60000);
    EXPECT_EQ(api.Register("a", "b", "c", "d").Status, rsExisting);
}

// ----- countries -----------------------------------------------------------------------------

TEST_F(ApiTest, CountryRepliesMapToListsAndErrors) {
    struct TCase {
        const char* Name;
        std::string Json;
        bool Ok;
        std::vector<std::pair<std::string, std::string>> Countries;
        std::string Err;
    };
    // The list is filled in reply order. Missing or null members give empty texts, a numeric iso
    // gives its digits, and elements that are not objects are skipped. A status that is not
    // exactly "ok" gives code, a blank and message, for example "lang Unknown language", or " "
    // when both are absent, even if a list is present. A missing or non-array list, or one without
    // object elements, gives "No country list in response"; an empty array returns false with
    // empty err.
    const TCase cases[] = {
        {"list in order",
         R"({"status":"ok","countries":[{"iso":"DE","name":"Deutschland"},
             {"iso":"AT","name":"\u00d6sterreich"},{"iso":"CH","name":"Schweiz"}]})",
         true,
         {{"DE", "Deutschland"}, {"AT", "\xC3\x96sterreich"}, {"CH", "Schweiz"}},
         ""},
        {"members missing or odd",
         R"({"status":"ok","countries":[{"iso":"DE"},{"name":"Nowhere"},{"iso":276,"name":null}]})",
         true,
         {{"DE", ""}, {"", "Nowhere"}, {"276", ""}},
         ""},
        {"elements that are not objects are skipped",
         R"({"status":"ok","countries":[null,"DE",5,[{"iso":"XX"}],true,{"iso":"FR","name":"France"}]})",
         true,
         {{"FR", "France"}},
         ""},
        {"only elements that are not objects",
         R"({"status":"ok","countries":[null,"DE",[]]})",
         false,
         {},
         "No country list in response"},
        {"empty list: false without text", R"({"status":"ok","countries":[]})", false, {}, ""},
        {"not ok with code and message",
         R"({"status":"error","code":"lang","message":"Unknown language","countries":[{"iso":"DE"}]})",
         false,
         {},
         "lang Unknown language"},
        {"not ok, message only", R"({"status":"error","message":"down"})", false, {}, " down"},
        {"not ok without code and message", R"({"status":"error"})", false, {}, " "},
        {"status OK in capitals", R"({"status":"OK","countries":[{"iso":"DE"}]})", false, {}, " "},
        {"status missing", R"({"countries":[{"iso":"DE"}]})", false, {}, " "},
        {"list missing", R"({"status":"ok"})", false, {}, "No country list in response"},
        {"list an object",
         R"({"status":"ok","countries":{"iso":"DE"}})",
         false,
         {},
         "No country list in response"},
        {"list a string",
         R"({"status":"ok","countries":"DE"})",
         false,
         {},
         "No country list in response"},
        {"list null",
         R"({"status":"ok","countries":null})",
         false,
         {},
         "No country list in response"},
        {"duplicate list: the first counts",
         R"({"status":"ok","countries":[{"iso":"DE","name":"D"}],"countries":[]})",
         true,
         {{"DE", "D"}},
         ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        AnswerJson(c.Json);
        // The stale entry and text show that every outcome, success or failure, replaces both.
        std::vector<TCountry> list{{"stale", "entry"}};
        std::string err = "stale";
        EXPECT_EQ(Api().LoadCountries(list, err), c.Ok);
        EXPECT_EQ(err, c.Err);
        std::vector<std::pair<std::string, std::string>> got;
        for (const TCountry& country : list)
            got.emplace_back(country.Iso, country.Name);
        EXPECT_EQ(got, c.Countries);
    }
}

// ----- JsonStr / JsonBool on documents parsed elsewhere --------------------------------------

TEST(Json, MembersReadFromAPlainDocument) {
    // JsonStr and JsonBool work on any parsed rapidjson document, not only on replies the client
    // fetched itself.
    rapidjson::Document doc;
    doc.Parse(R"({"i":42,"neg":-7,"d":1.5,"t":true,"f":false,"n":null,"s":"x","o":{},"a":[1]})");
    ASSERT_TRUE(doc.IsObject());
    // Integers, the double 1.5 and Booleans become their text, while null, objects, arrays and
    // missing names give an empty string.
    const std::pair<const char*, const char*> strings[] = {
        {"i", "42"}, {"neg", "-7"}, {"d", "1.5"}, {"t", "true"}, {"f", "false"},
        {"n", ""},   {"s", "x"},    {"o", ""},    {"a", ""},     {"missing", ""}};
    for (const auto& [name, text] : strings)
        EXPECT_EQ(JsonStr(&doc, name), text) << name;
    // JsonBool is true only for JSON true; the number 42, the string "x" and false all read as
    // false.
    EXPECT_TRUE(JsonBool(&doc, "t"));
    for (const char* name : {"f", "i", "s", "n", "o", "a", "missing"})
        EXPECT_FALSE(JsonBool(&doc, name)) << name;

    // A null pointer and a document that is not an object both give the empty results instead of
    // failing.
    EXPECT_EQ(JsonStr(nullptr, "s"), "");
    EXPECT_FALSE(JsonBool(nullptr, "t"));
    rapidjson::Document array;
    array.Parse("[1,2]");
    EXPECT_EQ(JsonStr(&array, "s"), "") << "not an object: nothing to look up";
    EXPECT_FALSE(JsonBool(&array, "t"));
}

} // namespace
} // namespace kelvo
