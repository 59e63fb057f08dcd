// Downloads an image through the HID IAP protocol (range erase, chunked write,
// read-back verify) to a simulated HID IAP loader whose reports are paced like
// a full-speed interrupt endpoint (one report per 1 ms frame each way), and
// prints bytes per second with every pause the host made on the way. The
// loader runs on the real clock, so the host's looks for repeated answers
// (where a request could take one for its own answer), and its wait at the
// end of writing and of verifying, are part of the time.
//
//   build/bin/bench_hid            64-byte reports
//   build/bin/bench_hid 1024       a high-speed device's 1024-byte reports, 125 us frames
#include "chip/VexaMCU.h"
#include "link/InterfaceAbstract.h"
#include "platform/Sleep.h"
#include "protocol/IAP_BLProtocol.h"
#include "protocol/ProtocolGlobals.h"
#include "tools/simchip/SimTarget.h"
#include "tools/simchip/hid_sim/SimHidDevice.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kFlash = 0x08000000u;
constexpr uint32_t kBoundary = 0x08002000u;

struct Pauses {
    int count = 0;
    long long ms = 0;
};

} // namespace

int main(int argc, char** argv)
{
    const int reportLength = argc > 1 ? std::atoi(argv[1]) : 64;
    if (reportLength < 16 || reportLength > 4096) {
        std::fprintf(stderr, "report length 16 to 4096\n");
        return 2;
    }
    const int frameUs = reportLength > 64 ? 125 : 1000;

    SimChipConfig cfg;
    cfg.flashSize = 256 * 1024;
    cfg.pageSize = 1024;
    SimTarget chip(cfg);
    SimHidConfig hid;
    hid.outputReportLength = reportLength;
    hid.inputReportLength = reportLength;
    hid.reportIntervalUs = frameUs;
    hid.realTime = true;
    SimHidDevice device(chip, hid);
    SimHidBackend backend;
    backend.addDevice(&device);
    HidBackendScope scope(&backend);

    Pauses pauses;
    Sleep::setHook([&pauses](int ms) {
        ++pauses.count;
        pauses.ms += ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    });

    g_LinkType = LinkType::HIDIap;
    g_HidOutputReportLength = reportLength;
    g_HidInputReportLength = reportLength;
    VexaMCU mcu;
    mcu.CreateProtocol(LinkType::HIDIap, InterfaceKind::UsbDevice);
    InterfaceAbstract* link = mcu.blProtocol ? mcu.blProtocol->transport : nullptr;
    if (!link) {
        std::fprintf(stderr, "no HID link\n");
        return 1;
    }
    link->SetDevicePath(device.path().c_str());
    if (!link->Open()) {
        std::fprintf(stderr, "the simulated device did not open\n");
        return 1;
    }

    const size_t size = cfg.flashSize - (kBoundary - kFlash);
    std::vector<uint8_t> image(size);
    std::mt19937 rng(1);
    for (uint8_t& b : image)
        b = uint8_t(rng() & 0x7F);

    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    const auto t0 = Clock::now();
    const int erased = mcu.Qz_BL_IAPEraseRange(kBoundary, uint32_t(size));
    const Pauses afterErase = pauses;
    const auto t1 = Clock::now();
    auto* iap = dynamic_cast<IAP_BLProtocol*>(mcu.blProtocol.get());
    // As the executor does: the last answer of each stage is settled.
    const int written = mcu.Qz_BL_Write(image.data(), uint32_t(size), kBoundary) && iap && iap->SettleAnswers();
    const Pauses afterWrite = pauses;
    const auto t2 = Clock::now();
    const int verified = mcu.Qz_BL_VerifyData(image.data(), uint32_t(size), kBoundary) && iap->SettleAnswers();
    const auto t3 = Clock::now();
    link->Close();
    Sleep::setHook({});
    if (!erased || !written || !verified) {
        std::fprintf(stderr, "transfer failed: erase %d write %d verify %d\n", erased, written, verified);
        return 1;
    }

    const int down = mcu.blProtocol->downloadSize, up = mcu.blProtocol->uploadSize;
    const double writeLimit = double(down) / (2e-6 * frameUs);  // a report each way per chunk
    const double readLimit = double(up) / (2e-6 * frameUs);
    std::printf("HID IAP, %d-byte reports, %d us per report each way, %zu bytes\n", reportLength, frameUs, size);
    std::printf("a %d ms look for a repeated answer remains only before a request that could take it: the first\n"
                "write after the erase, a read the bytes before it cannot tell from a repeat (the first of a run,\n"
                "flash of one byte value), block reads, option-byte writes and the queries; none between writes,\n"
                "between erases or between reads of differing data. %d ms or more at the end of a stage\n",
                IAP_BLProtocol::kRepeatWindowMs, IAP_BLProtocol::kSettleMinMs);
    std::printf("%-8s %9s %10s %12s %8s %14s\n", "step", "seconds", "bytes/s", "bus limit", "ratio", "pauses (ms)");
    std::printf("%-8s %9.3f %10s %12s %8s %6d (%5lld)\n", "erase", seconds(t0, t1), "-", "-", "-", afterErase.count,
                afterErase.ms);
    std::printf("%-8s %9.3f %10.0f %12.0f %8.3f %6d (%5lld)\n", "write", seconds(t1, t2), size / seconds(t1, t2),
                writeLimit, size / seconds(t1, t2) / writeLimit, afterWrite.count - afterErase.count,
                afterWrite.ms - afterErase.ms);
    std::printf("%-8s %9.3f %10.0f %12.0f %8.3f %6d (%5lld)\n", "verify", seconds(t2, t3), size / seconds(t2, t3),
                readLimit, size / seconds(t2, t3) / readLimit, pauses.count - afterWrite.count,
                pauses.ms - afterWrite.ms);
    std::printf("%-8s %9.3f %10.0f\n", "download", seconds(t0, t3), size / seconds(t0, t3));
    return 0;
}
