// The service when its storage fails: a database error in the middle of a request answers
// "internal" and leaves every registration as it was, never half-written; a data folder that
// cannot be made stops the start with the reason.
//
// The errors are real SQLite errors: a second connection to the service's own database adds a
// trigger that aborts one step of a request, after the steps before it have already run inside
// the request's transaction.
#include "ServiceTestKit.h"
#include "Unprivileged.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelvo::test {
namespace {

const char* const kUnavailable = "The service is temporarily unavailable.";

class ServiceStorage : public TServiceTest {
  protected:
    void SetUp() override { StartIn("data"); }

    // Starts the service on a data folder of its own, logging to Log().
    void StartIn(const std::string& Folder) {
        TServerConfig c = Config();
        c.DataDir = Dir.Path().string() + "/" + Folder;
        c.Log = [this](const std::string& Line) {
            std::lock_guard lock(FLogLock);
            FLog.push_back(Line);
        };
        FDataDir = c.DataDir;
        Start(std::move(c));
    }

    // Runs SQL on the service's database through a connection of the test's own.
    void Sql(const std::string& Statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((FDataDir + "/registrations.sqlite3").c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, Statement.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }
    // Every later write of this kind fails until Heal().
    void Break(const std::string& When) {
        Sql("CREATE TRIGGER broken " + When +
            " BEGIN SELECT RAISE(ABORT, 'simulated storage failure'); END");
    }
    void Heal() { Sql("DROP TRIGGER broken"); }

    std::vector<std::string> Log() {
        std::lock_guard lock(FLogLock);
        return FLog;
    }

    static void ExpectInternal(const TApiResult& r) {
        EXPECT_EQ(r.Http, 500);
        EXPECT_EQ(r.Status, "error");
        EXPECT_EQ(r.Code, "internal");
        EXPECT_EQ(r.Message, kUnavailable);
        EXPECT_EQ(r.PollToken, "");
    }

  private:
    std::string FDataDir;
    std::mutex FLogLock;
    std::vector<std::string> FLog;
};

// A new registration whose e-mail cannot be stored leaves no trace: no registration, no mail, no
// counted attempt, and the same request succeeds once the storage works again.
TEST_F(ServiceStorage, ANewRegistrationThatFailsLeavesNothingBehind) {
    const TPerson anna;
    struct TCase {
        const char* Name;
        const char* When; // the step that fails; every step before it has run
    };
    const TCase cases[] = {
        {"the registration itself", "BEFORE INSERT ON registrations"},
        {"its poll token", "BEFORE INSERT ON poll_tokens"},
        {"its confirmation link", "BEFORE INSERT ON confirm_tokens"},
        {"its e-mail", "BEFORE INSERT ON outbox"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Break(c.When);
        ExpectInternal(Register(anna));
        Heal();
        const TOutbox box = Outbox();
        EXPECT_TRUE(box.Registrations.empty());
        EXPECT_TRUE(box.Mails.empty());
    }
    // Four failed tries and one that works stay within the five attempts an address has: the
    // failed ones were not counted.
    const TApiResult ok = Register(anna);
    EXPECT_EQ(ok.Status, "pending");
    EXPECT_EQ(Outbox().Mails.size(), 1u);
    const TApiResult again = Register(anna);
    EXPECT_EQ(again.Status, "pending") << again.Code << " " << again.Message;

    const std::vector<std::string> log = Log();
    int errors = 0;
    for (const std::string& line : log) {
        errors += line.rfind("storage error: ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(line.find(anna.Email), std::string::npos) << "no address in the log: " << line;
    }
    EXPECT_EQ(errors, 4);
}

// Registering again while pending, or after the registration expired, changes the stored
// registration and makes new links; when a later step fails, the old registration, its data and
// its links stay exactly as they were.
TEST_F(ServiceStorage, ARepeatedRegistrationThatFailsKeepsTheOldOne) {
    struct TCase {
        const char* Name;
        bool Expired;     // the first registration has expired before the second request
        const char* When; // the step that fails
    };
    const TCase cases[] = {
        {"pending, new poll token", false, "BEFORE INSERT ON poll_tokens"},
        {"pending, new e-mail", false, "BEFORE INSERT ON outbox"},
        {"expired, new confirmation link", true, "BEFORE INSERT ON confirm_tokens"},
        {"expired, new e-mail", true, "BEFORE INSERT ON outbox"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        StartIn("data" + std::to_string(&c - cases)); // a fresh store each time
        const TPerson anna;
        const TApiResult first = Register(anna);
        ASSERT_EQ(first.Status, "pending");
        const std::string link = Outbox().Mails.at(0).Link;
        if (c.Expired)
            Clock += 25 * 3600;
        const std::string before = c.Expired ? "no_pending" : "pending";
        auto statusOf = [&](const TApiResult& r) {
            return r.Status == "error" ? r.Code : r.Status;
        };
        ASSERT_EQ(statusOf(Status(first.PollToken)), before);

        Break(c.When);
        TPerson changed = anna;
        changed.First = "Anne";
        changed.Country = "AT";
        ExpectInternal(Register(changed));
        Heal();

        const TOutbox box = Outbox();
        ASSERT_EQ(box.Registrations.size(), 1u);
        EXPECT_EQ(box.Registrations[0].First, "Anna") << "the update was rolled back";
        EXPECT_EQ(box.Registrations[0].Country, "DE");
        EXPECT_EQ(box.Registrations[0].State, c.Expired ? "expired" : "pending");
        EXPECT_EQ(box.Mails.size(), 1u);
        EXPECT_EQ(statusOf(Status(first.PollToken)), before) << "the old poll token still works";
        // The old link still belongs to the registration: it confirms it while pending, and
        // reports it as expired (not unknown) when it has expired.
        EXPECT_EQ(OpenLink(link).Status, c.Expired ? 410 : 200);
        if (!c.Expired) {
            EXPECT_EQ(Status(first.PollToken).Status, "confirmed");
        }
    }
}

// A status question or a confirmation that the store cannot answer fails as a whole; the
// registration is still there and both work once the storage does again.
TEST_F(ServiceStorage, StatusAndConfirmationThatFailChangeNothing) {
    const TApiResult reg = Register(TPerson{});
    ASSERT_EQ(reg.Status, "pending");
    const std::string link = Outbox().Mails.at(0).Link;

    Sql("ALTER TABLE poll_tokens RENAME TO poll_tokens_away");
    ExpectInternal(Status(reg.PollToken));
    Sql("ALTER TABLE poll_tokens_away RENAME TO poll_tokens");
    EXPECT_EQ(Status(reg.PollToken).Status, "pending");

    Break("BEFORE UPDATE ON registrations");
    const THttpReply page = OpenLink(link);
    EXPECT_EQ(page.Status, 500);
    EXPECT_NE(page.Body.find("Service unavailable"), std::string::npos);
    Heal();
    EXPECT_EQ(Status(reg.PollToken).Status, "pending") << "not confirmed by the failed click";
    EXPECT_EQ(OpenLink(link).Status, 200) << "the link was not used up";
    EXPECT_EQ(Status(reg.PollToken).Status, "confirmed");
}

// ---------------------------------------------------------------------------------------------
// The data folder

class ServiceDataFolder : public TServiceTest {};

TEST_F(ServiceDataFolder, AFolderThatCannotBeMadeStopsTheStart) {
    WriteAll(Dir.Path().string() + "/file", "not a folder");
    struct TCase {
        const char* Name;
        std::string DataDir;
    };
    const TCase cases[] = {
        {"a file in the way", Dir.Path().string() + "/file"},
        {"a file where a parent folder should be", Dir.Path().string() + "/file/data"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TServerConfig config = Config();
        config.DataDir = c.DataDir;
        TRegistrationServer server(config);
        std::string err;
        EXPECT_FALSE(server.Start(err));
        EXPECT_EQ(err, "cannot create the data folder " + c.DataDir);
    }
    EXPECT_EQ(ReadAll(Dir.Path().string() + "/file"), "not a folder");

    // A folder the user may not write in; root may write anywhere, so this runs as an ordinary
    // user.
    TUnprivileged::Run([this](const std::string& Folder) {
        ASSERT_EQ(::chmod(Folder.c_str(), 0500), 0);
        TServerConfig config = Config();
        config.DataDir = Folder + "/data";
        TRegistrationServer server(config);
        std::string err;
        EXPECT_FALSE(server.Start(err));
        EXPECT_EQ(err, "cannot create the data folder " + config.DataDir);
    });
}

// The executable says why and ends with status 1.
TEST_F(ServiceDataFolder, TheExecutableReportsTheFolderAndFails) {
    WriteAll(Dir.Path().string() + "/file", "not a folder");
    const std::string data = Dir.Path().string() + "/file/data";
    const std::string errFile = Dir.Path().string() + "/stderr.txt";
    const std::string command = std::string("'") + BRAVUNO_SERVICE_EXE + "' --port 0 --data '" +
                                data + "' >/dev/null 2>'" + errFile + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadAll(errFile), "bravuno-service: cannot create the data folder " + data + "\n");
}

} // namespace
} // namespace kelvo::test
