// The worker threads and their way back to the window's thread.
#include "KelvoFlag.h"
#include "KelvoSystem.h"
#include "KelvoWorkers.h"

#include <QCoreApplication>
#include <QThread>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

using namespace kelvo;

namespace {

// Processes events until every worker has finished; the cap only guards against a hang.
void DrainWorkers() {
    // Calls posted by workers run only while events are processed on this thread, so each round
    // processes events and then waits up to 5 ms for the workers to end.
    for (int i = 0; i < 3000 && RunningWorkers() > 0; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        WaitForWorkers(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(RunningWorkers(), 0);
    // Runs calls that the last worker posted just before it ended.
    QCoreApplication::processEvents();
}

} // namespace

// Two hundred calls posted from one worker must run in posting order and on the application's
// thread.
TEST(FlowWorkers, CallsRunOnTheTargetThreadInPostingOrder) {
    QObject target;
    auto box = std::make_shared<TPostBox>(&target);
    std::vector<int> seen;
    std::vector<bool> onTargetThread;
    StartWorker([box, &seen, &onTargetThread] {
        for (int i = 0; i < 200; ++i)
            box->Post([i, &seen, &onTargetThread] {
                seen.push_back(i);
                onTargetThread.push_back(QThread::currentThread() == qApp->thread());
            });
    });
    DrainWorkers();
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(seen[i], i);
        EXPECT_TRUE(onTargetThread[i]);
    }
}

TEST(FlowWorkers, AClosedBoxDropsCallsAndNeverReachesTheGoneTarget) {
    auto target = std::make_unique<QObject>();
    auto box = std::make_shared<TPostBox>(target.get());
    std::latch release(1);
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto posted = std::make_shared<std::atomic<int>>(-1);
    StartWorker([box, ran, posted, &release] {
        release.wait();
        posted->store(box->Post([ran] { ++*ran; }) ? 1 : 0);
    });
    // The window goes away while its worker is still in its call.
    box->Close();
    target.reset();
    release.count_down();
    DrainWorkers();
    // A post to a closed box reports failure and its call never runs.
    EXPECT_EQ(posted->load(), 0);
    EXPECT_EQ(ran->load(), 0);
}

TEST(FlowWorkers, CallsQueuedBeforeTheTargetDiesAreDroppedAndFreed) {
    auto target = std::make_unique<QObject>();
    auto box = std::make_shared<TPostBox>(target.get());
    auto payload = std::make_shared<int>(7);
    std::weak_ptr<int> watch = payload;
    bool ran = false;
    // Posting succeeds while the box is open.
    ASSERT_TRUE(box->Post([payload, &ran] { ran = true; }));
    // Drops the test's own reference, so only the queued call still holds the payload.
    payload.reset();
    box->Close();
    target.reset(); // the queued call goes with its target, unrun
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    // An expired payload shows that the queued call itself was destroyed, not just skipped.
    EXPECT_TRUE(watch.expired());
}

TEST(FlowWorkers, AWorkerIsCountedUntilItEndsAndReleasesItsCapturesFirst) {
    std::latch release(1);
    auto record = std::make_shared<int>(1);
    std::weak_ptr<int> watch = record;
    StartWorker([record, &release] { release.wait(); });
    // Only the worker's captured copy keeps `record` alive from here on.
    record.reset();
    // While blocked, the worker is still counted and a zero-length wait reports it unfinished.
    EXPECT_EQ(RunningWorkers(), 1);
    EXPECT_FALSE(WaitForWorkers(std::chrono::milliseconds(0)));
    EXPECT_FALSE(watch.expired());
    release.count_down();
    EXPECT_TRUE(WaitForWorkers(std::chrono::minutes(1)));
    // Once the wait succeeds the captures are already gone, so they are freed before the worker
    // stops being counted.
    EXPECT_TRUE(watch.expired());
}

TEST(FlowWorkers, AThrowingBodyEndsItsThreadWithoutEndingTheProcess) {
    // Both a standard exception and a thrown int must be contained within their threads.
    StartWorker([] { throw std::runtime_error("boom"); });
    StartWorker([] { throw 42; });
    EXPECT_TRUE(WaitForWorkers(std::chrono::minutes(1)));
    EXPECT_EQ(RunningWorkers(), 0);
}

TEST(FlowWorkers, ExceptionTextForAFailureResult) {
    struct TCase {
        std::function<void()> Throw;
        std::string Text;
    };
    // A standard exception gives its own `what` text. An empty text or a non-standard exception
    // falls back to "Unexpected failure".
    const std::vector<TCase> cases = {
        {[] { throw std::runtime_error("socket exploded"); }, "socket exploded"},
        {[] { throw std::bad_alloc(); }, std::bad_alloc().what()},
        {[] { throw std::runtime_error(""); }, "Unexpected failure"},
        {[] { throw 42; }, "Unexpected failure"},
    };
    for (const TCase& c : cases) {
        std::string text;
        try {
            c.Throw();
        } catch (...) {
            text = CurrentExceptionText();
        }
        EXPECT_EQ(text, c.Text);
    }
}

TEST(FlowFlag, SharedValueOutlivesItsCreator) {
    // Copies of the reference share one value: a change through one is seen through the other, and
    // the value outlives the first reference.
    IFlagRef flag = NewFlag(true);
    IFlagRef held = flag;
    flag->SetValue(false);
    flag.reset();
    EXPECT_FALSE(held->GetValue());
    held->SetValue(true);
    EXPECT_TRUE(held->GetValue());
    EXPECT_FALSE(NewFlag(false)->GetValue());
}
