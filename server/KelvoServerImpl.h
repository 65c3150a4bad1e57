// Inside the registration service: the state its parts share (start-up in KelvoServer.cpp, the
// registration endpoint in KelvoServerApi.cpp, the pages in KelvoServerPages.cpp) and the small
// pieces every reply is made of. Not for use outside the service's library.
#pragma once

#include "KelvoServer.h"
#include "KelvoServerHttp.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {

// A JSON text under construction, with the one helper every answer needs: a named string that
// may hold any bytes (names and e-mail addresses are the user's).
struct TJsonOut {
    rapidjson::StringBuffer Buf;
    rapidjson::Writer<rapidjson::StringBuffer> W{Buf};
    void Str(const char* Name, const std::string& Value) {
        W.Key(Name);
        W.String(Value.data(), static_cast<rapidjson::SizeType>(Value.size()));
    }
    std::string Text() const { return Buf.GetString(); }
};

inline constexpr const char* kProduct = "Nomvariq";
inline constexpr const char* kInstallerPath = "/download/nomvariqVV.exe";
inline constexpr size_t kTokenBytes = 32; // 256 bits
inline constexpr int kListLimit = 500;

// One reply of the registration endpoint.
struct TApiReply {
    int HttpStatus = 200;
    std::string Status, Code, Message, Email, PollToken;
    bool Blocked = false, Resent = false, WithProduct = false;
    const std::string* CountriesJson = nullptr; // countries: the prepared array
};

std::string ToJson(const TApiReply& R);
TApiReply ApiError(int HttpStatus, const char* Code, std::string Message);
bool IsApiPath(const std::string& Path);

// What goes into the log from a request: printable ASCII only, and never the query.
std::string LogSafe(const std::string& Text);

// A whole HTML page in the service's own style.
std::string Page(const char* Lang, const std::string& Title, const std::string& Body);
void SendPage(THttpResponse& Res, int Status, std::string Html);
void SendJson(THttpResponse& Res, int Status, std::string Json);

int64_t SystemNow();

struct TRegistrationServer::TImpl {
    TServerConfig Config;
    TCertificateFiles Cert;
    TRegistrationStore Store;
    std::unique_ptr<THttpsServer> Http;
    int Port = 0;
    std::string OutboxKey; // the outbox pages answer only requests that carry it
    std::shared_ptr<const std::string> Installer = std::make_shared<std::string>();
    std::string InstallerTag;              // the installer's strong ETag
    std::atomic<bool> InstallerCut{false}; // the one cut download has happened
    std::vector<TServiceCountry> Countries;
    std::string CountriesDe, CountriesEn; // the prepared "countries" arrays

    int64_t Now() const { return Config.Now ? Config.Now() : SystemNow(); }
    void Log(const std::string& Line) const {
        if (Config.Log)
            Config.Log(Line);
    }
    std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(Port); }

    // Start-up
    bool PrepareDataDir(std::string& Err) const;
    bool PrepareInstaller(std::string& Err);
    bool PrepareCountries(std::string& Err);
    bool MakeOutboxKey(std::string& Err);
    bool StartHttps(std::string& Err);
    THttpHandlers Handlers();

    // Requests
    bool HasOutboxKey(const THttpRequest& Req) const;
    void Serve(const THttpRequest& Req, THttpResponse& Res);
    void Refuse(const THttpRequest& Req, THttpResponse& Res) const;

    // The registration endpoint
    void HandleApi(const THttpRequest& Req, THttpResponse& Res);
    TApiReply Register(const std::map<std::string, std::string>& Form, bool German,
                       const std::string& Client);
    TApiReply AnswerRegistration(const TRegisterOutput& Out, bool German,
                                 const std::string& PollToken) const;
    TApiReply Status(const std::map<std::string, std::string>& Form, bool German);

    // Pages and downloads
    void HandleConfirm(const THttpRequest& Req, THttpResponse& Res);
    bool ReadOutbox(std::vector<TOutboxMail>& Mails, std::vector<TRegistrationView>& Regs);
    void HandleOutbox(THttpResponse& Res);
    void HandleOutboxJson(THttpResponse& Res);
    void HandleIndex(THttpResponse& Res);
    void HandleInstaller(const THttpRequest& Req, THttpResponse& Res);
};

} // namespace kelvo
