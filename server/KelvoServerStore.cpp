/*
 * Keeps the registration service's data in one SQLite file: registrations, their poll and
 * confirmation token hashes, the sent mails and recent register attempts. TStmt and TTransaction
 * wrap prepared statements and immediate transactions, and the anonymous helpers each do one step
 * of a register request. Open must succeed before any other call; every public method takes FLock
 * and reports "store not open" when no file is open. Register runs, in one transaction, the rate
 * limit check, the registration lookup and write, and the token and mail inserts. Status, Confirm
 * and the two list methods read the same rows, and StateOf turns each stored state into pending,
 * confirmed or expired.
 */
#include "KelvoServerStore.h"

#include "KelvoServerText.h"

#include <sqlite3.h>

#include <algorithm>

#include <sys/stat.h>

namespace kelvo {

namespace {

constexpr int kSchemaVersion = 1;

// The cascades and SET NULL below act only because Open turns foreign_keys on. Deleting a
// registration removes its tokens but keeps its mails. The attempts index matches the kind, key
// and time filter in CountAttempts.
const char* const kSchema = R"sql(
CREATE TABLE registrations(
    id INTEGER PRIMARY KEY,
    email_key TEXT NOT NULL UNIQUE,
    email TEXT NOT NULL,
    first_name TEXT NOT NULL,
    last_name TEXT NOT NULL,
    country TEXT NOT NULL,
    lang TEXT NOT NULL,
    state TEXT NOT NULL CHECK(state IN ('pending', 'confirmed')),
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    confirmed_at INTEGER
);
CREATE TABLE poll_tokens(
    hash TEXT PRIMARY KEY,
    registration_id INTEGER NOT NULL REFERENCES registrations(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL
);
CREATE INDEX poll_tokens_registration ON poll_tokens(registration_id);
CREATE TABLE confirm_tokens(
    hash TEXT PRIMARY KEY,
    registration_id INTEGER NOT NULL REFERENCES registrations(id) ON DELETE CASCADE,
    lang TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX confirm_tokens_registration ON confirm_tokens(registration_id);
CREATE TABLE outbox(
    id INTEGER PRIMARY KEY,
    registration_id INTEGER REFERENCES registrations(id) ON DELETE SET NULL,
    to_addr TEXT NOT NULL,
    subject TEXT NOT NULL,
    body TEXT NOT NULL,
    link TEXT NOT NULL,
    lang TEXT NOT NULL,
    sent_at INTEGER NOT NULL
);
CREATE TABLE attempts(
    kind TEXT NOT NULL,
    key TEXT NOT NULL,
    at INTEGER NOT NULL
);
CREATE INDEX attempts_key ON attempts(kind, key, at);
)sql";

// A prepared statement; values are only ever bound, never spliced into the SQL text.
class TStmt {
  public:
    // When preparation fails the statement stays null. Every later Bind then does nothing and Step
    // returns SQLITE_ERROR, so bad SQL shows up at the first Step or Run, and Error() gives the
    // connection's message.
    TStmt(sqlite3* Db, const char* Sql) : FDb(Db) {
        if (sqlite3_prepare_v2(Db, Sql, -1, &FStmt, nullptr) != SQLITE_OK)
            FStmt = nullptr;
    }
    // sqlite3_finalize accepts a null statement, so a failed prepare needs no special case.
    ~TStmt() { sqlite3_finalize(FStmt); }
    TStmt(const TStmt&) = delete;
    TStmt& operator=(const TStmt&) = delete;

    bool Ok() const { return FStmt != nullptr; }

    // Parameters are numbered by call order, starting at 1, so a Bind chain must follow the order
    // of the ? marks. SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as
    // std::string(Kind) may be destroyed right after the call.
    TStmt& Bind(const std::string& Value) {
        if (FStmt &&
            sqlite3_bind_text(FStmt, ++FIndex, Value.data(), static_cast<int>(Value.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK)
            FBindFailed = true;
        return *this;
    }
    TStmt& Bind(int64_t Value) {
        if (FStmt && sqlite3_bind_int64(FStmt, ++FIndex, Value) != SQLITE_OK)
            FBindFailed = true;
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() {
        // After any failed bind the statement is never run.
        if (!FStmt || FBindFailed)
            return SQLITE_ERROR;
        return sqlite3_step(FStmt);
    }
    // Runs a statement that returns no rows.
    bool Run() { return Step() == SQLITE_DONE; }

    // The column readers are only meaningful after Step has returned SQLITE_ROW.
    int64_t Int(int Col) const { return sqlite3_column_int64(FStmt, Col); }
    bool IsNull(int Col) const { return sqlite3_column_type(FStmt, Col) == SQLITE_NULL; }
    std::string Text(int Col) const {
        const unsigned char* p = sqlite3_column_text(FStmt, Col);
        int n = sqlite3_column_bytes(FStmt, Col);
        // A NULL column yields a null pointer, so NULL and empty text both come back as an empty
        // string.
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n))
                 : std::string();
    }
    std::string Error() const { return sqlite3_errmsg(FDb); }

  private:
    sqlite3* FDb;
    sqlite3_stmt* FStmt = nullptr;
    int FIndex = 0;
    bool FBindFailed = false;
};

// Runs statements that return no rows. On failure Err takes SQLite's message, or the connection's
// message when none was allocated.
bool Exec(sqlite3* Db, const char* Sql, std::string& Err) {
    char* msg = nullptr;
    if (sqlite3_exec(Db, Sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        Err = msg ? msg : sqlite3_errmsg(Db);
        sqlite3_free(msg);
        return false;
    }
    return true;
}

// Rolls back unless committed.
class TTransaction {
  public:
    // BEGIN IMMEDIATE takes the write lock at once, so everything read inside the transaction
    // stays valid until it ends. If BEGIN fails, FOpen stays false, Began() reports it and the
    // destructor does nothing.
    explicit TTransaction(sqlite3* Db) : FDb(Db) {
        std::string err;
        FOpen = Exec(Db, "BEGIN IMMEDIATE", err);
    }
    // Any early return from a caller rolls back everything done since BEGIN.
    ~TTransaction() {
        if (FOpen) {
            std::string err;
            Exec(FDb, "ROLLBACK", err);
        }
    }
    bool Began() const { return FOpen; }
    bool Commit(std::string& Err) {
        if (!FOpen)
            return false;
        // Cleared before COMMIT so the destructor never acts again. A failed COMMIT is rolled back
        // here, and the method reports false.
        FOpen = false;
        if (Exec(FDb, "COMMIT", Err))
            return true;
        std::string ignored;
        Exec(FDb, "ROLLBACK", ignored);
        return false;
    }

  private:
    sqlite3* FDb;
    bool FOpen = false;
};

// Example with ExpiresAt 1000: Now 999 gives "pending" and Now 1000 gives "expired". An empty
// state, as a LEFT JOIN with no matching registration yields, gives an empty string.
std::string StateOf(const std::string& State, int64_t ExpiresAt, int64_t Now) {
    if (State == "confirmed")
        return "confirmed";
    if (State.empty())
        return "";
    return Now < ExpiresAt ? "pending" : "expired";
}

// Counts attempts of one kind and key within the window; Oldest is the earliest of them.
bool CountAttempts(sqlite3* Db, const char* Kind, const std::string& Key, int64_t Since,
                   int64_t& Count, int64_t& Oldest) {
    // The test is strictly greater, so an attempt made at exactly Now minus the window no longer
    // counts.
    TStmt q(Db, "SELECT COUNT(*), MIN(at) FROM attempts WHERE kind = ? AND key = ? AND at > ?");
    q.Bind(std::string(Kind)).Bind(Key).Bind(Since);
    if (q.Step() != SQLITE_ROW)
        return false;
    Count = q.Int(0);
    // MIN is NULL when nothing matches. Oldest is then 0, but it is only used once the count has
    // reached a limit.
    Oldest = q.IsNull(1) ? 0 : q.Int(1);
    return true;
}

// Counts this request against the limits of its address and of its client. When either is
// reached, RetryAfter says for how long and nothing is noted; otherwise the attempt is noted.
// False with Err when the storage fails.
bool NoteAttempt(sqlite3* Db, const TStoreRules& Rules, const TRegisterInput& In, int64_t Now,
                 int64_t& RetryAfter, std::string& Err) {
    auto failed = [&] {
        Err = sqlite3_errmsg(Db);
        return false;
    };
    // Pruning by the longer window keeps every row either count can still need. With the defaults
    // (900 and 600 seconds), rows at or before Now-900 go.
    TStmt prune(Db, "DELETE FROM attempts WHERE at <= ?");
    prune.Bind(Now - std::max(Rules.EmailWindow, Rules.ClientWindow));
    if (!prune.Run())
        return failed();
    int64_t count = 0, oldest = 0;
    RetryAfter = 0;
    if (!CountAttempts(Db, "email", In.EmailKey, Now - Rules.EmailWindow, count, oldest))
        return failed();
    // Waiting runs until the oldest counted attempt leaves the window. Example: MaxPerEmail 5,
    // EmailWindow 900, five attempts with the oldest at Now-600, so RetryAfter is 300. When both
    // limits are hit, the longer wait wins.
    if (count >= Rules.MaxPerEmail)
        RetryAfter = std::max(RetryAfter, oldest + Rules.EmailWindow - Now);
    if (!CountAttempts(Db, "client", In.ClientAddress, Now - Rules.ClientWindow, count, oldest))
        return failed();
    if (count >= Rules.MaxPerClient)
        RetryAfter = std::max(RetryAfter, oldest + Rules.ClientWindow - Now);
    // A blocked request is not itself noted, so waiting out RetryAfter is always enough.
    if (RetryAfter > 0)
        return true;
    // The address row and the client row are added by one statement, so either both are noted or
    // the call fails.
    TStmt note(Db, "INSERT INTO attempts(kind, key, at) VALUES ('email', ?, ?), "
                   "('client', ?, ?)");
    note.Bind(In.EmailKey).Bind(Now).Bind(In.ClientAddress).Bind(Now);
    if (!note.Run())
        return failed();
    return true;
}

// The registration stored under an address, if any.
struct TStoredRegistration {
    bool Found = false;
    int64_t Id = 0;
    std::string State, FirstName, LastName, Email;
    int64_t ExpiresAt = 0;
};

// Finding no row is a success with Found left false. False means a SQLite error only.
bool FindRegistration(sqlite3* Db, const std::string& EmailKey, TStoredRegistration& Row,
                      std::string& Err) {
    TStmt q(Db, "SELECT id, state, expires_at, first_name, last_name, email "
                "FROM registrations WHERE email_key = ?");
    q.Bind(EmailKey);
    int rc = q.Step();
    if (rc == SQLITE_ROW) {
        Row.Found = true;
        Row.Id = q.Int(0);
        Row.State = q.Text(1);
        Row.ExpiresAt = q.Int(2);
        Row.FirstName = q.Text(3);
        Row.LastName = q.Text(4);
        Row.Email = q.Text(5);
    } else if (rc != SQLITE_DONE) {
        Err = sqlite3_errmsg(Db);
        return false;
    }
    return true;
}

// Decides the outcome from what is stored and writes the registration for it: a confirmed one
// stays as it is, a pending one takes the new details, an expired one starts over, and an
// unknown address gets a new one (Row.Id then names it).
bool WriteRegistration(sqlite3* Db, const TStoreRules& Rules, const TRegisterInput& In, int64_t Now,
                       TStoredRegistration& Row, TRegisterOutput& Out, std::string& Err) {
    auto failed = [&] {
        Err = sqlite3_errmsg(Db);
        return false;
    };
    // A confirmed address writes nothing here. Register adds tokens and a mail only for Pending
    // and Resent, so no mail goes out.
    if (Row.Found && Row.State == "confirmed") {
        // The same person may download again; a different name under a confirmed address may not.
        bool samePerson = AsciiLower(Row.FirstName) == AsciiLower(In.FirstName) &&
                          AsciiLower(Row.LastName) == AsciiLower(In.LastName);
        Out.Outcome = samePerson ? TRegOutcome::Existing : TRegOutcome::Already;
        Out.Email = Row.Email;
    } else if (Row.Found && Now < Row.ExpiresAt) {
        TStmt u(Db, "UPDATE registrations SET email = ?, first_name = ?, last_name = ?, "
                    "country = ?, lang = ?, expires_at = ? WHERE id = ?");
        u.Bind(In.Email).Bind(In.FirstName).Bind(In.LastName).Bind(In.Country).Bind(In.Lang);
        u.Bind(Now + Rules.PendingLifetime).Bind(Row.Id);
        if (!u.Run())
            return failed();
        Out.Outcome = TRegOutcome::Resent;
    } else if (Row.Found) {
        // An expired registration starts over: its old links and poll tokens stop working.
        TStmt dp(Db, "DELETE FROM poll_tokens WHERE registration_id = ?");
        TStmt dc(Db, "DELETE FROM confirm_tokens WHERE registration_id = ?");
        dp.Bind(Row.Id);
        dc.Bind(Row.Id);
        TStmt u(Db, "UPDATE registrations SET email = ?, first_name = ?, last_name = ?, "
                    "country = ?, lang = ?, created_at = ?, expires_at = ? WHERE id = ?");
        u.Bind(In.Email).Bind(In.FirstName).Bind(In.LastName).Bind(In.Country).Bind(In.Lang);
        u.Bind(Now).Bind(Now + Rules.PendingLifetime).Bind(Row.Id);
        // The deletes run before the update, and the chain stops at the first failure. The
        // caller's transaction then undoes whatever part was done.
        if (!dp.Run() || !dc.Run() || !u.Run())
            return failed();
        Out.Outcome = TRegOutcome::Pending;
    } else {
        TStmt ins(Db, "INSERT INTO registrations(email_key, email, first_name, last_name, "
                      "country, lang, state, created_at, expires_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, 'pending', ?, ?)");
        ins.Bind(In.EmailKey).Bind(In.Email).Bind(In.FirstName).Bind(In.LastName);
        ins.Bind(In.Country).Bind(In.Lang).Bind(Now).Bind(Now + Rules.PendingLifetime);
        if (!ins.Run())
            return failed();
        // The rowid of the insert just made on this connection, which is safe to read because the
        // caller holds FLock and the transaction. AddTokensAndMail attaches its rows to this id.
        Row.Id = sqlite3_last_insert_rowid(Db);
        Out.Outcome = TRegOutcome::Pending;
    }
    return true;
}

// The new poll token, the new confirmation link and the e-mail that carries it.
bool AddTokensAndMail(sqlite3* Db, const TRegisterInput& In, int64_t Id, int64_t Now,
                      std::string& Err) {
    // Token hashes are primary keys, so a hash already stored makes its insert fail, and with it
    // the whole register call. The outbox row records the mail as sent at Now.
    TStmt pt(Db, "INSERT INTO poll_tokens(hash, registration_id, created_at) VALUES (?, ?, ?)");
    pt.Bind(In.PollHash).Bind(Id).Bind(Now);
    TStmt ct(Db, "INSERT INTO confirm_tokens(hash, registration_id, lang, created_at) "
                 "VALUES (?, ?, ?, ?)");
    ct.Bind(In.ConfirmHash).Bind(Id).Bind(In.Lang).Bind(Now);
    TStmt mail(Db, "INSERT INTO outbox(registration_id, to_addr, subject, body, link, lang, "
                   "sent_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    mail.Bind(Id).Bind(In.Email).Bind(In.MailSubject).Bind(In.MailBody).Bind(In.MailLink);
    mail.Bind(In.Lang).Bind(Now);
    if (!pt.Run() || !ct.Run() || !mail.Run()) {
        Err = sqlite3_errmsg(Db);
        return false;
    }
    return true;
}

} // namespace

// Close takes FLock, so destruction waits for a call that is still running on another thread.
TRegistrationStore::~TRegistrationStore() {
    Close();
}

void TRegistrationStore::Close() {
    // Closing twice, or closing a store that never opened, is harmless.
    std::lock_guard<std::mutex> lock(FLock);
    if (FDb) {
        sqlite3_close_v2(FDb);
        FDb = nullptr;
    }
}

bool TRegistrationStore::Open(const std::string& Path, const TStoreRules& Rules, std::string& Err) {
    std::lock_guard<std::mutex> lock(FLock);
    Err.clear();
    FRules = Rules;
    if (FDb) {
        Err = "already open";
        return false;
    }
    // FULLMUTEX makes SQLite serialise use of the connection as well. NOFOLLOW refuses a path that
    // involves a symbolic link.
    int rc = sqlite3_open_v2(Path.c_str(), &FDb,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                                 SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still return a handle that carries the message. Otherwise the message
        // comes from the return code alone.
        Err = FDb ? sqlite3_errmsg(FDb) : sqlite3_errstr(rc);
        sqlite3_close_v2(FDb);
        FDb = nullptr;
        return false;
    }
    // The file is left readable and writable by its owner only. The result is not checked.
    chmod(Path.c_str(), 0600);
    // Another process on the same file waits for the lock instead of failing at once.
    sqlite3_busy_timeout(FDb, 5000);
    // WAL journalling with NORMAL syncing, plus foreign keys, which is a setting per connection
    // and must be on for the schema's cascades to run.
    bool ok = Exec(FDb, "PRAGMA journal_mode=WAL", Err) &&
              Exec(FDb, "PRAGMA synchronous=NORMAL", Err) &&
              Exec(FDb, "PRAGMA foreign_keys=ON", Err);
    if (ok) {
        // The version check and schema creation share one immediate transaction. Two processes
        // opening a new file at once therefore cannot both create the tables: the second waits for
        // the lock and then finds version 1.
        TTransaction tx(FDb);
        TStmt v(FDb, "PRAGMA user_version");
        ok = tx.Began() && v.Step() == SQLITE_ROW;
        int64_t version = ok ? v.Int(0) : 0;
        if (!ok) {
            Err = sqlite3_errmsg(FDb);
        } else if (version == 0) {
            // Version 0 means no schema has been written yet, as in a new empty file.
            ok =
                Exec(FDb, kSchema, Err) &&
                Exec(FDb, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), Err) &&
                tx.Commit(Err);
        } else if (version != kSchemaVersion) {
            Err = Path + " was written by another version of the service";
            ok = false;
        } else {
            // Ends the read-only transaction; if that commit fails, Open fails too.
            ok = tx.Commit(Err);
        }
    }
    if (!ok) {
        sqlite3_close_v2(FDb);
        FDb = nullptr;
    }
    return ok;
}

TRegisterOutput TRegistrationStore::Register(const TRegisterInput& In, int64_t Now) {
    std::lock_guard<std::mutex> lock(FLock);
    return RegisterLocked(In, Now);
}

// Expects FLock to be held by the caller. The early Blocked return and every failure leave the
// transaction uncommitted, so the pruning and notes of attempts are undone too.
TRegisterOutput TRegistrationStore::RegisterLocked(const TRegisterInput& In, int64_t Now) {
    TRegisterOutput out;
    auto fail = [&](const std::string& What) {
        out = TRegisterOutput();
        out.Outcome = TRegOutcome::Failed;
        // An empty What means the connection's current message is used, as with a failed BEGIN.
        out.Error = What.empty() && FDb ? sqlite3_errmsg(FDb) : What;
        return out;
    };
    if (!FDb)
        return fail("store not open");
    TTransaction tx(FDb);
    if (!tx.Began())
        return fail("");

    // Limits first: a blocked request changes nothing and sends nothing.
    std::string err;
    int64_t retry = 0;
    if (!NoteAttempt(FDb, FRules, In, Now, retry, err))
        return fail(err);
    if (retry > 0) {
        out.Outcome = TRegOutcome::Blocked;
        out.RetryAfter = retry;
        return out; // the transaction rolls back: nothing was written
    }
    TStoredRegistration row;
    if (!FindRegistration(FDb, In.EmailKey, row, err) ||
        !WriteRegistration(FDb, FRules, In, Now, row, out, err))
        return fail(err);
    // Only a new or still-pending registration gets fresh tokens and a mail. Out.Email is then the
    // newly given address, while Existing and Already report the stored one.
    if (out.Outcome == TRegOutcome::Pending || out.Outcome == TRegOutcome::Resent) {
        if (!AddTokensAndMail(FDb, In, row.Id, Now, err))
            return fail(err);
        out.Email = In.Email;
    }
    if (!tx.Commit(err))
        return fail(err);
    return out;
}

// A single read without a transaction. Tokens deleted when an expired registration started over
// now report Unknown.
TPollOutput TRegistrationStore::Status(const std::string& PollHash, int64_t Now) {
    std::lock_guard<std::mutex> lock(FLock);
    TPollOutput out;
    if (!FDb) {
        out.Error = "store not open";
        return out;
    }
    TStmt q(FDb, "SELECT r.state, r.expires_at, r.email FROM poll_tokens p "
                 "JOIN registrations r ON r.id = p.registration_id WHERE p.hash = ?");
    q.Bind(PollHash);
    int rc = q.Step();
    if (rc == SQLITE_DONE) {
        out.Outcome = TPollOutcome::Unknown;
    } else if (rc == SQLITE_ROW) {
        std::string state = StateOf(q.Text(0), q.Int(1), Now);
        out.Email = q.Text(2);
        out.Outcome = state == "confirmed" ? TPollOutcome::Confirmed
                      : state == "pending" ? TPollOutcome::Pending
                                           : TPollOutcome::Expired;
    } else {
        out.Error = q.Error();
    }
    return out;
}

// Only a pending, unexpired registration is changed. The confirmed, expired and unknown cases
// return before any write, leaving the transaction to roll back with nothing lost.
TConfirmOutput TRegistrationStore::Confirm(const std::string& ConfirmHash, int64_t Now) {
    std::lock_guard<std::mutex> lock(FLock);
    TConfirmOutput out;
    if (!FDb) {
        out.Error = "store not open";
        return out;
    }
    TTransaction tx(FDb);
    if (!tx.Began()) {
        out.Error = sqlite3_errmsg(FDb);
        return out;
    }
    TStmt q(FDb, "SELECT r.id, r.state, r.expires_at, r.email, r.first_name, c.lang "
                 "FROM confirm_tokens c JOIN registrations r ON r.id = c.registration_id "
                 "WHERE c.hash = ?");
    q.Bind(ConfirmHash);
    int rc = q.Step();
    if (rc == SQLITE_DONE) {
        out.Outcome = TConfirmOutcome::Unknown;
        return out;
    }
    if (rc != SQLITE_ROW) {
        out.Error = q.Error();
        return out;
    }
    int64_t id = q.Int(0);
    std::string state = StateOf(q.Text(1), q.Int(2), Now);
    out.Email = q.Text(3);
    out.FirstName = q.Text(4);
    out.Lang = q.Text(5);
    if (state == "confirmed") {
        out.Outcome = TConfirmOutcome::WasConfirmed;
        return out;
    }
    if (state == "expired") {
        out.Outcome = TConfirmOutcome::Expired;
        return out;
    }
    // The state becomes confirmed and confirmed_at is set; expires_at stays as it was and no
    // longer matters, because StateOf checks the state first.
    TStmt u(FDb, "UPDATE registrations SET state = 'confirmed', confirmed_at = ? WHERE id = ?");
    u.Bind(Now).Bind(id);
    std::string err;
    if (!u.Run() || !tx.Commit(err)) {
        out = TConfirmOutput();
        // A failed update leaves err empty, so the connection's message is used instead.
        out.Error = err.empty() ? sqlite3_errmsg(FDb) : err;
        return out;
    }
    out.Outcome = TConfirmOutcome::Confirmed;
    return out;
}

// Newest mails first. The LEFT JOIN keeps mails whose registration was deleted; their State is
// then empty.
bool TRegistrationStore::ListOutbox(int64_t Now, int Limit, std::vector<TOutboxMail>& Mails,
                                    std::string& Err) {
    std::lock_guard<std::mutex> lock(FLock);
    Mails.clear();
    if (!FDb) {
        Err = "store not open";
        return false;
    }
    TStmt q(FDb, "SELECT o.id, o.to_addr, o.subject, o.body, o.link, o.lang, o.sent_at, "
                 "r.state, r.expires_at FROM outbox o "
                 "LEFT JOIN registrations r ON r.id = o.registration_id "
                 "ORDER BY o.id DESC LIMIT ?");
    // Limit is bound as a value, and SQLite treats a negative LIMIT as no limit.
    q.Bind(static_cast<int64_t>(Limit));
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
        TOutboxMail m;
        m.Id = q.Int(0);
        m.To = q.Text(1);
        m.Subject = q.Text(2);
        m.Body = q.Text(3);
        m.Link = q.Text(4);
        m.Lang = q.Text(5);
        m.SentAt = q.Int(6);
        m.State = StateOf(q.Text(7), q.Int(8), Now);
        Mails.push_back(std::move(m));
    }
    if (rc != SQLITE_DONE) {
        Err = q.Error();
        return false;
    }
    return true;
}

// Newest registrations first. ConfirmedAt is 0 for a registration never confirmed.
bool TRegistrationStore::ListRegistrations(int64_t Now, int Limit,
                                           std::vector<TRegistrationView>& Rows, std::string& Err) {
    std::lock_guard<std::mutex> lock(FLock);
    Rows.clear();
    if (!FDb) {
        Err = "store not open";
        return false;
    }
    TStmt q(FDb, "SELECT email, first_name, last_name, country, lang, state, expires_at, "
                 "created_at, confirmed_at FROM registrations ORDER BY id DESC LIMIT ?");
    q.Bind(static_cast<int64_t>(Limit));
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
        TRegistrationView r;
        r.Email = q.Text(0);
        r.FirstName = q.Text(1);
        r.LastName = q.Text(2);
        r.Country = q.Text(3);
        r.Lang = q.Text(4);
        r.State = StateOf(q.Text(5), q.Int(6), Now);
        r.CreatedAt = q.Int(7);
        r.ConfirmedAt = q.IsNull(8) ? 0 : q.Int(8);
        Rows.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) {
        Err = q.Error();
        return false;
    }
    return true;
}

} // namespace kelvo
