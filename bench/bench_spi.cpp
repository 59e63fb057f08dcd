// The SPI boot-loader protocol over the adapter library against the
// simulated adapter: how many adapter transactions one 240-byte write takes,
// and the bytes per second of a whole download and read-back. Every adapter
// request costs a full-speed USB round trip (1 ms), as on a real adapter.
//
//   build/bin/bench_spi            busy polls 2 (the slave's default)
//   build/bin/bench_spi 0          a slave that answers at once
#include "adapter/AdapterBackend.h"
#include "adapter/VexaUSBAdapter.h"
#include "platform/Sleep.h"
#include "protocol/ProtocolGlobals.h"
#include "protocol/SPI_BLProtocol.h"
#include "tools/simchip/SimTarget.h"
#include "tools/simchip/adapter_sim/SimAdapterSlaves.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

constexpr uint32_t kFlash = 0x08000000u;
// 32768 bytes make 136 full chunks of 240 (32640 bytes) and a last one of 128. The image fills
// half of the 64 KB flash configured below.
constexpr size_t kImage = 32 * 1024;
constexpr const char* kSerial = "BENCH1";

// Uses the steady clock, so a change of the system time cannot distort a measurement.
double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number becomes 0 through atoll, the same as asking for a slave that
    // answers at once.
    const long long busy = argc > 1 ? std::atoll(argv[1]) : 2;
    // Replaces the host's pauses with nothing, so the time measured comes from the transfers and
    // not from waits in the protocol.
    Sleep::setHook([](int) {});
    char dir[] = "/tmp/vexa-bench-spi-XXXXXX";
    // Fills in the X characters of dir in place; the unique folder keeps this run's adapter locks
    // apart from those of other processes.
    if (!mkdtemp(dir))
        return 1;
    vexa_adapter::setLockDirectory(dir);

    SimAdapterBackend bus;
    SimAdapterInstall install(bus);
    auto adapter = bus.addDevice(kSerial);
    SimChipConfig cfg;
    cfg.flashSize = 64 * 1024;
    SimTarget chip(cfg);
    // Shared with the adapter, because the benchmark still needs the slave's exchange counter
    // after attaching it.
    auto slave = std::make_shared<SimSpiSlave>(chip);
    slave->setBusyPolls(busy);
    adapter->attach(VEXAUSBADAPTER_MODULE_SPI, 0, slave);

    // Declared outside the block so that the result outlives proto, which has to be destroyed
    // before the library is shut down below.
    int rc = 0;
    {
        SPI_BLProtocol proto(InterfaceKind::UsbAdapter);
        proto.transport->SetDeviceName({QString::fromLatin1(kSerial)});
        if (!proto.transport->Open() || proto.BL_Connect() != 0) {
            std::fprintf(stderr, "cannot reach the simulated chip\n");
            return 1;
        }

        std::mt19937 gen(1);
        std::vector<uint8_t> image(kImage);
        for (auto& b : image)
            b = static_cast<uint8_t>(gen());

        // One 240-byte write, transaction by transaction.
        adapter->clearLog();
        // This counter keeps running from the connect onwards, so the write's share is a
        // difference, whereas the request log is simply cleared.
        const uint64_t before = slave->exchanges();
        if (proto.BL_WRITE(kFlash, 240, image.data(), 0) != 0) {
            std::fprintf(stderr, "write failed\n");
            return 1;
        }
        // Both counts are taken before the mass erase, which would add traffic of its own.
        const size_t transactions = adapter->requests().size();
        const uint64_t exchanged = slave->exchanges() - before;
        std::printf("busy polls per answer: %lld\n", busy);
        // The poll count is what remains after the fixed parts, 3 + 242 + 5 + 3 = 253 bytes. For
        // example, 260 bytes exchanged would leave 7 polls.
        std::printf("one 240-byte write: %zu adapter transactions (%llu SPI bytes exchanged; "
                    "frame 3, data 242, address 5, host acknowledges 3, ACK polls %llu)\n",
                    transactions, static_cast<unsigned long long>(exchanged),
                    static_cast<unsigned long long>(exchanged - 3 - 242 - 5 - 3));
        // Clears the trial write, since the download starts at the same address; the erase falls
        // before t0 and is not part of the download time.
        proto.BL_MassErase(2);

        auto t0 = std::chrono::steady_clock::now();
        for (size_t done = 0; done < image.size(); done += 240) {
            // Full chunks of 240 until offset 32640, where the remaining 128 bytes are sent.
            const int n = static_cast<int>(std::min<size_t>(240, image.size() - done));
            if (proto.BL_WRITE(kFlash + static_cast<uint32_t>(done), n, image.data() + done, 0) != 0) {
                std::fprintf(stderr, "write failed at %zu\n", done);
                return 1;
            }
        }
        const double w = seconds(t0);
        std::vector<uint8_t> back(image.size());
        // The clock restarts after the buffer is allocated, so the read figure covers the reads
        // alone.
        t0 = std::chrono::steady_clock::now();
        for (size_t done = 0; done < back.size(); done += 240) {
            const int n = static_cast<int>(std::min<size_t>(240, back.size() - done));
            if (proto.BL_READ(kFlash + static_cast<uint32_t>(done), n, back.data() + done) != 0) {
                std::fprintf(stderr, "read failed at %zu\n", done);
                return 1;
            }
        }
        const double r = seconds(t0);
        // Decides both the word printed below and the exit code; a mismatch still reports its
        // speeds.
        rc = back == image ? 0 : 1;
        std::printf("download %zu bytes: %.2f s, %.0f bytes/s\n", image.size(), w, image.size() / w);
        std::printf("read back %zu bytes: %.2f s, %.0f bytes/s, %s\n", back.size(), r, back.size() / r,
                    rc == 0 ? "equal" : "DIFFERENT");
        proto.transport->Close();
    }
    // Runs once proto is gone, while install and bus, which live until main returns, still provide
    // the simulated adapter.
    VEXAUSBADAPTER_DeInit();
    vexa_adapter::setLockDirectory("");
    // Takes any cleanup error without an exception, so a leftover folder cannot change the result.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return rc;
}
