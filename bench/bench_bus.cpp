// The CAN and LIN boot-loader protocols over the adapter library against the
// simulated adapter: adapter transactions of one 240-byte write, and bytes
// per second of a 16 KiB download and read-back. Every adapter request costs
// the simulated adapter a full-speed USB round trip (1 ms), as on a real one;
// the bus itself is not paced, so the figures are what the USB side allows.
//
//   build/bin/bench_bus
#include "adapter/AdapterBackend.h"
#include "adapter/VexaUSBAdapter.h"
#include "platform/Sleep.h"
#include "protocol/CAN_BLProtocol.h"
#include "protocol/LIN_BLProtocol.h"
#include "protocol/ProtocolGlobals.h"
#include "tools/simchip/SimTarget.h"
#include "tools/simchip/adapter_sim/SimBusSlaves.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include <stdlib.h>

namespace {

constexpr uint32_t kFlash = 0x08000000u;
// 16384 bytes make 68 full chunks of 240 (16320 bytes) and a last one of 64, so 69 writes and 69
// reads.
constexpr size_t kImage = 16 * 1024;
// Ties the two sides together: main() registers the simulated adapter under this serial and run()
// selects it by the same one.
constexpr const char* kSerial = "BENCH2";

double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Returns 0 only if every checked step succeeds and the data read back equals the image. The
// caller must have attached a matching slave to the adapter first.
int run(const char* name, SimAdapterDevice& adapter, FuntionProtocolAbstract& proto, int rate)
{
    proto.SetDownloadSize(240);
    proto.SetUploadSize(240);
    proto.transport->SetDeviceName({QString::fromLatin1(kSerial)});
    proto.transport->SetBaudRate(rate);
    proto.transport->useDefaultRate = 1;
    if (!proto.transport->Open() || proto.BL_Connect() != 0) {
        std::fprintf(stderr, "%s: cannot reach the simulated chip\n", name);
        return 1;
    }
    std::mt19937 gen(2);
    std::vector<uint8_t> image(kImage);
    for (auto& b : image)
        b = static_cast<uint8_t>(gen());

    // Drops the requests made by opening and connecting, so the count covers this one write alone.
    adapter.clearLog();
    if (proto.BL_WRITE(kFlash, 240, image.data(), 0) != 0) {
        std::fprintf(stderr, "%s: write failed\n", name);
        return 1;
    }
    std::printf("%s: one 240-byte write takes %zu adapter transactions\n", name, adapter.requests().size());
    // The trial write has already filled the first 240 bytes, which the download is about to write
    // again, so the flash is erased in between. The clock starts afterwards and leaves the erase
    // out.
    proto.BL_MassErase(2);

    auto t0 = std::chrono::steady_clock::now();
    for (size_t done = 0; done < image.size(); done += 240) {
        // Shortens the last chunk: at offset 16320 only 64 bytes remain.
        const int n = static_cast<int>(std::min<size_t>(240, image.size() - done));
        if (proto.BL_WRITE(kFlash + static_cast<uint32_t>(done), n, image.data() + done, 0) != 0) {
            std::fprintf(stderr, "%s: write failed at %zu\n", name, done);
            return 1;
        }
    }
    const double w = seconds(t0);
    std::vector<uint8_t> back(image.size());
    t0 = std::chrono::steady_clock::now();
    for (size_t done = 0; done < back.size(); done += 240) {
        const int n = static_cast<int>(std::min<size_t>(240, back.size() - done));
        if (proto.BL_READ(kFlash + static_cast<uint32_t>(done), n, back.data() + done) != 0) {
            std::fprintf(stderr, "%s: read failed at %zu\n", name, done);
            return 1;
        }
    }
    const double r = seconds(t0);
    std::printf("%s: download %.0f bytes/s, read back %.0f bytes/s, %s\n", name, image.size() / w,
                back.size() / r, back == image ? "equal" : "DIFFERENT");
    proto.transport->Close();
    // A mismatch still prints its figures, then counts as a failure.
    return back == image ? 0 : 1;
}

} // namespace

int main()
{
    // The hook takes the place of the real pause, so the host's own waits cost no time and the
    // adapter's round trips dominate the figures.
    Sleep::setHook([](int) {});
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/vexa-bench-bus-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    vexa_adapter::setLockDirectory(dir);
    int rc = 0;
    {
        SimAdapterBackend bus;
        // Comes after bus so that it is destroyed before the backend it refers to.
        SimAdapterInstall install(bus);
        auto adapter = bus.addDevice(kSerial);
        SimTarget chip;
        // Both slaves front the same chip, so the LIN run begins on flash the CAN run has written.
        // The fixed seed in run() gives both the same image.
        adapter->attach(VEXAUSBADAPTER_MODULE_CANFD, 0, std::make_shared<SimCanSlave>(chip));
        adapter->attach(VEXAUSBADAPTER_MODULE_LIN, 0, std::make_shared<SimLinSlave>(chip));
        {
            // Each protocol has its own block, so it is gone before the next one opens the same
            // adapter.
            CAN_BLProtocol can(InterfaceKind::UsbAdapter);
            // OR-ing the results keeps a CAN failure even when LIN succeeds, and LIN runs either
            // way.
            rc |= run("CAN at 500 kbit/s", *adapter, can, 500000);
        }
        {
            LIN_BLProtocol lin(InterfaceKind::UsbAdapter);
            rc |= run("LIN at 19200 baud", *adapter, lin, 19200);
        }
        // Called after both protocol objects are gone but while the simulated backend is still
        // alive.
        VEXAUSBADAPTER_DeInit();
    }
    vexa_adapter::setLockDirectory("");
    // With an error_code, remove_all reports a failed cleanup there instead of throwing, and the
    // exit code stays that of the benchmark.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return rc;
}
