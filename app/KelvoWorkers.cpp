#include "KelvoWorkers.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

namespace kelvo {

namespace {

struct TWorkerCount {
    std::mutex Lock;
    std::condition_variable Changed;
    int Running = 0;
};

// Never freed: a worker may still finish while the process runs its exit handlers.
TWorkerCount& Count() {
    static auto* count = new TWorkerCount;
    return *count;
}

void Finished() {
    TWorkerCount& count = Count();
    std::lock_guard lock(count.Lock);
    --count.Running;
    count.Changed.notify_all();
}

} // namespace

bool TPostBox::Post(std::function<void()> ACall) {
    std::lock_guard lock(FLock);
    if (FTarget == nullptr)
        return false;
    return QMetaObject::invokeMethod(FTarget, std::move(ACall), Qt::QueuedConnection);
}

void TPostBox::Close() {
    std::lock_guard lock(FLock);
    FTarget = nullptr;
}

void StartWorker(std::function<void()> ABody) {
    {
        std::lock_guard lock(Count().Lock);
        ++Count().Running;
    }
    auto run = [](std::function<void()> body) {
        try {
            body();
        } catch (...) {
            // A worker hands its failures back as results; nothing may end the process here.
        }
        body = nullptr; // release the captured records before counting as finished
        Finished();
    };
    try {
        std::thread(run, ABody).detach();
    } catch (const std::system_error&) {
        run(std::move(ABody));
    }
}

int RunningWorkers() {
    std::lock_guard lock(Count().Lock);
    return Count().Running;
}

bool WaitForWorkers(std::chrono::milliseconds ALimit) {
    TWorkerCount& count = Count();
    std::unique_lock lock(count.Lock);
    return count.Changed.wait_for(lock, ALimit, [&] { return count.Running == 0; });
}

int FinishProcess(int AResult, std::chrono::milliseconds ALimit) {
    if (!WaitForWorkers(ALimit)) {
        std::fflush(nullptr);
        std::_Exit(AResult);
    }
    return AResult;
}

} // namespace kelvo
