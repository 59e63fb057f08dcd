// Downloads a 256 KiB image through UART_BLProtocol to a simulated chip whose
// line is paced at a real baud rate (8E1), reads it back, and compares the
// time with what the wire itself allows at these chunk sizes.
//
//   build/bin/bench_uart            both rates, 115200 and 921600
//   build/bin/bench_uart 921600     one rate
#include "link/COMInterface.h"
#include "protocol/ProtocolGlobals.h"
#include "protocol/UART_BLProtocol.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"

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
constexpr int kBitsPerByte = 11;  // 8E1: start, 8 data, parity, stop

// Wire bytes of one write frame: command + ACK, address + ACK, count, data
// rounded up to whole words, checksum, ACK.
size_t writeWireBytes(size_t n) { return 2 + 1 + 5 + 1 + 1 + (n + 3) / 4 * 4 + 1 + 1; }
// Read: command + ACK, address + ACK, count + complement, ACK + data.
size_t readWireBytes(size_t n) { return 2 + 1 + 5 + 1 + 2 + 1 + n; }

double wireSeconds(size_t total, size_t chunk, size_t (*perFrame)(size_t), int baud)
{
    size_t bytes = 0;
    for (size_t done = 0; done < total; done += chunk)
        bytes += perFrame(std::min(chunk, total - done));
    return double(bytes) * kBitsPerByte / baud;
}

double g_roundTripSeconds = 0;  // measured once, see roundTripMicros

// "host adds": time beyond the wire. "beyond latency": time beyond the wire
// plus three line round trips a frame, i.e. what the host itself costs.
void report(int baud, const char* op, double seconds, double wire, size_t frames)
{
    const double rate = kImage / seconds;
    const double limit = kImage / wire;
    const double floor = wire + double(frames) * 3 * g_roundTripSeconds;
    std::printf("%-8d %-6s %9.3f %10.0f %12.0f %8.3f %+9.1f%% %+13.1f%%\n", baud, op, seconds, rate, limit,
                rate / limit, (seconds / wire - 1.0) * 100.0, (seconds / floor - 1.0) * 100.0);
}

// The pseudo-terminal's own round-trip time: one byte each way to an unpaced
// chip. Every frame waits for three acknowledges, so this much per frame is
// the line's latency here, not the host's work.
double roundTripMicros()
{
    SimTarget chip;
    SimSerialBootloader bl(chip);
    if (!bl.start())
        return -1;
    UART_BLProtocol proto(InterfaceKind::Serial);
    auto* com = static_cast<COMInterface*>(proto.transport);
    com->setParam({QString::fromStdString(bl.slavePath()), 921600, 8, 2, 1.0f, 1000});
    if (!com->Open() || proto.BL_Connect() != 0)
        return -1;
    constexpr int kTrips = 2000;
    const uchar sync = 0x7F;  // answered at once once in sync
    uchar reply = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTrips; ++i) {
        if (com->Write(1, &sync) != 1 || com->Read(1, &reply) != 1)
            return -1;
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / kTrips;
}

bool runAt(int baud, const std::vector<uint8_t>& image)
{
    SimChipConfig cfg;
    cfg.flashSize = 512u * 1024u;
    cfg.pageSize = 2048u;
    SimTarget chip(cfg);
    SimSerialBootloader bl(chip);
    std::string err;
    if (!bl.start(&err)) {
        std::fprintf(stderr, "cannot start the simulated chip: %s\n", err.c_str());
        return false;
    }
    bl.setBaudRate(baud);

    UART_BLProtocol proto(InterfaceKind::Serial);
    auto* com = static_cast<COMInterface*>(proto.transport);
    com->setParam({QString::fromStdString(bl.slavePath()), baud, 8, 2, 1.0f, 1000});
    if (!com->Open()) {
        std::fprintf(stderr, "cannot open %s\n", bl.slavePath().c_str());
        return false;
    }
    if (proto.BL_Connect() != 0 || proto.BL_MassErase(2) != 0) {
        std::fprintf(stderr, "the simulated chip does not answer at %d baud\n", baud);
        return false;
    }

    using Clock = std::chrono::steady_clock;
    const size_t wchunk = size_t(proto.downloadSize);
    auto t0 = Clock::now();
    for (size_t done = 0; done < image.size(); done += wchunk) {
        const int n = int(std::min(wchunk, image.size() - done));
        if (proto.BL_WRITE(kFlash + uint32_t(done), n, image.data() + done, 0) != 0) {
            std::fprintf(stderr, "write failed at offset %zu\n", done);
            return false;
        }
    }
    const double writeSeconds = std::chrono::duration<double>(Clock::now() - t0).count();

    std::vector<uint8_t> back(image.size());
    const size_t rchunk = size_t(proto.uploadSize);
    t0 = Clock::now();
    for (size_t done = 0; done < back.size(); done += rchunk) {
        const int n = int(std::min(rchunk, back.size() - done));
        if (proto.BL_READ(kFlash + uint32_t(done), n, back.data() + done) != 0) {
            std::fprintf(stderr, "read failed at offset %zu\n", done);
            return false;
        }
    }
    const double readSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (back != image) {
        std::fprintf(stderr, "read-back differs from the image at %d baud\n", baud);
        return false;
    }
    report(baud, "write", writeSeconds, wireSeconds(image.size(), wchunk, writeWireBytes, baud),
           (image.size() + wchunk - 1) / wchunk);
    report(baud, "read", readSeconds, wireSeconds(image.size(), rchunk, readWireBytes, baud),
           (image.size() + rchunk - 1) / rchunk);
    std::fflush(stdout);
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
        rates = {115200, 921600};

    // Fine-grained sleeps, so the paced line keeps time; the chip's thread inherits it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    std::vector<uint8_t> image(kImage);
    std::mt19937 gen(1);
    for (auto& b : image)
        b = uint8_t(gen());

    std::printf("UART_BLProtocol, %zu-byte image, chunks 240/240, simulated chip paced at 8E1 (11 bits a byte)\n",
                image.size());
    const double rtt = roundTripMicros();
    if (rtt > 0) {
        g_roundTripSeconds = rtt / 1e6;
        std::printf("pseudo-terminal round trip without pacing: %.0f us (a frame waits for 3 of them)\n", rtt);
    }
    std::printf("%-8s %-6s %9s %10s %12s %8s %10s %14s\n", "baud", "op", "seconds", "bytes/s", "wire B/s", "ratio",
                "host adds", "beyond latency");
    bool ok = true;
    for (int baud : rates)
        ok = runAt(baud, image) && ok;
    return ok ? 0 : 1;
}
