// Bad input, many clients at once and restarts: answered with an error, nothing lost, nothing
// stored twice.
#include "ServiceTestKit.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kelvo::test {
namespace {

class ServiceRobustness : public TServiceTest {
  protected:
    // A registration that every bad request must leave as it is.
    void SeedRegistration() {
        // Seed has the TPerson defaults, and a "pending" answer means a new registration with one
        // mail.
        TApiResult r = Register(Seed);
        ASSERT_EQ(r.Status, "pending");
        // Kept so ExpectSeedIntact can ask for the status later.
        SeedToken = r.PollToken;
    }
    // Checks status, stored fields and counts; exactly one registration and one mail means a bad
    // request that stored or mailed anything would show up here.
    void ExpectSeedIntact() {
        TApiResult st = Status(SeedToken);
        EXPECT_EQ(st.Status, "pending");
        EXPECT_EQ(st.Email, Seed.Email);
        TOutbox box = Outbox();
        ASSERT_EQ(box.Registrations.size(), 1u);
        EXPECT_EQ(box.Registrations[0].Email, Seed.Email);
        EXPECT_EQ(box.Registrations[0].First, Seed.First);
        EXPECT_EQ(box.Mails.size(), 1u);
    }

    // Registered once per test through SeedRegistration.
    TPerson Seed;
    std::string SeedToken;
};

TEST_F(ServiceRobustness, MalformedRequestsAreAnsweredWithAnErrorAndChangeNothing) {
    Start();
    SeedRegistration();
    // The valid form type, so in the cases that use it the body alone causes the error.
    const std::string form = "application/x-www-form-urlencoded; charset=utf-8";
    // A complete registration up to "email=", so whatever is appended lands in the address.
    const std::string reg = "action=register&lang=en&first_name=X&last_name=Y&country=DE&email=";
    struct TCase {
        std::string Body, ContentType;
        long Http;
        std::string Code;
    };
    // The count 30 takes the literal's 29 characters plus its terminating NUL, and the 10 in the
    // binary case keeps the leading zero byte that would otherwise end the string. Bad
    // percent-escapes, invalid UTF-8 and repeated fields give 400; any type that is not a form
    // gives 415; well-formed bodies with no known action give HTTP 200 carrying an error; anything
    // past 8192 bytes gives 413, even when it starts like a registration.
    const TCase cases[] = {
        {"action=register&first_name=%ZZ", form, 400, "bad_request"},
        {"action=status&token=%", form, 400, "bad_request"},
        {reg + "x%C3%28@example.com", form, 400, "bad_request"},    // invalid UTF-8
        {reg + "x%ED%A0%80@example.com", form, 400, "bad_request"}, // a surrogate
        {std::string("action=register&first_name=\xff\xfe", 30), form, 400, "bad_request"},
        {"action=register&action=countries", form, 400, "bad_request"},
        {reg + "anna@example.com&email=other@example.com", form, 400, "bad_request"},
        {"action=countries&lang=en", "application/json", 415, "content_type"},
        {"action=countries&lang=en", "text/plain", 415, "content_type"},
        {"{\"action\":\"countries\"}", "application/json", 415, "content_type"},
        {std::string("\0\1\2\3binary", 10), "application/octet-stream", 415, "content_type"},
        // A multipart body that is not one is refused before it reaches the endpoint.
        {"action=countries&lang=en", "multipart/form-data; boundary=x", 400, "bad_request"},
        {"--x\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\ncountries\r\n--x--\r\n",
         "multipart/form-data; boundary=x", 415, "content_type"},
        {"action=nonsense", form, 200, "action"},
        {"&&&===&&", form, 200, "action"},
        {std::string(8192, 'a'), form, 200, "action"}, // the largest body taken
        {std::string(8193, 'a'), form, 413, "too_large"},
        {std::string(1 << 20, 'a'), form, 413, "too_large"},
        {"action=register&" + std::string(9000, 'x'), form, 413, "too_large"},
    };
    // Whatever the status, each reply must be a JSON object with status "error", the expected
    // code, a non-empty message and the JSON content type.
    for (const auto& c : cases) {
        THttpReply raw = PostRaw(c.Body, c.ContentType);
        ASSERT_EQ(raw.Curl, CURLE_OK) << raw.Error;
        // IsObject false would mean the body was not a JSON object.
        TApiResult r = ParseApi(raw);
        // Only the first 60 bytes name a case in failure output, which keeps the 1 MiB body (1 <<
        // 20 bytes) out of it.
        std::string shown = c.Body.substr(0, 60);
        EXPECT_EQ(r.Http, c.Http) << shown;
        EXPECT_TRUE(r.IsObject) << shown << ": " << raw.Body.substr(0, 200);
        EXPECT_EQ(r.Status, "error") << shown;
        EXPECT_EQ(r.Code, c.Code) << shown;
        EXPECT_FALSE(r.Message.empty()) << shown;
        EXPECT_EQ(raw.ContentType, "application/json; charset=utf-8") << shown;
    }
    // Other methods on the endpoint.
    for (const char* method : {"GET", "PUT", "DELETE", "PATCH"}) {
        // Sent with no body, so only the method differs from a normal call.
        THttpRequest req;
        req.Url = Url("/kelvo_api.php");
        req.CaFile = Server->Certificate().CaFile;
        req.Method = method;
        TApiResult r = ParseApi(Https(req));
        EXPECT_EQ(r.Http, 405) << method;
        EXPECT_EQ(r.Code, "method") << method;
    }
    // After every request above, the seeded registration, its single mail and its poll token must
    // be unchanged.
    ExpectSeedIntact();
}

TEST_F(ServiceRobustness, SqlMetacharactersAreJustText) {
    Start();
    SeedRegistration();
    TPerson p;
    // Quotes, a semicolon and comment markers in the names must be stored and returned as plain
    // text.
    p.First = "Robert'); DROP TABLE registrations;--";
    p.Last = "x\" OR \"1\"=\"1' OR '1'='1";
    // % and _ are SQL LIKE wildcards, and the quote and + must survive as well.
    p.Email = "o'neil+%_*@example.com";
    TApiResult r = Register(p);
    ASSERT_EQ(r.Status, "pending") << r.Code << " " << r.Message;
    // The echoed address equals the typed one, with nothing stripped.
    EXPECT_EQ(r.Email, p.Email);

    // Metacharacters where a value is looked up.
    TPerson badCountry;
    // A country value with a quoted OR has to fail as an unknown country, not match one.
    badCountry.Country = "DE' OR '1'='1";
    EXPECT_EQ(Register(badCountry).Code, "country");
    // Poll-token lookups with a quote or a lone % match no registration and answer code "token".
    EXPECT_EQ(Status("' OR '1'='1").Code, "token");
    EXPECT_EQ(Status("%").Code, "token");
    TPerson wildcard;
    // Under LIKE, "%@example.com" would match every example.com address; Resent false shows it was
    // not taken for the seed's address.
    wildcard.Email = "%@example.com";
    wildcard.First = "Other";
    TApiResult w = Register(wildcard);
    EXPECT_EQ(w.Status, "pending") << "a wildcard address is an address of its own";
    EXPECT_FALSE(w.Resent);

    TOutbox box = Outbox();
    // Seed, p and wildcard make three separate rows.
    ASSERT_EQ(box.Registrations.size(), 3u);
    // Keyed by address, so the checks do not depend on listing order.
    std::map<std::string, TRegRow> byEmail;
    for (const auto& row : box.Registrations)
        byEmail[row.Email] = row;
    EXPECT_EQ(byEmail[p.Email].First, p.First);
    EXPECT_EQ(byEmail[p.Email].Last, p.Last);
    // The seed is still pending, and p's token leads back to p's address.
    EXPECT_EQ(Status(SeedToken).Status, "pending");
    EXPECT_EQ(Status(r.PollToken).Email, p.Email);
}

TEST_F(ServiceRobustness, ConcurrentRegistrationsAreAllStoredOnce) {
    TServerConfig c = Config();
    // Raised to 1000, above the 8 × 25 = 200 registrations this test sends.
    c.Rules.MaxPerClient = 1000;
    Start(c);
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::mutex lock;
    std::map<std::string, std::string> tokenByEmail;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    // The mutex guards only the shared results, never the requests, so Register calls from the
    // eight threads overlap.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                TPerson p;
                p.First = "T" + std::to_string(t);
                p.Last = "N" + std::to_string(i);
                p.Email = "user" + std::to_string(t) + "-" + std::to_string(i) + "@example.com";
                p.Lang = (i % 2) ? "de" : "en";
                TApiResult r = Register(p);
                std::lock_guard<std::mutex> g(lock);
                // Anything but a fresh pending answer counts as a failure; a resend would mean two
                // requests were taken for the same address.
                if (r.Status != "pending" || r.Resent)
                    failures.push_back(p.Email + ": " + r.Status + " " + r.Code);
                else
                    tokenByEmail[p.Email] = r.PollToken;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures[0];
    ASSERT_EQ(tokenByEmail.size(), size_t(kThreads * kEach));

    TOutbox box = Outbox();
    std::set<std::string> stored, mailed;
    for (const auto& r : box.Registrations)
        stored.insert(r.Email);
    for (const auto& m : box.Mails)
        mailed.insert(m.To);
    // Registrations, mails and distinct stored addresses must all number 200, and the mailed
    // addresses must equal the stored ones.
    EXPECT_EQ(box.Registrations.size(), size_t(kThreads * kEach)) << "each stored once";
    EXPECT_EQ(box.Mails.size(), size_t(kThreads * kEach));
    EXPECT_EQ(stored.size(), size_t(kThreads * kEach));
    EXPECT_EQ(mailed, stored);
    std::set<std::string> tokens;
    // Each token must lead back to its own address, and no two addresses may share a token.
    for (const auto& [email, token] : tokenByEmail) {
        tokens.insert(token);
        EXPECT_EQ(Status(token).Email, email);
    }
    EXPECT_EQ(tokens.size(), tokenByEmail.size()) << "every poll token is different";
}

TEST_F(ServiceRobustness, ConcurrentRegistrationsOfOneAddressMakeOneRegistration) {
    Start();
    // All threads register the same default person at the same moment.
    constexpr int kThreads = 12;
    std::mutex lock;
    int firsts = 0, resends = 0, blocked = 0, other = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            TApiResult r = Register(TPerson());
            std::lock_guard<std::mutex> g(lock);
            // The first accepted request is pending without Resent, later accepted ones are
            // pending with Resent, and refused ones carry code "blocked".
            if (r.Status == "pending" && !r.Resent)
                ++firsts;
            else if (r.Status == "pending")
                ++resends;
            else if (r.Code == "blocked")
                ++blocked;
            else
                ++other;
        });
    }
    for (auto& th : threads)
        th.join();
    // Twelve attempts on one address: 1 first plus 4 resends makes 5 accepted, leaving 12 − 5 = 7
    // blocked.
    EXPECT_EQ(firsts, 1);
    EXPECT_EQ(resends, 4) << "five attempts per address are taken";
    EXPECT_EQ(blocked, kThreads - 5);
    EXPECT_EQ(other, 0);
    TOutbox box = Outbox();
    EXPECT_EQ(box.Registrations.size(), 1u);
    // One mail per accepted attempt, five in all, yet only one registration row.
    EXPECT_EQ(box.Mails.size(), 5u);
}

TEST_F(ServiceRobustness, RestartKeepsRegistrationsTokensAndLinks) {
    Start();
    TPerson pending, confirmed;
    confirmed.Email = "carla@example.com";
    confirmed.Lang = "de";
    TApiResult a = Register(pending);
    TApiResult b = Register(confirmed);
    ASSERT_EQ(a.Status, "pending");
    ASSERT_EQ(b.Status, "pending");
    TOutbox before = Outbox();
    // Newest first makes Mails[0] carla's; confirming it now gives one pending and one confirmed
    // registration to carry across the restart.
    ASSERT_EQ(OpenLink(before.Mails[0].Link).Status, 200); // carla's
    std::string ca = ReadAll(Server->Certificate().CaFile);

    Server->Stop();
    // reset destroys the server object, so the next Start rebuilds everything from the data
    // folder.
    Server.reset();
    Start();

    EXPECT_EQ(ReadAll(Server->Certificate().CaFile), ca);
    EXPECT_EQ(Status(a.PollToken).Status, "pending");
    EXPECT_EQ(Status(b.PollToken).Status, "confirmed");
    TOutbox after = Outbox();
    ASSERT_EQ(after.Registrations.size(), 2u);
    ASSERT_EQ(after.Mails.size(), 2u);
    // The pending registration's mail reads exactly the same after the restart.
    EXPECT_EQ(after.Mails[1].Body, before.Mails[1].Body);
    // The rules carry over: the confirmed address answers existing, the pending one resends.
    EXPECT_EQ(Register(confirmed).Status, "existing");
    EXPECT_TRUE(Register(pending).Resent);
    // A link from before the restart still confirms.
    EXPECT_EQ(OpenLink(before.Mails[1].Link).Status, 200);
    // The old link confirmed the registration that poll token a tracks, even after the resend
    // above.
    EXPECT_EQ(Status(a.PollToken).Status, "confirmed");
}

TEST_F(ServiceRobustness, RefusesAStoreOfAnotherVersion) {
    Start();
    Server->Stop();
    // Written by some later version: better to refuse than to misread it.
    {
        // Opened in its own scope, so the store object is destroyed at the closing brace, before
        // the raw handle below opens the same file.
        TRegistrationStore store;
        std::string err;
        ASSERT_TRUE(
            store.Open(Dir.Path().string() + "/data/registrations.sqlite3", TStoreRules(), err));
    }
    std::string db = Dir.Path().string() + "/data/registrations.sqlite3";
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    // user_version is the integer SQLite keeps in the file header; the store must refuse 99.
    EXPECT_EQ(sqlite3_exec(h, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
    // A new server on the same Config() and data folder.
    TRegistrationServer later(Config());
    std::string err;
    EXPECT_FALSE(later.Start(err));
    EXPECT_NE(err.find("another version"), std::string::npos) << err;
}

} // namespace
} // namespace kelvo::test
