// bravuno-service: the local registration service for tests and the demo.
#include "KelvoServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include <pthread.h>

namespace {

void Usage(std::FILE* Out) {
    std::fputs("usage: bravuno-service [--port PORT] [--data DIR] [--installer FILE]\n"
               "                       [--cut-installer-once BYTES]\n"
               "  --port PORT       port on 127.0.0.1 (default 8443; 0 takes a free port)\n"
               "  --data DIR        data folder: certificate and registrations\n"
               "                    (default $XDG_DATA_HOME/bravuno-service or\n"
               "                    ~/.local/share/bravuno-service)\n"
               "  --installer FILE  file served as /download/nomvariqVV.exe\n"
               "                    (default: a generated stand-in)\n"
               "  --cut-installer-once BYTES\n"
               "                    for tests of resuming clients: the first download of the\n"
               "                    installer breaks off after BYTES bytes\n",
               Out);
}

std::string DefaultDataDir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/bravuno-service";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/bravuno-service";
    return "bravuno-service-data";
}

bool ParsePort(const std::string& Text, int& Port) {
    if (Text.empty() || Text.size() > 5 ||
        Text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    Port = std::stoi(Text);
    return Port <= 65535;
}

} // namespace

int main(int argc, char** argv) {
    kelvo::TServerConfig config;
    config.DataDir = DefaultDataDir();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& Out) {
            if (i + 1 >= argc)
                return false;
            Out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--port" && value(v) && ParsePort(v, config.Port)) {
        } else if (arg == "--data" && value(v) && !v.empty()) {
            config.DataDir = v;
        } else if (arg == "--installer" && value(v) && !v.empty()) {
            config.InstallerFile = v;
        } else if (arg == "--cut-installer-once" && value(v) && !v.empty() && v.size() <= 15 &&
                   v.find_first_not_of("0123456789") == std::string::npos) {
            config.CutInstallerOnce = std::stoll(v);
        } else {
            std::fprintf(stderr, "bravuno-service: bad argument %s\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }

    static std::mutex logLock;
    config.Log = [](const std::string& Line) {
        std::lock_guard<std::mutex> lock(logLock);
        std::fprintf(stderr, "bravuno-service: %s\n", Line.c_str());
    };

    // The serving threads inherit this mask, so only the sigwait below sees these signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    kelvo::TRegistrationServer server(config);
    std::string err;
    if (!server.Start(err)) {
        std::fprintf(stderr, "bravuno-service: %s\n", err.c_str());
        return 1;
    }
    std::printf("listening on %s\n", server.BaseUrl().c_str());
    std::printf("certificate %s\n", server.Certificate().CaFile.c_str());
    // Standard output only: the outbox's key never goes into the log.
    std::printf("outbox %s\n", server.OutboxUrl().c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    config.Log("stopping");
    server.Stop();
    return 0;
}
