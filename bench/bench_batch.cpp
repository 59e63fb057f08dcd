// Programs N simulated chips at once through the SuperBatch page, each line
// paced at 115200 baud, with verify. Prints each N's per-port time against
// N = 1: with one worker thread per port the ports should not wait for one
// another (goal: 8 ports at most 1.15 x one port, 16 at most 1.3 x).
//
//   build/bin/bench_batch              N = 1, 2, 4, 8, 16; 16 KB image
//   build/bin/bench_batch 32           image size in KB
#include "operations/AppPaths.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"
#include "ui/UiPrompts.h"
#include "ui/batch/Skylark_TabDlg.h"
#include "ui/batch/serialportHelper.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <vector>

namespace {

constexpr uint32_t kFlash = 0x08000000u;
constexpr int kBaud = 115200;
// Upper bound on the polling loop of one run: 600000 ms is 10 minutes, after which a port that
// never completes turns into a failed run instead of a hang.
constexpr qint64 kLimitMs = 600000;

// Members are built in declaration order, so target must stay above bootLoader, which takes a
// reference to it in the constructor. Static config() can be called there because it needs no
// finished object.
struct Chip {
    Chip() : target(config()), bootLoader(target) {}
    static SimChipConfig config()
    {
        SimChipConfig cfg;  // VexaB103RBT6: 128 KB flash in 1 KB pages
        cfg.id = {0x56, 0x03, 0x04, 0x02, 0x0B, 0x40, 0x00, 0x18};
        cfg.flashSize = 128 * 1024;
        cfg.pageSize = 1024;
        cfg.sramSize = 20 * 1024;
        return cfg;
    }
    SimTarget target;
    SimSerialBootloader bootLoader;
};

// The times mean something only when ok is true; run() leaves ok false on every early return.
struct Result {
    double meanMs = 0;
    double maxMs = 0;
    bool ok = false;
};

// Drives the page through its own widgets, as a user would, then polls each port's remark until
// all n have finished. Both times are measured from one shared start, so a port held up by another
// shows a longer time. Needs n of at least 1, because the mean divides by it.
Result run(int n, const QString& imagePath, const std::vector<uint8_t>& image)
{
    Result result;
    // Declared before the page so that the page is destroyed first, while the simulated chips
    // behind its ports still exist.
    std::vector<std::unique_ptr<Chip>> chips;
    Skylark_TabDlg page;
    for (int i = 0; i < n; ++i) {
        chips.push_back(std::make_unique<Chip>());
        std::string err;
        if (!chips.back()->bootLoader.start(&err)) {
            std::fprintf(stderr, "cannot start a simulated chip: %s\n", err.c_str());
            return result;
        }
        chips.back()->bootLoader.setBaudRate(kBaud);
        page.addPortPath(QString::fromStdString(chips.back()->bootLoader.slavePath()));
    }
    // Widgets are looked up by object name, so these strings must match the names the page gives
    // them.
    page.findChild<QLineEdit*>("EditFilePath")->setText(imagePath);
    page.findChild<QComboBox*>("ComboBox_BaudRate")->setCurrentText(QString::number(kBaud));
    // A boot option with a 50 ms reset-line hold, played by each port's worker.
    page.findChild<QComboBox*>("coBoxBootOption")->setCurrentIndex(4);
    page.findChild<QCheckBox*>("ckBoxVerify")->setChecked(true);
    page.findChild<QAbstractButton*>("btnSkylark")->click();
    if (!page.isRunning()) {
        std::fprintf(stderr, "the page did not start\n");
        return result;
    }
    QElapsedTimer timer;
    timer.start();
    page.onPortHandShakeTimerOut();  // launch now rather than at the first tick
    // -1 marks a port that is still working; a measured time is never negative, so the sign alone
    // tells the two apart.
    std::vector<double> done(size_t(n), -1.0);
    int finished = 0;
    // The page lives on this thread, so its events are handled only while this loop pumps them. A
    // completion is noticed on the next pass, which makes the loop's own delay part of the
    // measured time.
    while (finished < n && timer.elapsed() < kLimitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        for (int i = 0; i < n; ++i) {
            // Skipping a finished port keeps its first completion time and stops it from being
            // counted twice.
            if (done[size_t(i)] >= 0)
                continue;
            const QString port = QString::fromStdString(chips[size_t(i)]->bootLoader.slavePath());
            const QString remark = page.remark(port);
            // passCount() belongs to the whole page, so the remark and isInFlight() are what
            // decide for this particular port.
            if (remark.startsWith("Download successful") && page.passCount() > 0 &&
                !page.port(port)->isInFlight()) {
                done[size_t(i)] = double(timer.nsecsElapsed()) / 1e6;
                ++finished;
            } else if (remark.contains("failed") || remark.contains("fail!")) {
                // One failed port abandons the whole run, since a mean over the remaining ports
                // could not be compared with N = 1.
                std::fprintf(stderr, "port %s: %s\n", qPrintable(port), qPrintable(remark));
                return result;
            }
        }
        QThread::usleep(200);
    }
    if (finished < n) {
        std::fprintf(stderr, "only %d of %d ports finished\n", finished, n);
        return result;
    }
    page.findChild<QAbstractButton*>("btnSkylark")->click();
    // Checks the chips' memory directly rather than relying on the success remark the page shows.
    for (const auto& c : chips) {
        if (c->target.peek(kFlash, image.size()) != image) {
            std::fprintf(stderr, "a chip holds something else than the image\n");
            return result;
        }
    }
    double sum = 0;
    for (double d : done) {
        sum += d;
        result.maxMs = std::max(result.maxMs, d);
    }
    // With two ports done after 100 and 110 ms, the mean is 105 and the maximum 110.
    result.meanMs = sum / n;
    result.ok = true;
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    // Has to precede QApplication, which picks its platform plugin during construction; offscreen
    // lets the benchmark run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // atoi gives 0 for text that is not a number, so the range check rejects that too. The limit
    // of 120 KB keeps the image inside the chip's 128 KB flash.
    const int kb = argc > 1 ? std::atoi(argv[1]) : 16;
    if (kb <= 0 || kb > 120) {
        std::fprintf(stderr, "usage: %s [image KB, 1 to 120]\n", argv[0]);
        return 2;
    }
    // Cuts this thread's timer slack to 1 ns so that short sleeps end close to their due time.
    // Threads inherit the value from their creator, so it is set before any run starts.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    QTemporaryDir dir;
    AppPaths::setOverrides(dir.path(), dir.path());  // the page's settings stay out of the build tree
    UiPrompts::setMessageHandler([](const UiPrompts::Message& m) {
        std::fprintf(stderr, "notice: %s\n", qPrintable(m.text));
        return true;
    });

    std::vector<uint8_t> image(size_t(kb) * 1024);
    // The fixed seed gives the same image on every launch, which keeps results comparable.
    std::mt19937 gen(3);
    for (auto& b : image)
        b = uint8_t(gen());
    const QString imagePath = dir.filePath("image.bin");
    QFile f(imagePath);
    if (!f.open(QIODevice::WriteOnly) || f.write(reinterpret_cast<const char*>(image.data()), qint64(image.size())) !=
                                             qint64(image.size()))
        return 1;
    // Flushes QFile's buffer, so the page finds the complete image when it opens the path.
    f.close();

    std::printf("SuperBatch: %d KB image, erase + write + verify per port, lines paced at %d baud (8E1)\n", kb, kBaud);
    std::printf("%4s %14s %14s %10s %8s\n", "N", "mean port ms", "slowest ms", "x N=1", "goal");
    double base = 0;
    bool ok = true;
    // N = 1 must come first: its slowest time becomes the base for the ratios of the later rows. A
    // base of 1000 ms and a slowest port of 1100 ms print 1.100.
    for (int n : {1, 2, 4, 8, 16}) {
        const Result r = run(n, imagePath, image);
        if (!r.ok) {
            // A failed N does not stop the larger ones, but it makes the exit code 1. If N = 1
            // fails, base stays 0 and later ratios print as 0.000.
            ok = false;
            std::printf("%4d failed\n", n);
            continue;
        }
        if (n == 1)
            base = r.maxMs;
        // The goal is only printed beside the ratio; missing it does not change the exit code.
        const char* goal = n == 8 ? "1.15" : n == 16 ? "1.30" : "";
        std::printf("%4d %14.1f %14.1f %10.3f %8s\n", n, r.meanMs, r.maxMs, base > 0 ? r.maxMs / base : 0.0, goal);
        std::fflush(stdout);
    }
    AppPaths::setOverrides(QString(), QString());
    return ok ? 0 : 1;
}
