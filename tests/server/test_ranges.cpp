// The installer as the service serves it to a client that resumes: a strong ETag, ranges from an
// offset to the end (honoured only for the same ETag), 416 past the end, and the test option
// that breaks the first download off.
#include "ServiceTestKit.h"

#include <regex>

namespace kelvo::test {
namespace {

// The download path that every request in this file asks for.
const char* const kInstaller = "/download/nomvariqVV.exe";

class ServiceRanges : public TServiceTest {
  protected:
    // Each fetch goes over HTTPS and trusts only the server's CA file; Headers are sent as given
    // and TimeoutMs is passed to Https unchanged.
    THttpReply Fetch(std::vector<std::string> Headers, long TimeoutMs = 0) const {
        THttpRequest r;
        r.Url = Url(kInstaller);
        r.CaFile = Server->Certificate().CaFile;
        r.Headers = std::move(Headers);
        r.TimeoutMs = TimeoutMs;
        return Https(r);
    }
    // Returns the value of the first header line whose name matches without regard to case, or an
    // empty string if there is none, which is how the cases expect "" for a missing Content-Range;
    // Name goes into the pattern unescaped.
    static std::string HeaderOf(const THttpReply& Reply, const std::string& Name) {
        const std::regex line("(^|\\n)" + Name + ": ([^\\r\\n]*)", std::regex::icase);
        std::smatch m;
        return std::regex_search(Reply.Headers, m, line) ? m[2].str() : std::string();
    }
};

TEST_F(ServiceRanges, RangesFromAnOffsetForTheSameFileOnly) {
    Start();
    const std::string whole = Server->Installer();
    const std::string size = std::to_string(whole.size());
    const THttpReply plain = Fetch({});
    ASSERT_EQ(plain.Curl, CURLE_OK) << plain.Error;
    EXPECT_EQ(plain.Status, 200);
    EXPECT_EQ(plain.Body, whole);
    const std::string etag = HeaderOf(plain, "ETag");
    // A strong ETag is a quoted string without the W/ prefix; size above 2 rules out an empty "".
    ASSERT_EQ(etag.size() > 2 && etag.front() == '"' && etag.back() == '"', true) << etag;
    EXPECT_EQ(HeaderOf(plain, "Accept-Ranges"), "bytes");

    struct TCase {
        const char* Name;
        std::vector<std::string> Headers;
        long Status;
        std::string Body;
        std::string ContentRange;
    };
    const TCase cases[] = {
        {"from 1000, same file",
         {"Range: bytes=1000-", "If-Range: " + etag},
         206,
         whole.substr(1000),
         "bytes 1000-" + std::to_string(whole.size() - 1) + "/" + size},
        {"from 1000, no If-Range",
         {"Range: bytes=1000-"},
         206,
         whole.substr(1000),
         "bytes 1000-" + std::to_string(whole.size() - 1) + "/" + size},
        {"the last byte",
         {"Range: bytes=" + std::to_string(whole.size() - 1) + "-"},
         206,
         whole.substr(whole.size() - 1),
         "bytes " + std::to_string(whole.size() - 1) + "-" + std::to_string(whole.size() - 1) +
             "/" + size},
        {"another file since", {"Range: bytes=1000-", "If-Range: \"other\""}, 200, whole, ""},
        {"a weak validator", {"Range: bytes=1000-", "If-Range: W/" + etag}, 200, whole, ""},
        {"past the end",
         {"Range: bytes=" + size + "-", "If-Range: " + etag},
         416,
         "",
         "bytes */" + size},
        {"a range with an end: not served as a range", {"Range: bytes=0-99"}, 200, whole, ""},
        {"garbage", {"Range: bytes=-5"}, 200, whole, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const THttpReply r = Fetch(c.Headers);
        ASSERT_EQ(r.Curl, CURLE_OK) << r.Error;
        EXPECT_EQ(r.Status, c.Status);
        EXPECT_EQ(r.Body, c.Body);
        EXPECT_EQ(HeaderOf(r, "Content-Range"), c.ContentRange);
        // Every reply, 206 and 416 included, carries the same ETag.
        EXPECT_EQ(HeaderOf(r, "ETag"), etag);
    }
}

TEST_F(ServiceRanges, TheTestOptionBreaksOnlyTheFirstDownloadOff) {
    TServerConfig c = Config();
    // With 1500, the first download stops after 1500 bytes.
    c.CutInstallerOnce = 1500;
    Start(std::move(c));
    const std::string whole = Server->Installer();
    // The 10000 ms timeout bounds the request if the cut connection is left hanging.
    const THttpReply cut = Fetch({}, 10000);
    // curl gives CURLE_PARTIAL_FILE because fewer bytes arrived than announced, and it still keeps
    // the 1500 bytes and the headers.
    EXPECT_EQ(cut.Curl, CURLE_PARTIAL_FILE) << cut.Error;
    EXPECT_EQ(cut.Body, whole.substr(0, 1500));
    const std::string etag = HeaderOf(cut, "ETag");

    // The download resumes at 1500, exactly where the cut ended, using the ETag from the cut
    // reply.
    const THttpReply rest = Fetch({"Range: bytes=1500-", "If-Range: " + etag});
    ASSERT_EQ(rest.Curl, CURLE_OK) << rest.Error;
    EXPECT_EQ(rest.Status, 206);
    EXPECT_EQ(cut.Body + rest.Body, whole);
    // A third plain fetch gets the whole file, so the cut happens once only.
    const THttpReply again = Fetch({});
    ASSERT_EQ(again.Curl, CURLE_OK) << again.Error;
    EXPECT_EQ(again.Body, whole);
}

} // namespace
} // namespace kelvo::test
