// Start-up and shut-down of the registration service, and where each request goes.
#include "KelvoServerImpl.h"

#include "KelvoServerText.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {

namespace {

constexpr size_t kMaxInstallerBytes = 512u * 1024 * 1024;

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

// A strong ETag of the installer's bytes (FNV-1a, 64 bits, and the length).
std::string StrongTag(const std::string& Data) {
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

// Headers of every reply, whoever answers it.
void SetDefaultHeaders(THttpResponse& Res) {
    Res.Set("Cache-Control", "no-store");
    Res.Set("X-Content-Type-Options", "nosniff");
    Res.Set("Referrer-Policy", "no-referrer");
}

} // namespace

std::string LogSafe(const std::string& Text) {
    std::string out;
    for (char c : Text.substr(0, 200))
        out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    return out;
}

int64_t SystemNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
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

// The data folder, made when missing. Whoever else can write there could plant a certificate
// that the client is then told to trust, or registrations.
bool TRegistrationServer::TImpl::PrepareDataDir(std::string& Err) const {
    const std::string& dir = Config.DataDir;
    if (dir.empty()) {
        Err = "no data folder given";
        return false;
    }
    std::error_code ec;
    if (std::filesystem::create_directories(dir, ec))
        chmod(dir.c_str(), 0700);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
        Err = "cannot create the data folder " + dir;
        return false;
    }
    if (!CheckPrivatePath(dir, true, Err))
        return false;
    for (const char* name : {"ca.pem", "server.pem", "server.key", "registrations.sqlite3",
                             "registrations.sqlite3-wal", "registrations.sqlite3-shm"})
        if (!CheckPrivatePath(dir + "/" + name, false, Err))
            return false;
    return true;
}

bool TRegistrationServer::TImpl::PrepareInstaller(std::string& Err) {
    const std::string& file = Config.InstallerFile;
    if (file.empty()) {
        Installer = std::make_shared<std::string>(MakeStandInInstaller());
    } else {
        auto data = std::make_shared<std::string>();
        if (!ReadWholeFile(file, "the installer " + file, kMaxInstallerBytes, *data, Err))
            return false;
        if (data->size() < 2201 || data->compare(0, 2, "MZ") != 0)
            Log("warning: " + file + " does not look like an installer");
        Installer = data;
    }
    InstallerTag = StrongTag(*Installer);
    return true;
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

THttpHandlers TRegistrationServer::TImpl::Handlers() {
    THttpHandlers handlers;
    handlers.Serve = [impl = this](const THttpRequest& Req, THttpResponse& Res) {
        SetDefaultHeaders(Res);
        impl->Serve(Req, Res);
    };
    handlers.Refuse = [impl = this](const THttpRequest& Req, THttpResponse& Res) {
        SetDefaultHeaders(Res);
        impl->Refuse(Req, Res);
    };
    handlers.Logged = [impl = this](const THttpRequest& Req, int Status) {
        impl->Log(LogSafe(Req.Method.empty() ? "-" : Req.Method) + " " +
                  LogSafe(Req.Path.empty() ? "-" : Req.Path) + " " + std::to_string(Status));
    };
    return handlers;
}

// Serves with the certificate set that start-up ensured; when that fails, nothing stays open.
bool TRegistrationServer::TImpl::StartHttps(std::string& Err) {
    const TCert cert = ReadCertificate(Cert.CertFile);
    const TKey key = ReadPrivateKey(Cert.KeyFile);
    THttpLimits limits;
    limits.MaxBodyBytes = Config.MaxBodyBytes;
    Http = std::make_unique<THttpsServer>();
    const bool tlsReady = cert && key;
    if (tlsReady && Http->Start(cert.get(), key.get(), Config.Port, limits, Handlers(), Err)) {
        Port = Http->Port();
        return true;
    }
    Http.reset();
    Store.Close();
    if (!tlsReady || Err.empty())
        Err = "cannot set up TLS with the certificate in " + Config.DataDir;
    return false;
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
    if (!F->PrepareDataDir(Err) || !F->PrepareCountries(Err) || !F->PrepareInstaller(Err))
        return false;
    bool fresh = false;
    if (!EnsureCertificate(F->Config.DataDir, F->Cert, fresh, Err))
        return false;
    if (fresh)
        F->Log("made a new certificate");
    return F->MakeOutboxKey(Err) &&
           F->Store.Open(F->Config.DataDir + "/registrations.sqlite3", F->Config.Rules, Err) &&
           F->StartHttps(Err);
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
