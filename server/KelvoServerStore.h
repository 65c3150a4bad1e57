// Storage of the local registration service: one SQLite file with the registrations, their
// tokens (as SHA-256 hashes only), the sent e-mails and the recent register attempts.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace kelvo {

struct TStoreRules {
    int64_t PendingLifetime =
        24 * 3600;                  // seconds a pending registration waits after its last e-mail
    int MaxPerEmail = 5;            // register requests per e-mail address ...
    int64_t EmailWindow = 15 * 60;  // ... within this many seconds
    int MaxPerClient = 100;         // register requests per client network address ...
    int64_t ClientWindow = 10 * 60; // ... within this many seconds
};

// One register request, already checked, with fresh token hashes and the e-mail that goes out
// if the request starts or continues a pending registration.
struct TRegisterInput {
    std::string FirstName, LastName, Email, EmailKey, Country, Lang, ClientAddress;
    std::string PollHash, ConfirmHash;
    std::string MailSubject, MailBody, MailLink;
};

enum class TRegOutcome { Pending, Resent, Existing, Already, Blocked, Failed };

struct TRegisterOutput {
    TRegOutcome Outcome = TRegOutcome::Failed;
    std::string Email;      // the address as stored
    int64_t RetryAfter = 0; // Blocked: seconds until the next attempt is taken
    std::string Error;      // Failed: what went wrong
};

enum class TPollOutcome { Pending, Confirmed, Expired, Unknown, Failed };

struct TPollOutput {
    TPollOutcome Outcome = TPollOutcome::Failed;
    std::string Email;
    std::string Error;
};

enum class TConfirmOutcome { Confirmed, WasConfirmed, Expired, Unknown, Failed };

struct TConfirmOutput {
    TConfirmOutcome Outcome = TConfirmOutcome::Failed;
    std::string Email, FirstName, Lang;
    std::string Error;
};

// State of an address as pages show it: "pending", "confirmed" or "expired".
struct TOutboxMail {
    int64_t Id = 0;
    std::string To, Subject, Body, Link, Lang, State;
    int64_t SentAt = 0;
};

struct TRegistrationView {
    std::string Email, FirstName, LastName, Country, Lang, State;
    int64_t CreatedAt = 0, ConfirmedAt = 0;
};

class TRegistrationStore {
  public:
    TRegistrationStore() = default;
    ~TRegistrationStore();
    TRegistrationStore(const TRegistrationStore&) = delete;
    TRegistrationStore& operator=(const TRegistrationStore&) = delete;

    bool Open(const std::string& Path, const TStoreRules& Rules, std::string& Err);
    void Close();

    // Each call is one transaction; calls from several threads are serialised.
    TRegisterOutput Register(const TRegisterInput& In, int64_t Now);
    TPollOutput Status(const std::string& PollHash, int64_t Now);
    TConfirmOutput Confirm(const std::string& ConfirmHash, int64_t Now);
    bool ListOutbox(int64_t Now, int Limit, std::vector<TOutboxMail>& Mails, std::string& Err);
    bool ListRegistrations(int64_t Now, int Limit, std::vector<TRegistrationView>& Rows,
                           std::string& Err);

  private:
    TRegisterOutput RegisterLocked(const TRegisterInput& In, int64_t Now);

    std::mutex FLock;
    sqlite3* FDb = nullptr;
    TStoreRules FRules;
};

} // namespace kelvo
