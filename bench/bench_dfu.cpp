// Downloads (erase and write) and uploads 64 KiB through the "DFU IAP Ex"
// executor, the DfuSe protocol and the DFU transport to a simulated DfuSe
// device paced like a real one: 1 ms per control transfer, 25 ms per page
// erase, 5 ms per 2 KiB written. Prints the control transfers each took beside
// the figures of a reference DfuSe host on the same device, and bytes per second.
//
//   build/bin/bench_dfu
#include "chip/VexaMCU.h"
#include "operations/DFUExecutor.h"
#include "operations/StatusGlobals.h"
#include "platform/Sleep.h"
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
#include <random>

namespace {

constexpr uint32_t kFlash = 0x08000000u;
constexpr int kBytes = 64 * 1024;
// A reference DfuSe host on the same device: 64 KiB download (erase and
// write) and upload, and how close the program must come to it.
constexpr int kReferenceDownload = 396;
constexpr int kReferenceUpload = 44;
constexpr double kDownloadGoal = 1.2;
constexpr double kUploadGoal = 2.0;

struct Outcome {
    bool ok = false;
    QString message;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }

    SimChipConfig cfg;
    cfg.flashSize = kBytes;
    cfg.pageSize = 2048;
    SimTarget chip(cfg);
    SimDfuConfig d;
    d.layouts = {"@Internal Flash  /0x08000000/032*002Kg"};
    d.transferSize = 2048;
    d.controlDelayUs = 1000;
    d.eraseMsPerPage = 25;
    d.writeMsPer2K = 5;
    auto device = std::make_shared<SimDfuDevice>(chip, d);
    dfu::setBackend(device);
    Sleep::setHook({});  // real pauses: the device's busy times count

    QByteArray image(kBytes, '\0');
    std::mt19937 rng(7);
    for (char& c : image)
        c = char(rng() & 0x7F);
    const QString imagePath = dir.filePath(QStringLiteral("image.bin"));
    const QString uploadPath = dir.filePath(QStringLiteral("upload.bin"));
    {
        QFile f(imagePath);
        if (!f.open(QIODevice::WriteOnly) || f.write(image) != image.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(imagePath));
            return 1;
        }
    }

    g_LinkType = LinkType::DFUIapEx;
    DFUIAPExecutor executor;
    Outcome last;
    QObject::connect(&executor, &CommunicationExecutor::operationComplete,
                     [&last](int, int, bool ok, const QString& message, const CommunicationParams&) {
                         last.ok = ok;
                         last.message = message;
                     });
    CommunicationParams connect;
    connect.protocol = LinkType::DFUIapEx;
    connect.interfaceType = InterfaceKind::UsbDevice;
    connect.setValue(QStringLiteral("devicePath"), QByteArray::fromStdString(device->path()));
    executor.connect(connect);
    if (!last.ok) {
        std::fprintf(stderr, "connect failed: %s\n", qPrintable(last.message));
        return 1;
    }

    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };

    CommunicationParams download;
    download.filePath = imagePath;
    download.setValue(QStringLiteral("DownloadAddress"), static_cast<unsigned long>(kFlash));
    download.setValue(QStringLiteral("EraseMode"), QStringLiteral("NecessaryErase"));
    download.setValue(QStringLiteral("FlashType"), QStringLiteral("Internal Flash  "));
    device->clearTransfers();
    const auto t0 = Clock::now();
    executor.download(download);
    const auto t1 = Clock::now();
    const int downloadTransfers = int(device->transfers().size());
    if (!last.ok) {
        std::fprintf(stderr, "download failed: %s\n", qPrintable(last.message));
        return 1;
    }

    CommunicationParams upload;
    upload.setValue(QStringLiteral("UploadFilePath"), uploadPath);
    upload.setValue(QStringLiteral("UploadMode"), QStringLiteral("FullChipUpload"));
    device->clearTransfers();
    const auto t2 = Clock::now();
    executor.upload(upload);
    const auto t3 = Clock::now();
    const int uploadTransfers = int(device->transfers().size());
    if (!last.ok) {
        std::fprintf(stderr, "upload failed: %s\n", qPrintable(last.message));
        return 1;
    }
    QFile back(uploadPath);
    if (!back.open(QIODevice::ReadOnly) || back.readAll() != image) {
        std::fprintf(stderr, "the upload differs from the image\n");
        return 1;
    }
    dfu::setBackend(nullptr);

    std::printf("DFU IAP Ex, %d bytes, wTransferSize %u, %u us per control transfer, %u ms per page erase, "
                "%u ms per 2 KiB write\n",
                kBytes, unsigned(d.transferSize), d.controlDelayUs, d.eraseMsPerPage, d.writeMsPer2K);
    std::printf("%-9s %10s %10s %7s %7s %9s %10s\n", "step", "transfers", "reference", "ratio", "goal", "seconds",
                "bytes/s");
    const auto row = [&](const char* step, int transfers, int reference, double goal, double s) {
        const double ratio = double(transfers) / reference;
        std::printf("%-9s %10d %10d %7.2f %6.1fx %9.3f %10.0f  %s\n", step, transfers, reference, ratio, goal, s,
                    kBytes / s, ratio <= goal ? "met" : "NOT MET");
    };
    row("download", downloadTransfers, kReferenceDownload, kDownloadGoal, seconds(t0, t1));
    row("upload", uploadTransfers, kReferenceUpload, kUploadGoal, seconds(t2, t3));
    return 0;
}
