#include "KelvoProbe.h"

#include "UnitKelvo.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>

namespace kelvo {

namespace {

class TStallProbe : public QObject {
  public:
    TStallProbe(TForm1& AWindow, QByteArray AFile)
        : QObject(&AWindow), FWindow(AWindow), FFile(std::move(AFile)) {
        FTimer.setTimerType(Qt::PreciseTimer);
        FTimer.setInterval(1);
        connect(&FTimer, &QTimer::timeout, this, [this] { Tick(); });
        FTimer.start();
    }

    ~TStallProbe() override {
        if (FILE* out = std::fopen(FFile.constData(), "w")) {
            for (const auto& [phase, stat] : FStats)
                std::fprintf(out, "%s %.2f %.2f %ld %lld\n", phase.c_str(), stat.LongestNs / 1e6,
                             stat.LongestCpuNs / 1e6, stat.Ticks,
                             (stat.LastNs - stat.FirstNs) / 1000000);
            std::fclose(out);
        }
    }

  private:
    struct TStat {
        qint64 LongestNs = 0;
        // The most CPU time the window's thread spent inside one gap: on a busy machine a long
        // gap may only mean that the thread was not scheduled, a long busy gap is its own work.
        qint64 LongestCpuNs = 0;
        long Ticks = 0;
        // When the phase was first and last seen, on the probe's clock.
        qint64 FirstNs = -1;
        qint64 LastNs = 0;
    };

    // What the window is doing; a gap counts for the phase it began in and the one it ended in.
    std::string Phase() const {
        if (FWindow.FLaunching)
            return "hand-over";
        if (FWindow.FDownloading)
            return FWindow.FProgress->value() >= 1000 ? "check" : "download";
        if (FWindow.FBusy)
            return "register";
        if (FWindow.FPolling)
            return "poll";
        if (FWindow.FCountriesLoading)
            return "countries";
        return "idle";
    }

    static qint64 ThreadCpuNs() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<qint64>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    }

    void Tick() {
        const std::string now = Phase();
        const qint64 cpu = ThreadCpuNs();
        const qint64 cpuGap = cpu - FLastCpuNs;
        FLastCpuNs = cpu;
        // The time before the event loop first runs is start-up, not a stall.
        if (!FClock.isValid()) {
            FClock.start();
            FLastNs = 0;
            FPhase = now;
            FStats[now].FirstNs = 0;
            return;
        }
        const qint64 at = FClock.nsecsElapsed();
        const qint64 gap = at - FLastNs;
        FLastNs = at;
        TStat& before = FStats[FPhase];
        before.LongestNs = std::max(before.LongestNs, gap);
        before.LongestCpuNs = std::max(before.LongestCpuNs, cpuGap);
        before.LastNs = at;
        TStat& after = FStats[now];
        after.LongestNs = std::max(after.LongestNs, gap);
        after.LongestCpuNs = std::max(after.LongestCpuNs, cpuGap);
        after.LastNs = at;
        if (after.FirstNs < 0)
            after.FirstNs = at - gap;
        ++after.Ticks;
        FPhase = now;
    }

    TForm1& FWindow;
    QByteArray FFile;
    QTimer FTimer;
    QElapsedTimer FClock;
    qint64 FLastNs = 0;
    qint64 FLastCpuNs = 0;
    std::string FPhase;
    std::map<std::string, TStat> FStats;
};

} // namespace

void StartStallProbe(TForm1& AWindow, const std::string& AFile) {
    if (!AFile.empty())
        new TStallProbe(AWindow, QByteArray::fromStdString(AFile));
}

} // namespace kelvo
