// Downloads (erase and write) and uploads 64 KiB through the DFU executors
// ("DFU IAP Ex" and plain "DFU"), the DfuSe protocol and the DFU transport to
// a simulated DfuSe device paced like a real one: 1 ms per control transfer,
// 25 ms per page erase, 5 ms per 2 KiB written. Each device takes 2 KiB per
// transfer; its flash comes in pages of 2 KiB or of 1 KiB. Prints the control
// transfers each step took beside the figures of a reference DfuSe host on
// the same device (where known), and bytes per second.
//
//   build/bin/bench_dfu
#include "chip/VexaMCU.h"
#include "operations/DFUExecutor.h"
#include "operations/StatusGlobals.h"
#include "platform/Sleep.h"
#include "platform/chipdb/VexaMCU_DLL.h"
#include "platform/dfu/DfuTransport.h"
#include "protocol/ProtocolGlobals.h"
#include "tools/simchip/SimDfuDevice.h"
#include "tools/simchip/SimTarget.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>

namespace {

constexpr uint32_t kFlash = 0x08000000u;
constexpr int kBytes = 64 * 1024;
// A reference DfuSe host on the same device: 64 KiB download (erase and
// write, 2 KiB pages) and upload, and how close the program must come to it.
constexpr int kReferenceDownload = 396;
constexpr int kReferenceUpload = 44;
constexpr double kDownloadGoal = 1.2;
constexpr double kUploadGoal = 2.0;

struct Scenario {
    const char* name;
    int linkType;
    uint32_t pageSize;
    const char* layout;        // empty: the device describes no memory of its own
    std::vector<uint8_t> id;   // plain DFU identifies the chip by it
    int referenceDownload;     // 0: no reference figure
};

struct Outcome {
    bool ok = false;
    QString message;
};

struct Figures {
    int downloadTransfers = 0;
    int uploadTransfers = 0;
    double downloadSeconds = 0;
    double uploadSeconds = 0;
};

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Connect, download the image, upload the whole flash and compare; false
// (after a line on stderr) when a step failed or the bytes differ.
bool runScenario(const Scenario& s, const QByteArray& image, const QTemporaryDir& dir, Figures* out)
{
    SimChipConfig cfg;
    cfg.flashSize = kBytes;
    cfg.pageSize = s.pageSize;
    if (!s.id.empty())
        cfg.id = s.id;
    SimTarget chip(cfg);
    SimDfuConfig d;
    if (*s.layout)
        d.layouts = {s.layout};
    d.transferSize = 2048;
    d.controlDelayUs = 1000;
    d.eraseMsPerPage = 25;
    d.writeMsPer2K = 5;
    auto device = std::make_shared<SimDfuDevice>(chip, d);
    dfu::setBackend(device);
    struct Restore {
        ~Restore() { dfu::setBackend(nullptr); }
    } restore;

    const QString imagePath = dir.filePath(QStringLiteral("image.bin"));
    const QString uploadPath = dir.filePath(QStringLiteral("upload.bin"));
    {
        QFile f(imagePath);
        if (!f.open(QIODevice::WriteOnly) || f.write(image) != image.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(imagePath));
            return false;
        }
    }

    g_LinkType = s.linkType;
    std::unique_ptr<DFUExecutor> executor(s.linkType == LinkType::DFUIapEx ? new DFUIAPExecutor : new DFUExecutor);
    Outcome last;
    QObject::connect(executor.get(), &CommunicationExecutor::operationComplete,
                     [&last](int, int, bool ok, const QString& message, const CommunicationParams&) {
                         last.ok = ok;
                         last.message = message;
                     });
    CommunicationParams connect;
    connect.protocol = s.linkType;
    connect.interfaceType = InterfaceKind::UsbDevice;
    connect.setValue(QStringLiteral("devicePath"), QByteArray::fromStdString(device->path()));
    executor->connect(connect);
    if (!last.ok) {
        std::fprintf(stderr, "%s: connect failed: %s\n", s.name, qPrintable(last.message));
        return false;
    }

    CommunicationParams download;
    download.filePath = imagePath;
    download.setValue(QStringLiteral("DownloadAddress"), static_cast<unsigned long>(kFlash));
    download.setValue(QStringLiteral("EraseMode"), QStringLiteral("NecessaryErase"));
    download.setValue(QStringLiteral("FlashType"), QStringLiteral("Internal Flash  "));
    device->clearTransfers();
    const auto t0 = Clock::now();
    executor->download(download);
    const auto t1 = Clock::now();
    out->downloadTransfers = int(device->transfers().size());
    out->downloadSeconds = seconds(t0, t1);
    if (!last.ok) {
        std::fprintf(stderr, "%s: download failed: %s\n", s.name, qPrintable(last.message));
        return false;
    }

    CommunicationParams upload;
    upload.setValue(QStringLiteral("UploadFilePath"), uploadPath);
    upload.setValue(QStringLiteral("UploadMode"), QStringLiteral("FullChipUpload"));
    device->clearTransfers();
    const auto t2 = Clock::now();
    executor->upload(upload);
    const auto t3 = Clock::now();
    out->uploadTransfers = int(device->transfers().size());
    out->uploadSeconds = seconds(t2, t3);
    if (!last.ok) {
        std::fprintf(stderr, "%s: upload failed: %s\n", s.name, qPrintable(last.message));
        return false;
    }
    QFile back(uploadPath);
    if (!back.open(QIODevice::ReadOnly) || back.readAll() != image) {
        std::fprintf(stderr, "%s: the upload differs from the image\n", s.name);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    // Plain DFU finds its chip in the chip database beside the program.
    if (VexaMCU_DLL_Init() == 0) {
        std::fprintf(stderr, "no chip database beside the program\n");
        return 1;
    }
    Sleep::setHook({});  // real pauses: the device's busy times count

    QByteArray image(kBytes, '\0');
    std::mt19937 rng(7);
    for (char& c : image)
        c = char(rng() & 0x7F);

    const std::vector<uint8_t> b103{0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68};  // 64 KiB, 1 KiB pages
    const Scenario scenarios[] = {
        {"DFU IAP Ex, 2 KiB pages", LinkType::DFUIapEx, 2048, "@Internal Flash  /0x08000000/032*002Kg", {},
         kReferenceDownload},
        {"DFU IAP Ex, 1 KiB pages", LinkType::DFUIapEx, 1024, "@Internal Flash  /0x08000000/064*001Kg", {}, 0},
        {"DFU, 1 KiB pages", LinkType::DFU, 1024, "", b103, 0},
    };

    std::printf("%d bytes, wTransferSize 2048, 1000 us per control transfer, 25 ms per page erase, "
                "5 ms per 2 KiB write\n",
                kBytes);
    std::printf("%-25s %-9s %10s %10s %7s %7s %9s %10s\n", "device", "step", "transfers", "reference", "ratio",
                "goal", "seconds", "bytes/s");
    const auto row = [](const char* device, const char* step, int transfers, int reference, double goal, double s) {
        if (reference > 0) {
            const double ratio = double(transfers) / reference;
            std::printf("%-25s %-9s %10d %10d %7.2f %6.1fx %9.3f %10.0f  %s\n", device, step, transfers, reference,
                        ratio, goal, s, kBytes / s, ratio <= goal ? "met" : "NOT MET");
        } else {
            std::printf("%-25s %-9s %10d %10s %7s %7s %9.3f %10.0f\n", device, step, transfers, "-", "-", "-", s,
                        kBytes / s);
        }
    };
    bool allOk = true;
    for (const Scenario& s : scenarios) {
        Figures f;
        if (!runScenario(s, image, dir, &f)) {
            allOk = false;
            continue;
        }
        row(s.name, "download", f.downloadTransfers, s.referenceDownload, kDownloadGoal, f.downloadSeconds);
        // Whatever the page size, the upload streams the same 64 KiB: the
        // reference host's upload is the measure for every device.
        row(s.name, "upload", f.uploadTransfers, kReferenceUpload, kUploadGoal, f.uploadSeconds);
    }
    return allOk ? 0 : 1;
}
