// Worker threads of the window: one detached thread per background call, and the way back from
// such a thread to the window's thread.
#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kelvo {

// The way back from a worker to the window's thread. Workers hold it through shared ownership;
// the window closes it when it is destroyed. Posting after that does nothing, so a worker that
// outlives the window never reaches the freed object, not even to queue a call on it.
class TPostBox {
  public:
    explicit TPostBox(QObject* ATarget) : FTarget(ATarget) {}
    TPostBox(const TPostBox&) = delete;
    TPostBox& operator=(const TPostBox&) = delete;

    // Queues ACall onto the target's thread; calls run there in the order they were posted.
    // False when the box is closed (ACall is then dropped on the calling thread).
    bool Post(std::function<void()> ACall);
    void Close();

  private:
    std::mutex FLock;
    QObject* FTarget;
};

using TPostBoxRef = std::shared_ptr<TPostBox>;

// Runs ABody once on a thread of its own that nobody waits for. Its captures are released on
// that thread before it counts as finished. If no thread can be started, ABody runs at once on
// the caller's thread, so that its result is still handed back.
void StartWorker(std::function<void()> ABody);

// Workers started and not yet finished.
int RunningWorkers();

// Waits until no worker is running or ALimit has passed; true when none is left. For the end of
// the process, which must not tear down libraries under a worker still in a call.
bool WaitForWorkers(std::chrono::milliseconds ALimit);

// The end of a process in which a window lived: waits up to ALimit for the workers; if one is
// still in a call then (a registration call may wait long for its server), the process ends at
// once without running exit handlers, which would tear down libraries under it. Returns AResult
// when every worker has finished, for main to return.
int FinishProcess(int AResult, std::chrono::milliseconds ALimit = std::chrono::milliseconds(1500));

} // namespace kelvo
