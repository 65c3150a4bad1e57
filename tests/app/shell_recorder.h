// What the window asks the shell to open, recorded in place of the desktop's handler. The
// window hands targets to the shell on worker threads, so the record is guarded.
#pragma once

#include "KelvoSystem.h"

#include <QTest>

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace kelvo::test {

class TShellRecorder {
  public:
    // Answers every target with Result until changed.
    explicit TShellRecorder(bool Result = true) : FResult(Result) {
        SetShellOpener([this](const std::string& Target) {
            std::lock_guard lock(FLock);
            FTargets.push_back(Target);
            return FResult.load();
        });
    }
    ~TShellRecorder() { SetShellOpener({}); }
    TShellRecorder(const TShellRecorder&) = delete;
    TShellRecorder& operator=(const TShellRecorder&) = delete;

    void SetResult(bool Result) { FResult = Result; }
    std::vector<std::string> Targets() const {
        std::lock_guard lock(FLock);
        return FTargets;
    }
    std::size_t size() const { return Targets().size(); }
    bool empty() const { return Targets().empty(); }
    std::string operator[](std::size_t Index) const { return Targets().at(Index); }
    // Processes events until Count targets arrived; false after a cap that only guards a hang.
    bool WaitForCount(std::size_t Count) const {
        return QTest::qWaitFor([&] { return size() >= Count; }, 30000);
    }

    friend bool operator==(const TShellRecorder& a, const std::vector<std::string>& b) {
        return a.Targets() == b;
    }
    friend void PrintTo(const TShellRecorder& a, std::ostream* os) {
        *os << "{";
        for (const std::string& t : a.Targets())
            *os << " \"" << t << "\"";
        *os << " }";
    }

  private:
    mutable std::mutex FLock;
    std::vector<std::string> FTargets;
    std::atomic<bool> FResult;
};

} // namespace kelvo::test
