// Downloads a 256 KiB image through the Xmodem loader path of the chip object
// to a simulated chip whose line is paced at a real baud rate: the serial boot
// loader (8E1, 115200) takes the loader and starts it, then the loader takes
// 2048-byte blocks at the transfer rate (8N1). Prints the payload bytes per
// second against what the line itself carries.
//
//   build/bin/bench_xmodem            921600
//   build/bin/bench_xmodem 460800     another transfer rate
#include "chip/VexaMCU.h"
#include "link/COMInterface.h"
#include "protocol/ProtocolGlobals.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"

#include <QCryptographicHash>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <vector>

namespace {

constexpr uint32_t kFlash = 0x08000000u;
constexpr size_t kImage = 256 * 1024;
constexpr int kFrame = 2048;
constexpr int kBitsPerByte = 10;  // 8N1 on the loader's line

bool runAt(int baud, const std::vector<uint8_t>& image)
{
    SimChipConfig cfg;
    cfg.flashSize = 512u * 1024u;
    SimTarget chip(cfg);
    SimSerialBootloader bl(chip);
    std::string err;
    if (!bl.start(&err)) {
        std::fprintf(stderr, "cannot start the simulated chip: %s\n", err.c_str());
        return false;
    }
    bl.setBaudRate(115200);

    g_LinkType = LinkType::Xmodem;
    VexaMCU mcu;
    mcu.CreateProtocol(LinkType::Xmodem, InterfaceKind::Serial);
    auto* com = static_cast<COMInterface*>(mcu.blProtocol->transport);
    com->setParam({QString::fromStdString(bl.slavePath()), 115200, 8, 2, 1.0f, 1000});
    const std::vector<uint8_t> loader(1024, 0xA5);
    if (!com->Open() || mcu.Connect() != 0 || mcu.Qz_BL_WriteSRAM(loader.data(), int(loader.size())) != 1 ||
        mcu.Qz_BL_JumpToRun(0) != 1 || mcu.Qz_BL_DAPLinkProbe() != 1) {
        std::fprintf(stderr, "the simulated chip did not start its loader\n");
        return false;
    }
    if (mcu.Qz_BL_DAPLinkEraseRange(kFlash, uint32_t(image.size())) != 1 || mcu.Qz_BL_DAPLinkSendBaudRate(baud) != 1 ||
        mcu.Qz_BL_DAPLinkReopenAtBaud(baud) != 1) {
        std::fprintf(stderr, "erase or rate change to %d failed\n", baud);
        return false;
    }
    mcu.Qz_BL_DAPLinkSetFrameSize(kFrame);
    if (mcu.Qz_BL_DAPLinkSendFrameSize() != 1) {
        std::fprintf(stderr, "frame size refused\n");
        return false;
    }

    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    if (mcu.Qz_BL_DAPLinkSendBlocks(image.data(), int(image.size()), kFlash) != 1) {
        std::fprintf(stderr, "block transfer failed at %d bytes\n", mcu.bytesDone.load());
        return false;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    uint8_t digest[32];
    if (mcu.Qz_BL_DAPLinkSendEndOfTransfer() != 1 ||
        mcu.Qz_BL_DAPLinkReadDigest(digest, 32, kFlash, uint32_t(image.size())) != 1) {
        std::fprintf(stderr, "end of transfer or digest failed\n");
        return false;
    }
    const QByteArray want = QCryptographicHash::hash(
        QByteArray(reinterpret_cast<const char*>(image.data()), int(image.size())), QCryptographicHash::Sha256);
    const bool match = QByteArray(reinterpret_cast<const char*>(digest), 32) == want;
    mcu.Qz_BL_DAPLinkSendVerifyResult(match ? 1 : 0);
    if (!match || chip.peek(kFlash, image.size()) != image) {
        std::fprintf(stderr, "the chip holds something else than the image\n");
        return false;
    }

    const size_t blocks = (image.size() + kFrame - 1) / kFrame;
    const double line = double(baud) / kBitsPerByte;                      // bytes a second on the wire
    const double wire = double(blocks * (kFrame + 8 + 1)) / line;         // blocks and their acknowledges
    const double rate = double(image.size()) / seconds;
    std::printf("%-8d %9.3f %10.0f %10.0f %8.1f%% %12.1f%% %+10.1f%%\n", baud, seconds, rate, line, 100.0 * rate / line,
                100.0 * double(image.size()) / (wire * line), (seconds / wire - 1.0) * 100.0);
    std::fflush(stdout);
    com->Close();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> rates;
    for (int i = 1; i < argc; ++i) {
        const int b = std::atoi(argv[i]);
        if (b <= 0) {
            std::fprintf(stderr, "usage: %s [baud...]\n", argv[0]);
            return 2;
        }
        rates.push_back(b);
    }
    if (rates.empty())
        rates = {921600};

    // Fine-grained sleeps, so the paced line keeps time; the chip's thread inherits it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    std::vector<uint8_t> image(kImage);
    std::mt19937 gen(7);
    for (auto& b : image)
        b = uint8_t(gen());

    std::printf("Xmodem loader, %zu-byte image in %d-byte blocks, simulated chip paced at 8N1 (10 bits a byte)\n",
                image.size(), kFrame);
    std::printf("%-8s %9s %10s %10s %9s %13s %11s\n", "baud", "seconds", "bytes/s", "line B/s", "of line",
                "best possible", "host adds");
    bool ok = true;
    for (int baud : rates)
        ok = runAt(baud, image) && ok;
    return ok ? 0 : 1;
}
