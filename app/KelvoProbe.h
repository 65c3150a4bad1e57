// Opt-in measuring probes for the benchmarks; inert unless their setting (environment variable)
// is set.
//
// BRAVUNO_PROBE_FIRST_FRAME=1: once the watched window's first frame has been painted and handed
// to the display, prints "first-frame <CLOCK_MONOTONIC nanoseconds>" on stdout and ends the
// process at once. Header-only and Qt-only, so that a bare Qt window measured beside the client
// uses the very same stamp.
//
// BRAVUNO_PROBE_STALLS=FILE: a 1 ms timer on the window's thread records, per phase of the flow,
// the longest gap between its ticks and the window thread's own CPU time in the busiest gap, and
// writes "phase gap-ms busy-ms ticks span-ms" lines to FILE when the window goes
// (StartStallProbe, KelvoProbe.cpp).
#pragma once

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace kelvo {

class TFirstFrameProbe : public QObject {
  public:
    using QObject::QObject;

    // Watches AWindow when AOn; the probe is AWindow's child.
    static void Watch(QWidget* AWindow, bool AOn) {
        if (AOn)
            AWindow->installEventFilter(new TFirstFrameProbe(AWindow));
    }

  protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        if (!FDone && Event->type() == QEvent::Paint) {
            FDone = true;
            // Painting and the flush to the display finish before a zero timer runs.
            QTimer::singleShot(0, this, [] {
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                std::printf("first-frame %lld\n",
                            static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
                std::fflush(stdout);
                // Ends here, so that a profiler's count stops at the first frame too.
                std::_Exit(0);
            });
        }
        return QObject::eventFilter(Watched, Event);
    }

  private:
    bool FDone = false;
};

class TForm1;

// Starts the stall probe on AWindow when AFile (the ProbeStalls setting) names a file.
void StartStallProbe(TForm1& AWindow, const std::string& AFile);

} // namespace kelvo
