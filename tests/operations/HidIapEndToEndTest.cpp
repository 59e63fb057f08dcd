// HID IAP end to end: requests through CommunicationService, the HID IAP
// executor on its worker thread, the chip model, the HID IAP protocol, the
// HID link and the plain HID functions, down to a simulated HID IAP loader
// behind the HID backend seam.
#include "EndToEndReports.h"
#include "TestTools.h"
#include "chip/VexaMCU.h"
#include "operations/AppPaths.h"
#include "operations/CommunicationService.h"
#include "operations/HIDIAPExecutor.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "platform/DataPath.h"
#include "platform/HidDevice.h"
#include "platform/Sleep.h"
#include "platform/chipdb/VexaMCU_DLL.h"
#include "protocol/IAP_BLProtocol.h"
#include "protocol/ProtocolGlobals.h"
#include "tests/common/ReportTable.h"
#include "tools/simchip/SimTarget.h"
#include "tools/simchip/hid_sim/SimHidDevice.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using e2e::Expected;
using e2e::Report;
using e2e::describe;
using e2e::qbytes;
using e2e::image;

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kFlash = 0x08000000u;
constexpr uint32_t kBoundary = 0x08002000u; // the loader keeps pages 0 to 7
const Bytes kBitternId{0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68}; // VexaB103C8T6

// The whole text is compared here, any cause lines included.
void expectWholeReports(const std::vector<Report>& actual, const std::vector<Expected>& expected, const std::string& what)
{
    e2e::expectReports(actual, expected, what, e2e::FailureText::Whole);
}

SimChipConfig bittern()
{
    SimChipConfig cfg;
    cfg.id = kBitternId;
    cfg.flashSize = 64 * 1024;
    cfg.pageSize = 1024;
    cfg.sramSize = 20 * 1024;
    return cfg;
}

// The report lengths of the selected device, for one test.
struct ReportLengths {
    int oldOut = g_HidOutputReportLength, oldIn = g_HidInputReportLength;
    void set(int out, int in)
    {
        g_HidOutputReportLength = out;
        g_HidInputReportLength = in;
    }
    ~ReportLengths() { set(oldOut, oldIn); }
};

class HidIapEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        DataPath::setRoot(QStringLiteral(VEXA_TEST_DATA_DIR));
        ASSERT_NE(VexaMCU_DLL_Init(), 0);
        g_LinkType = LinkType::HIDIap;
        g_OperationRunning = 0;
        lengths.set(64, 64);
        Sleep::setHook([this](int ms) { pauses.push_back(ms); });
        AppPaths::setOverrides(dir.path(), dir.filePath("cfg"));
        scope = std::make_unique<HidBackendScope>(&backend);
        service = std::make_unique<CommunicationService>();
        spy = std::make_unique<QSignalSpy>(service.get(), &CommunicationService::emitOperationCompleteToUI);
    }
    void TearDown() override
    {
        spy.reset();
        service.reset(); // closes the device before the bus goes
        scope.reset();
        devices.clear();
        chips.clear();
        Sleep::setHook({});
        AppPaths::setOverrides(QString(), QString());
        DataPath::setRoot(QString());
        g_OperationRunning = 0;
        g_LinkType = LinkType::UART;
    }

    // A new chip and its loader on the bus; later ones get their own path.
    SimHidDevice& plug(const SimChipConfig& cfg = bittern(), SimHidConfig hid = SimHidConfig())
    {
        chips.push_back(std::make_unique<SimTarget>(cfg));
        hid.path = "/dev/hidraw" + std::to_string(90 + chips.size());
        devices.push_back(std::make_unique<SimHidDevice>(*chips.back(), hid));
        backend.addDevice(devices.back().get());
        return *devices.back();
    }
    SimTarget& chip() { return *chips.back(); }
    SimHidDevice& device() { return *devices.back(); }

    CommunicationParams connectParams() const
    {
        CommunicationParams p;
        p.protocol = LinkType::HIDIap;
        p.interfaceType = InterfaceKind::UsbDevice;
        p.setValue("devicePath", QByteArray::fromStdString(devices.back()->path()));
        p.setValue("DownloadSize", g_HidOutputReportLength - 6);
        p.setValue("UploadSize", g_HidInputReportLength - 8);
        p.setValue("timeout", 1000);
        return p;
    }

    std::vector<Report> run(const std::function<void(CommunicationService&)>& request)
    {
        return e2e::runRequest(*service, *spy, request);
    }

    std::vector<Report> connect(const CommunicationParams& p)
    {
        return run([&](CommunicationService& s) { s.requestConnect(p); });
    }
    std::vector<Report> connect() { return connect(connectParams()); }

    void connectOk(const char* what = "connect")
    {
        expectWholeReports(connect(), {{1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}},
                      what);
    }

    std::vector<Report> download(const QString& file, uint32_t address, const QString& eraseMode, bool verify = true,
                                 bool jump = false)
    {
        CommunicationParams p;
        p.filePath = file;
        p.setValue("DownloadAddress", static_cast<unsigned long>(address));
        p.setValue("EraseMode", eraseMode);
        p.setValue("Verify", verify ? 1 : 0);
        p.setValue("JumpToRun", jump ? 1 : 0);
        return run([&](CommunicationService& s) { s.requestDownload(p); });
    }

    std::vector<Report> erase(const QString& mode)
    {
        CommunicationParams p;
        p.setValue("EraseMode", mode);
        return run([&](CommunicationService& s) { emit s.startErase(p); });
    }

    std::vector<Report> upload(const QString& path, const QString& mode)
    {
        CommunicationParams p;
        p.setValue("UploadFilePath", path);
        p.setValue("UploadMode", mode);
        return run([&](CommunicationService& s) { s.requestUpload(p); });
    }

    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(TestTools::writeAll(path, bytes));
        return path;
    }

    QByteArray flash(uint32_t address, size_t n) { return qbytes(chip().peek(address, n)); }

    void selectPages(int first, int last)
    {
        std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        ASSERT_TRUE(m && m->pageMap);
        m->selectedPages.clear();
        for (int i = first; i <= last; ++i)
            m->selectedPages.insert(i, m->pageMap->pages.value(i));
    }

    QTemporaryDir dir;
    ReportLengths lengths;
    std::vector<int> pauses;
    SimHidBackend backend;
    std::unique_ptr<HidBackendScope> scope;
    std::vector<std::unique_ptr<SimTarget>> chips;
    std::vector<std::unique_ptr<SimHidDevice>> devices;
    std::unique_ptr<CommunicationService> service;
    std::unique_ptr<QSignalSpy> spy;
};

} // namespace

TEST_F(HidIapEndToEnd, FactoryPicksTheHidExecutorForHidIapOnTheUsbPort)
{
    CommunicationExecutorFactory factory;
    CommunicationParams p;
    p.protocol = LinkType::HIDIap;
    p.interfaceType = InterfaceKind::UsbDevice;
    std::unique_ptr<CommunicationExecutor> e(factory.createExecutor(p));
    EXPECT_NE(dynamic_cast<HIDIAPExecutor*>(e.get()), nullptr);
}

TEST_F(HidIapEndToEnd, ConnectReportsSizesAndTheBootBoundary)
{
    plug();
    const std::vector<Report> r = connect();
    expectWholeReports(r, {{1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}}, "connect");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].result.getValue("FlashSize", 0), 64);
    EXPECT_EQ(r[2].result.getValue("SRAMSize", 0), 20);
    EXPECT_EQ(r[2].result.getValue("BootBoundaryAddress", 0UL), static_cast<unsigned long>(kBoundary));
    std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->params.partNo, QString("VexaB103C8T6"));
    EXPECT_EQ(m->blProtocol->downloadSize, 58);
    EXPECT_EQ(m->blProtocol->uploadSize, 56);
    EXPECT_EQ(device().count(0x08), 1) << "the protection query";
    EXPECT_EQ(device().openCount(), 1);

    expectWholeReports(run([](CommunicationService& s) { s.requestDisconnect(); }), {{2, 2, true, ""}}, "disconnect");
    EXPECT_EQ(device().openCount(), 0);
}

// A connect on a clean line sends exactly these output reports, each of the
// device's whole output length: [0x01, command, arguments], 0 after them.
// The chip ID comes from the serial-number string, not from a report.
TEST_F(HidIapEndToEnd, ConnectSendsExactlyTheseReports)
{
    // The protection query, the option-byte block, the loader's boundary.
    const std::vector<Bytes> heads = {
        {0x01, 0x08},
        {0x01, 0x01, 0x00, 0xF8, 0xFF, 0x1F},
        {0x01, 0x05},
    };
    struct Lengths {
        int out, in;
    };
    for (const Lengths& l : {Lengths{64, 64}, Lengths{32, 48}, Lengths{1024, 1024}}) {
        const std::string what = std::to_string(l.out) + " out, " + std::to_string(l.in) + " in";
        lengths.set(l.out, l.in);
        SimHidConfig hid;
        hid.outputReportLength = l.out;
        hid.inputReportLength = l.in;
        plug(bittern(), hid);
        connectOk(what.c_str());
        std::vector<Bytes> expected;
        for (const Bytes& h : heads) {
            expected.push_back(h);
            expected.back().resize(size_t(l.out), 0x00);
        }
        EXPECT_EQ(device().requests(), expected) << what;
        // One answer read for each, no look needed between them.
        const std::vector<int> limits = device().readLimits();
        EXPECT_EQ(std::count(limits.begin(), limits.end(), kHidReportTimeLimitMs), 3) << what;
    }
}

TEST_F(HidIapEndToEnd, ConnectOutcomes)
{
    struct Case {
        const char* what;
        std::function<void(SimChipConfig&, SimHidConfig&)> setup;
        std::vector<Expected> expected;
        unsigned long boundary;
    };
    const std::vector<Case> cases = {
        {"boundary not answered", [](SimChipConfig&, SimHidConfig& h) { h.answersBoundary = false; },
         {{1, 15, false, ""}, {1, 4, true, ""},
          {1, 5, false, "Init Flash Architecture failed!\nThe boot loader did not answer the boundary query"}}, 0},
        {"boundary inside a page", [](SimChipConfig&, SimHidConfig& h) { h.bootBoundary = 0x08002200u; },
         {{1, 15, false, ""}, {1, 4, true, ""},
          {1, 5, false, "Init Flash Architecture failed!\nThe boot loader reported its boundary at 0x08002200, "
                        "which is not the start of a flash page"}}, 0},
        {"boundary outside the flash", [](SimChipConfig&, SimHidConfig& h) { h.bootBoundary = 0x30000000u; },
         {{1, 15, false, ""}, {1, 4, true, ""},
          {1, 5, false, "Init Flash Architecture failed!\nThe boot loader reported its boundary at 0x30000000, "
                        "which is not the start of a flash page"}}, 0},
        {"boundary at the end of the flash", [](SimChipConfig&, SimHidConfig& h) { h.bootBoundary = 0x08010000u; },
         {{1, 15, false, ""}, {1, 4, true, ""},
          {1, 5, false, "Init Flash Architecture failed!\nThe boot loader reported its boundary at 0x08010000, "
                        "which is not the start of a flash page"}}, 0},
        {"loader keeps no page", [](SimChipConfig&, SimHidConfig& h) { h.bootBoundary = kFlash; },
         {{1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}}, kFlash},
        {"read-protected", [](SimChipConfig& c, SimHidConfig&) { c.optionBytes[0] = 0x00; },
         {{1, 15, false, ""}, {1, 4, true, ""}, {1, 6, false, "Device may be read-protected, try removing read protection first."}}, 0},
        {"unknown chip ID", [](SimChipConfig& c, SimHidConfig&) { c.id = {0x56, 0x7F, 0x7F, 0x01, 0x01, 0x01, 0x01, 0x01}; },
         {{1, 15, false, ""}, {1, 4, false, "Please choose the device type manually!"}}, 0},
        {"serial string too short for an ID", [](SimChipConfig&, SimHidConfig& h) { h.serial = L"AB"; },
         {{1, 15, false, ""}, {1, 4, false, "Please choose the device type manually!"}}, 0},
    };
    for (const Case& c : cases) {
        SimChipConfig cfg = bittern();
        SimHidConfig hid;
        c.setup(cfg, hid);
        plug(cfg, hid);
        const std::vector<Report> r = connect();
        expectWholeReports(r, c.expected, c.what);
        if (r.size() == 3 && r[2].step == 11) {
            EXPECT_EQ(r[2].result.getValue("BootBoundaryAddress", 99UL), c.boundary) << c.what;
        }
    }
}

TEST_F(HidIapEndToEnd, ConnectRefusesReportsWithoutRoomForData)
{
    struct Case {
        const char* what;
        int out, in;
        long downloadSize, uploadSize;
    };
    const std::vector<Case> cases = {
        {"output report holds only the header", 6, 64, 0, 56},
        {"input report holds only the header", 64, 8, 58, 0},
        {"no lengths known", 0, 0, -6, -8},
        {"chunks larger than the reports", 64, 64, 100, 56},
        {"read chunk larger than the answer", 64, 32, 58, 40},
    };
    for (const Case& c : cases) {
        plug();
        lengths.set(c.out, c.in);
        CommunicationParams p = connectParams();
        p.setValue("DownloadSize", c.downloadSize);
        p.setValue("UploadSize", c.uploadSize);
        expectWholeReports(connect(p), {{1, 1, false, "Connect Failed, Please check your interface"}}, c.what);
        EXPECT_TRUE(device().requests().empty()) << c.what;
        EXPECT_EQ(device().openCount(), 0) << c.what;
    }
    lengths.set(64, 64);
    plug();
    CommunicationParams p = connectParams();
    p.setValue("devicePath", QByteArray("/dev/hidraw-gone"));
    expectWholeReports(connect(p), {{1, 1, false, "Connect Failed, Please check your interface"}}, "no such device");
}

TEST_F(HidIapEndToEnd, DownloadErasesWritesVerifiesAndJumps)
{
    plug();
    // Old contents where the image goes: without the erase the verify fails.
    chip().poke(kBoundary, Bytes(6000, 0x00));
    connectOk();
    const QByteArray img = image(5000, 7);
    expectWholeReports(download(file("app.bin", img), kBoundary, "NecessaryErase", true, true),
                  {{5, 11, true, "Successfully to download!"}}, "download");
    EXPECT_EQ(flash(kBoundary, 5000), img);
    EXPECT_EQ(device().count(0x02), 1) << "one range erase for the whole image";
    EXPECT_EQ(device().count(0x03), (5000 + 57) / 58);
    EXPECT_TRUE(device().jumped());
    EXPECT_EQ(device().jumpAddress(), kBoundary);
    EXPECT_EQ(statusText(), QString("Finish"));
    EXPECT_EQ(g_OperationRunning.load(), 0);
    // The erase answer is given the longest wait and 100 ms per KB (5 KB);
    // the others need no chip work and wait seconds. 0 takes what is queued,
    // 3 ms after each answer looks for its repeat, and the end of writing and
    // of verifying waits for a trailing report (at least 20 ms, as long as
    // the answers took).
    std::vector<int> waits = device().readLimits();
    const auto settles = std::count_if(waits.begin(), waits.end(), [](int ms) { return ms >= 20 && ms <= 1000; });
    EXPECT_GE(settles, 2);
    waits.erase(std::remove_if(waits.begin(), waits.end(), [](int ms) { return ms >= 20 && ms <= 1000; }), waits.end());
    std::sort(waits.begin(), waits.end());
    waits.erase(std::unique(waits.begin(), waits.end()), waits.end());
    EXPECT_EQ(waits, (std::vector<int>{0, 3, 5000, 120500}));
}

TEST_F(HidIapEndToEnd, HexImageGoesToTheChosenAddress)
{
    plug();
    connectOk();
    // A HEX record at 0x08000000; the user's address is what counts.
    const QByteArray hex(":020000040800F2\n:0400000001020304F2\n:00000001FF\n");
    expectWholeReports(download(file("app.hex", hex), 0x08003000u, "NecessaryErase"), {{5, 11, true, "Successfully to download!"}},
                  "hex");
    EXPECT_EQ(flash(0x08003000u, 4), QByteArray("\x01\x02\x03\x04", 4));
    EXPECT_EQ(flash(kFlash, 4), QByteArray(4, char(0xFF)));
}

TEST_F(HidIapEndToEnd, DownloadRefusals)
{
    plug();
    chip().poke(0x08004000u, Bytes(16, 0x00));
    connectOk();
    const QString app = file("app.bin", image(2048, 3));
    struct Case {
        const char* what;
        uint32_t address;
        QString mode;
        std::function<void()> before;
        QString message;
    };
    const std::vector<Case> cases = {
        {"whole chip", kBoundary, "FullErase", {}, "Full chip erase not supported!"},
        {"image past the end of flash", 0x0800FC00u, "NecessaryErase", {}, Msg::SpanRegions},
        {"address in no page", 0x20000000u, "NecessaryErase", {}, Msg::SpanRegions},
        {"write-protected page", 0x08004000u, "NecessaryErase",
         [] { g_CurrentMcu.get()->pageMap->pages[16].writable = 0; }, "Some pages are write protected!"},
        {"whole chip with a write-protected page", kBoundary, "FullErase", {}, "Some pages are write protected!"},
        {"into the loader", kFlash, "NecessaryErase", [] { g_CurrentMcu.get()->pageMap->pages[16].writable = 1; },
         "Failed to perform necessary erase!"},
        {"into the loader without erase", kFlash, "NoErase", {}, "Failed to write data to the chip!"},
    };
    for (const Case& c : cases) {
        if (c.before)
            c.before();
        const int erases = device().count(0x02);
        const std::vector<Report> r = download(app, c.address, c.mode);
        expectWholeReports(r, {{5, 5, false, c.message}}, c.what);
        EXPECT_EQ(g_OperationRunning.load(), 0) << c.what;
        EXPECT_EQ(statusText(), QString("Failed")) << c.what;
        if (c.message != Msg::NecessaryEraseFailed) {
            EXPECT_EQ(device().count(0x02), erases) << c.what << ": nothing erased";
        }
    }
    EXPECT_EQ(flash(0x08004000u, 16), QByteArray(16, 0)) << "the old contents stay";
    EXPECT_EQ(flash(kFlash, 16), qbytes(chip().peek(kFlash, 16)));
}

TEST_F(HidIapEndToEnd, UploadKeepsOutOfTheLoader)
{
    plug();
    const QByteArray all = image(64 * 1024, 11);
    chip().poke(kFlash, Bytes(all.begin(), all.end()));
    connectOk();
    const QString out = dir.filePath("up.bin");
    expectWholeReports(upload(out, "FullChipUpload"), {{7, 11, true, "Successfully read Flash pages data!"}}, "full chip");
    EXPECT_EQ(TestTools::readAll(out), all.mid(int(kBoundary - kFlash)));

    // Selected pages: just those.
    selectPages(20, 21);
    expectWholeReports(upload(out, "SelectedPagesUpload"), {{7, 11, true, "Successfully read Flash pages data!"}}, "selected");
    EXPECT_EQ(TestTools::readAll(out), all.mid(20 * 1024, 2048));

    expectWholeReports(upload(out, "Everything"), {{7, 11, false, "Failed to read data!"}}, "unknown mode");
    EXPECT_EQ(TestTools::readAll(out), all.mid(20 * 1024, 2048)) << "a failed upload keeps the old file";
}

TEST_F(HidIapEndToEnd, FullChipUploadAsksForTheBoundaryAgain)
{
    struct Case {
        const char* what;
        uint32_t boundary;
        SimHidFault fault; // on the second boundary query, the upload's
        bool faulty;
        QString message;
    };
    const std::vector<Case> cases = {
        {"the loader keeps no page", kFlash, SimHidFault::Nack, false,
         "The upload area contains the bootloader area for the HID HID_IAP!"},
        {"boundary answer lost", kBoundary, SimHidFault::Lost, true,
         "Failed to read selected pages data!\nThe boot loader did not answer the boundary query"},
        {"error answer", kBoundary, SimHidFault::ErrorAnswer, true,
         "Failed to read selected pages data!\nThe boot loader did not answer the boundary query"},
        {"refused", kBoundary, SimHidFault::Nack, true,
         "Failed to read selected pages data!\nThe boot loader did not answer the boundary query"},
    };
    for (const Case& c : cases) {
        SimHidConfig hid;
        hid.bootBoundary = c.boundary;
        plug(bittern(), hid);
        if (c.faulty)
            device().addFault(0x05, 2, c.fault);
        connectOk(c.what);
        const QString out = dir.filePath("up.bin");
        expectWholeReports(upload(out, "FullChipUpload"), {{7, 11, false, c.message}}, c.what);
        EXPECT_FALSE(QFile::exists(out)) << c.what;
        EXPECT_EQ(g_OperationRunning.load(), 0) << c.what;
        EXPECT_EQ(device().count(0x07), 0) << c.what << ": nothing read";
    }
}

TEST_F(HidIapEndToEnd, EraseOfSelectedPages)
{
    plug();
    chip().poke(kFlash, Bytes(64 * 1024, 0x00));
    connectOk();
    selectPages(10, 12);
    expectWholeReports(erase("NecessaryErase"), {{6, 11, true, "Successfully perform erase!"}}, "pages");
    EXPECT_TRUE(chip().isErased(kFlash + 10 * 1024, 3 * 1024));
    EXPECT_EQ(flash(kFlash + 9 * 1024, 1024), QByteArray(1024, 0));
    EXPECT_EQ(flash(kFlash + 13 * 1024, 1024), QByteArray(1024, 0));
    EXPECT_EQ(device().count(0x02), 3);

    // A page in the loader's area is refused: the erase is not done.
    selectPages(7, 9);
    expectWholeReports(erase("NecessaryErase"), {{6, 11, false, "Failed to perform necessary erase!"}}, "loader page");
    EXPECT_EQ(g_CurrentMcu.get()->errorFlag.load(), 1);

    g_CurrentMcu.get()->selectedPages.clear();
    expectWholeReports(erase("NecessaryErase"), {{6, 11, false, "Failed to perform necessary erase!"}}, "nothing selected");

    const int erases = device().count(0x02);
    for (const char* mode : {"FullErase", "Bank0Erase", "DFlashErase", ""}) {
        expectWholeReports(erase(mode), {{6, 11, false, "The requested erase operation is not supported!"}}, mode);
        EXPECT_EQ(g_OperationRunning.load(), 0) << mode;
    }
    EXPECT_EQ(device().count(0x02), erases) << "nothing sent for a refused mode";
}

TEST_F(HidIapEndToEnd, FaultsEndTheOperationWithItsFailure)
{
    struct Case {
        const char* what;
        uint8_t command;
        int nth;
        SimHidFault fault;
        QString message;
    };
    const std::vector<Case> cases = {
        {"short answer to a write", 0x03, 3, SimHidFault::ShortReport, "Failed to write data to the chip!"},
        {"write refused", 0x03, 2, SimHidFault::Nack, "Failed to write data to the chip!"},
        {"silent after a write", 0x03, 4, SimHidFault::Silence, "Failed to write data to the chip!"},
        {"unplugged during the write", 0x03, 5, SimHidFault::Unplug,
         "Failed to write data to the chip!\nthe device is gone at 0x080020e8"},
        {"erase refused", 0x02, 1, SimHidFault::Nack, "Failed to perform necessary erase!"},
        {"unplugged at the erase", 0x02, 1, SimHidFault::Unplug,
         "Failed to perform necessary erase!\nthe device is gone at 0x08002000"},
        {"read refused during verify", 0x07, 1, SimHidFault::Nack, "Verification failed!"},
        {"short answer during verify", 0x07, 1, SimHidFault::ShortReport, "Verification failed!"},
    };
    const QString app = file("app.bin", image(1000, 5));
    for (const Case& c : cases) {
        plug();
        connectOk(c.what);
        device().addFault(c.command, c.nth, c.fault);
        expectWholeReports(download(app, kBoundary, "NecessaryErase"), {{5, 5, false, c.message}}, c.what);
        EXPECT_EQ(g_OperationRunning.load(), 0) << c.what;
        EXPECT_EQ(g_CurrentMcu.get()->errorFlag.load(), 1) << c.what;
    }
    // A device gone between operations: the next one says so, and the
    // connection is over (nothing left for a disconnect to close).
    plug();
    connectOk("again");
    device().unplug();
    expectWholeReports(upload(dir.filePath("x.bin"), "FullChipUpload"),
                  {{7, 11, false, "Failed to read selected pages data!\nthe device is gone"}}, "gone");
    EXPECT_EQ(g_CurrentMcu.get()->linkOpened, 0);
    EXPECT_EQ(device().openCount(), 0);
    expectWholeReports(run([](CommunicationService& s) { s.requestDisconnect(); }), {{2, 2, false, ""}}, "disconnect");
}

TEST_F(HidIapEndToEnd, ReadProtectionRemovedThroughTheOptionBytes)
{
    SimChipConfig cfg = bittern();
    cfg.optionBytes[0] = 0x00; // read-protected
    plug(cfg);
    chip().poke(kBoundary, Bytes(64, 0x00));
    expectWholeReports(connect(),
                  {{1, 15, false, ""}, {1, 4, true, ""}, {1, 6, false, "Device may be read-protected, try removing read protection first."}},
                  "connect");
    EXPECT_EQ(g_CurrentMcu.get()->readProtected, 1);
    expectWholeReports(run([](CommunicationService& s) { s.requestRemoveProtection(); }),
                  {{8, 10, true, "Read protection removed successfully"}, {8, 11, true, ""}}, "remove protection");
    EXPECT_FALSE(chip().isReadProtected());
    EXPECT_EQ(chip().optionBytes(0x1FFFF800u).at(0), 0xA5);
    EXPECT_TRUE(chip().isErased(kBoundary, 64)) << "lifting protection erased the flash";
    EXPECT_EQ(device().count(0x06), 1) << "one option-byte block written";
    EXPECT_EQ(g_CurrentMcu.get()->readProtected, 0);
    EXPECT_EQ(g_OperationRunning.load(), 0);
}

// Answer faults of the loader at every stage, one row each: the report the
// operation gives. Every upload that reports success holds the chip's
// bytes, and after every fault the next operation on the same connection
// works (a late or repeated answer never answers the next request).
TEST_F(HidIapEndToEnd, AnswerFaults)
{
    enum class Stage { Connect, Erase, Write, Verify, Upload };
    using F = SimHidFault;
    const QString eraseFailed = Msg::NecessaryEraseFailed;
    const QString writeFailed = Msg::WriteFailed;
    const QString verifyFailed = Msg::VerifyFailed;
    const QString readFailed = Msg::ReadSelectedPagesFailed;
    const QString noProtection = "The chip did not answer the protection query!";
    const QString noBoundary = "Init Flash Architecture failed!\nThe boot loader did not answer the boundary query";
    // Garbage reads as some address: its value is named (the start of the text is compared).
    const QString badBoundary = "Init Flash Architecture failed!\nThe boot loader reported its boundary at 0x";
    const QString ok; // the stage's success report
    // 56 pages above the loader, 19 reads of at most 56 bytes each.
    const int lastRead = 56 * 19;
    struct Case {
        Stage stage;
        uint8_t command;
        int nth;
        F fault;
        QString message; // empty: success
    };
    const std::vector<Case> cases = {
        {Stage::Connect, 0x08, 1, F::Late, noProtection},
        {Stage::Connect, 0x08, 1, F::Duplicate, ok},
        {Stage::Connect, 0x08, 1, F::StaleDuplicate, ok},
        {Stage::Connect, 0x08, 1, F::ErrorAnswer, noProtection},
        {Stage::Connect, 0x08, 1, F::Garbage, noProtection},
        {Stage::Connect, 0x08, 1, F::Lost, noProtection},
        {Stage::Connect, 0x05, 1, F::Late, noBoundary},
        {Stage::Connect, 0x05, 1, F::Duplicate, ok},
        {Stage::Connect, 0x05, 1, F::StaleDuplicate, ok},
        {Stage::Connect, 0x05, 1, F::ErrorAnswer, noBoundary},
        {Stage::Connect, 0x05, 1, F::Garbage, badBoundary},
        {Stage::Connect, 0x05, 1, F::Lost, noBoundary},
        {Stage::Erase, 0x02, 1, F::Late, eraseFailed},
        {Stage::Erase, 0x02, 1, F::Duplicate, ok},
        {Stage::Erase, 0x02, 1, F::StaleDuplicate, ok},
        {Stage::Erase, 0x02, 1, F::ErrorAnswer, eraseFailed},
        {Stage::Erase, 0x02, 1, F::Garbage, eraseFailed},
        {Stage::Erase, 0x02, 1, F::Lost, eraseFailed},
        {Stage::Write, 0x03, 3, F::Late, writeFailed},
        {Stage::Write, 0x03, 3, F::Duplicate, ok},
        {Stage::Write, 0x03, 3, F::StaleDuplicate, ok},
        {Stage::Write, 0x03, 18, F::StaleDuplicate, ok},
        {Stage::Write, 0x03, 3, F::ErrorAnswer, writeFailed},
        {Stage::Write, 0x03, 3, F::Garbage, writeFailed},
        {Stage::Write, 0x03, 3, F::Lost, writeFailed},
        {Stage::Verify, 0x07, 2, F::Late, verifyFailed},
        {Stage::Verify, 0x07, 2, F::Duplicate, ok},
        {Stage::Verify, 0x07, 2, F::StaleDuplicate, ok},
        {Stage::Verify, 0x07, 1, F::ErrorAnswer, verifyFailed},
        {Stage::Verify, 0x07, 2, F::Garbage, verifyFailed},
        {Stage::Verify, 0x07, 18, F::Garbage, verifyFailed},
        {Stage::Verify, 0x07, 2, F::Lost, verifyFailed},
        {Stage::Upload, 0x07, 5, F::Late, readFailed},
        {Stage::Upload, 0x07, 5, F::Duplicate, ok},
        {Stage::Upload, 0x07, 5, F::StaleDuplicate, ok},
        {Stage::Upload, 0x07, lastRead, F::StaleDuplicate, ok},
        {Stage::Upload, 0x07, 1, F::ErrorAnswer, readFailed},
        // An error answer to a read that also asks for the bytes before it:
        // taken for a loader that reads no more at once, asked again without.
        {Stage::Upload, 0x07, 5, F::ErrorAnswer, ok},
        {Stage::Upload, 0x07, 5, F::Nack, ok},
        {Stage::Upload, 0x07, 1, F::Nack, readFailed},
        {Stage::Upload, 0x07, 1, F::Garbage, readFailed},
        {Stage::Upload, 0x07, 5, F::Garbage, readFailed},
        {Stage::Upload, 0x07, lastRead, F::Garbage, readFailed},
        {Stage::Upload, 0x07, 5, F::Lost, readFailed},
    };
    const char* faultNames[] = {"nack", "short", "silence", "unplug", "late", "duplicate",
                                "stale duplicate", "error answer", "garbage", "lost"};
    const char* stageNames[] = {"connect", "erase", "write", "verify", "upload"};
    const QByteArray img = image(1000, 9); // 18 writes, 18 verify reads
    const QString app = file("app.bin", img);
    const QString out = dir.filePath("up.bin");
    const QByteArray all = image(64 * 1024, 13);
    for (const Case& c : cases) {
        const std::string what = std::string(stageNames[int(c.stage)]) + " command " + std::to_string(c.command) +
                                 " #" + std::to_string(c.nth) + " " + faultNames[int(c.fault)];
        plug();
        chip().poke(kFlash, Bytes(all.begin(), all.end()));
        QFile::remove(out);
        if (c.stage == Stage::Connect) {
            device().addFault(c.command, c.nth, c.fault);
            const std::vector<Report> r = connect();
            if (c.message.isEmpty()) {
                expectWholeReports(r, {{1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}},
                                   what);
                EXPECT_EQ(r.back().result.getValue("BootBoundaryAddress", 0UL), static_cast<unsigned long>(kBoundary)) << what;
            } else {
                const int step = c.command == 0x08 ? 2 : 5;
                e2e::expectReports(r, {{1, 15, false, ""}, {1, 4, true, ""}, {1, step, false, c.message.section('\n', 0, 0)}},
                                   what);
                EXPECT_TRUE(!r.empty() && r.back().message.startsWith(c.message)) << what << ": " << describe(r);
                continue;
            }
        } else {
            connectOk(what.c_str());
            device().addFault(c.command, c.nth, c.fault);
            if (c.stage == Stage::Upload) {
                const std::vector<Report> r = upload(out, "FullChipUpload");
                if (c.message.isEmpty()) {
                    expectWholeReports(r, {{7, 11, true, "Successfully read Flash pages data!"}}, what);
                    EXPECT_EQ(TestTools::readAll(out), all.mid(int(kBoundary - kFlash))) << what;
                } else {
                    expectWholeReports(r, {{7, 11, false, c.message}}, what);
                    EXPECT_FALSE(QFile::exists(out)) << what;
                }
            } else {
                const std::vector<Report> r = download(app, kBoundary, "NecessaryErase", true);
                if (c.message.isEmpty()) {
                    expectWholeReports(r, {{5, 11, true, "Successfully to download!"}}, what);
                    EXPECT_EQ(flash(kBoundary, size_t(img.size())), img) << what;
                } else {
                    e2e::expectReports(r, {{5, 5, false, c.message}}, what);
                }
            }
            EXPECT_EQ(g_OperationRunning.load(), 0) << what;
        }
        // The next operation on the same connection works.
        expectWholeReports(download(app, kBoundary, "NecessaryErase", true), {{5, 11, true, "Successfully to download!"}},
                           what + ", the download after it");
        const QByteArray now = flash(kFlash, 64 * 1024);
        expectWholeReports(upload(out, "FullChipUpload"), {{7, 11, true, "Successfully read Flash pages data!"}},
                           what + ", the upload after it");
        EXPECT_EQ(TestTools::readAll(out), now.mid(int(kBoundary - kFlash))) << what;
    }
}

// A loader that sends one write's answer twice, the copy 1, 2 or 5 ms (USB
// frames) after the first, and refuses a write of the same download: the
// program never runs one answer behind and misses the refusal. Whenever the
// flash differs from the image the download fails, verify or not; a
// duplicate alone changes nothing; and the next download on the same
// connection succeeds. Rows are the cross product of where the copy comes,
// how late, where the refusal comes and the verify choice; then the same
// copies with a refusal because the flash was not erased (the download
// skips the erase), and with no refusal at all. All of it on a loader that
// answers in the next frame and on one that takes 8 ms, longer than the copy
// is late: a program that takes the copy for the next answer then stays one
// answer behind for the rest of the download.
TEST_F(HidIapEndToEnd, DuplicatedAnswerThenRefusedWrite)
{
    const QByteArray img = image(32 * 1024, 31);
    const QString app = file("dup.bin", img);
    const int lastWrite = (img.size() + 57) / 58; // 565
    enum class Refusal { None, ErrorAnswer, NotErased };
    struct Row {
        int copyAt, copyDelayMs;
        Refusal refusal;
        int refusedAt;
        bool verify;
        int answerUs; // how long the loader takes to answer
    };
    std::vector<Row> rows;
    const int at[] = {5, 500, lastWrite};
    for (int answerUs : {1000, 8000}) {
        for (int copyAt : at)
            for (int delay : {1, 2, 5})
                for (int refusedAt : at)
                    for (bool verify : {false, true})
                        rows.push_back({copyAt, delay, Refusal::ErrorAnswer, refusedAt, verify, answerUs});
        for (int copyAt : at)
            for (int delay : {1, 2, 5}) {
                rows.push_back({copyAt, delay, Refusal::NotErased, lastWrite, false, answerUs});
                rows.push_back({copyAt, delay, Refusal::None, 0, false, answerUs});
            }
    }
    const char* refusals[] = {"no refusal", "error answer", "not erased"};
    for (const Row& r : rows) {
        const std::string what = "copy of write " + std::to_string(r.copyAt) + " " + std::to_string(r.copyDelayMs) +
                                 " ms late, " + refusals[int(r.refusal)] + " at write " +
                                 std::to_string(r.refusedAt) + (r.verify ? ", verify" : "") + ", answers after " +
                                 std::to_string(r.answerUs) + " us";
        SimHidConfig hid;
        hid.answerDelayUs = r.answerUs;
        hid.checksErased = true;
        plug(bittern(), hid);
        connectOk(what.c_str());
        device().addRepeat(0x03, r.copyAt, r.copyDelayMs * 1000);
        QString eraseMode = "NecessaryErase";
        if (r.refusal == Refusal::ErrorAnswer) {
            device().addFault(0x03, r.refusedAt, SimHidFault::ErrorAnswer);
        } else if (r.refusal == Refusal::NotErased) {
            // Old contents under one write of a download that skips the erase.
            eraseMode = "NoErase";
            chip().poke(kBoundary + uint32_t(r.refusedAt - 1) * 58u, Bytes{0x00});
        }
        const std::vector<Report> got = download(app, kBoundary, eraseMode, r.verify);
        const QByteArray written = flash(kBoundary, size_t(img.size()));
        if (r.refusal == Refusal::None) {
            expectWholeReports(got, {{5, 11, true, "Successfully to download!"}}, what);
            EXPECT_EQ(written, img) << what;
        } else {
            ASSERT_NE(written, img) << what << ": the refused write is not in the flash";
            e2e::expectReports(got, {{5, 5, false, Msg::WriteFailed}}, what);
        }
        EXPECT_EQ(g_OperationRunning.load(), 0) << what;
        // Nothing is written after the refusal has come. A loader slower to
        // answer than its copy is late leaves every later answer arriving
        // after the next request has gone out: its refusal is read as the
        // answer to the write after it.
        const int lastSent = r.refusal == Refusal::None ? lastWrite : r.refusedAt;
        EXPECT_GE(device().count(0x03), lastSent) << what;
        EXPECT_LE(device().count(0x03), std::min(lastWrite, lastSent + (r.answerUs > r.copyDelayMs * 1000 ? 1 : 0)))
            << what << ": writes after the refusal";

        // The next download on the same connection succeeds.
        expectWholeReports(download(app, kBoundary, "NecessaryErase", true), {{5, 11, true, "Successfully to download!"}},
                           what + ", the download after it");
        EXPECT_EQ(flash(kBoundary, size_t(img.size())), img) << what << ", the download after it";
    }
}

// A write outside the download (the SRAM sub-tab writes through the chip
// object itself): the last write's refusal behind a repeat of the answer
// before it still fails the write, with nothing but the chip's own answers
// taken.
TEST_F(HidIapEndToEnd, WriteThroughTheChipSettlesItsLastAnswers)
{
    const QByteArray img = image(58 * 10, 5); // 10 writes
    struct Row {
        int copyDelayMs;
        bool refused; // the last write
    };
    for (const Row& r : {Row{1, true}, Row{2, true}, Row{1, false}, Row{2, false}}) {
        const std::string what = "copy of write 9 " + std::to_string(r.copyDelayMs) + " ms late" +
                                 (r.refused ? ", write 10 refused" : "");
        SimHidConfig hid;
        hid.answerDelayUs = 1000;
        plug(bittern(), hid);
        connectOk(what.c_str());
        device().addRepeat(0x03, 9, r.copyDelayMs * 1000);
        if (r.refused)
            device().addFault(0x03, 10, SimHidFault::ErrorAnswer);
        std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        ASSERT_NE(m, nullptr);
        const int written = m->Qz_BL_Write(reinterpret_cast<const uint8_t*>(img.constData()), uint32_t(img.size()), kBoundary);
        EXPECT_EQ(written, r.refused ? 0 : 1) << what;
        EXPECT_EQ(device().count(0x03), 10) << what;
        EXPECT_EQ(flash(kBoundary, size_t(img.size())) == img, !r.refused) << what;
    }
}

// A loader that sends one read's answer twice, the copy 1, 2 or 5 ms (USB
// frames) after the first, during a verify or an upload: a copy taken for
// the next read's answer would be other data. Where the flash around the
// repeated read holds one byte value, the copy even carries the bytes the
// next read asks for again, and over a verify of such an image it would
// compare equal; the flash differs from that copy in one byte of the next
// read. A verify of flash that differs from the image never passes, an
// upload that reports success holds the chip's bytes and a failed one
// writes no file. Where the flash is what it should be, every row succeeds
// but those over flat data with a copy later than the look for it: there a
// copy and the next read's own answer cannot be told apart when the copy
// comes, and the operation fails once the own answer shows up. On a loader
// that answers in the next frame and on one that takes 8 ms, longer than
// the copy is late.
TEST_F(HidIapEndToEnd, DuplicatedReadAnswerNeverPassesForOtherData)
{
    enum class Stage { Verify, Upload };
    enum class Flash { Random, FlatAroundTheCopy };
    struct Row {
        Stage stage;
        int copyAt, copyDelayMs;
        Flash flash;
        bool differs; // verify: the flash differs from the image in the read after the copy
        int answerUs;
    };
    constexpr int kImage = 32 * 1024;
    const int lastVerifyRead = (kImage + 55) / 56;         // 586
    const int lastUploadRead = 56 * 19;                    // 19 reads a page above the loader
    std::vector<Row> rows;
    for (int answerUs : {1000, 8000})
        for (int delay : {1, 2, 5})
            for (Flash flash : {Flash::Random, Flash::FlatAroundTheCopy}) {
                for (int at : {5, 300, lastVerifyRead})
                    for (bool differs : {false, true})
                        rows.push_back({Stage::Verify, at, delay, flash, differs, answerUs});
                for (int at : {5, 500, lastUploadRead})
                    rows.push_back({Stage::Upload, at, delay, flash, false, answerUs});
            }
    // Where the data of read n (1-based) start: a verify reads 56 bytes at a
    // time from the boundary, an upload 18 of 56 and one of 16 each page.
    const auto dataStart = [](Stage stage, int n) {
        if (stage == Stage::Verify)
            return kBoundary + uint32_t(n - 1) * 56u;
        const uint32_t page = uint32_t(n - 1) / 19u, j = uint32_t(n - 1) % 19u;
        return kBoundary + page * 1024u + j * 56u;
    };
    const QString out = dir.filePath("dup-up.bin");
    for (const Row& r : rows) {
        const bool mayFail = r.flash == Flash::FlatAroundTheCopy && r.copyDelayMs > IAP_BLProtocol::kRepeatWindowMs;
        const std::string what = std::string(r.stage == Stage::Verify ? "verify" : "upload") + ", copy of read " +
                                 std::to_string(r.copyAt) + " " + std::to_string(r.copyDelayMs) + " ms late, " +
                                 (r.flash == Flash::Random ? "random data" : "flat data around it") +
                                 (r.differs ? ", the flash differs after it" : "") + ", answers after " +
                                 std::to_string(r.answerUs) + " us";
        QByteArray img = image(kImage, 41);
        // One byte value from well before the copied read to well after the next.
        const uint32_t at = dataStart(r.stage, r.copyAt);
        const uint32_t flatFrom = std::max(at, kBoundary + 64u) - 64u;
        const uint32_t flatTo = std::min(at + 56u * 3u, kBoundary + uint32_t(kImage));
        const uint32_t odd = std::min(at + 56u + 20u, flatTo - 1u); // a byte of the read after the copy
        if (r.flash == Flash::FlatAroundTheCopy)
            img.replace(int(flatFrom - kBoundary), int(flatTo - flatFrom), QByteArray(int(flatTo - flatFrom), 0x5A));
        SimHidConfig hid;
        hid.answerDelayUs = r.answerUs;
        plug(bittern(), hid);
        connectOk(what.c_str());
        if (r.stage == Stage::Verify) {
            expectWholeReports(download(file("flat.bin", img), kBoundary, "NecessaryErase", false),
                               {{5, 11, true, "Successfully to download!"}}, what + ", the download");
            if (r.differs)
                chip().poke(odd, Bytes{0xA7});
            device().addRepeat(0x07, r.copyAt, r.copyDelayMs * 1000);
            const std::vector<Report> got = download(file("flat.bin", img), kBoundary, "NoErase", true);
            if (r.differs || mayFail) {
                ASSERT_EQ(got.size(), 1u) << what;
                EXPECT_TRUE(!r.differs || !got[0].ok) << what << ": flash that differs passed as verified";
                EXPECT_TRUE(got[0].ok || got[0].message.startsWith("Verification")) << what << ": " << describe(got);
            } else {
                expectWholeReports(got, {{5, 11, true, "Successfully to download!"}}, what);
            }
        } else {
            chip().poke(kBoundary, Bytes(img.begin(), img.end()));
            chip().poke(odd, Bytes{0xA7});
            device().addRepeat(0x07, r.copyAt, r.copyDelayMs * 1000);
            QFile::remove(out);
            const std::vector<Report> got = upload(out, "FullChipUpload");
            const QByteArray chipBytes = flash(kBoundary, 56 * 1024);
            if (!got.empty() && got.back().ok)
                EXPECT_EQ(TestTools::readAll(out), chipBytes) << what << ": the upload file is not the chip's";
            else
                EXPECT_FALSE(QFile::exists(out)) << what;
            if (!mayFail)
                expectWholeReports(got, {{7, 11, true, "Successfully read Flash pages data!"}}, what);
        }
        EXPECT_EQ(g_OperationRunning.load(), 0) << what;
    }
}

// The device leaves the system in the middle of an operation: the failure
// says the device is gone (where the request had an address, at that
// address), nothing more is sent, and the connection is over at once: the
// link is closed and the next request asks for a new connect.
TEST_F(HidIapEndToEnd, UnpluggedDeviceEndsTheConnection)
{
    enum class Op { Download, Erase, Upload };
    struct Case {
        const char* what;
        Op op;
        uint8_t command;
        int nth;
        QString message; // whole; a read names the address it asked from
    };
    const std::vector<Case> cases = {
        {"at the range erase", Op::Download, 0x02, 1, "Failed to perform necessary erase!\nthe device is gone at 0x08002000"},
        {"at write 200", Op::Download, 0x03, 200, "Failed to write data to the chip!\nthe device is gone at 0x08004d16"},
        {"at the last write", Op::Download, 0x03, 283, "Failed to write data to the chip!\nthe device is gone at 0x08005fe4"},
        {"at verify read 100", Op::Download, 0x07, 100,
         QString(Msg::VerifyReadFailed) + "\nthe device is gone at 0x080035a2"},
        {"at the second page erase", Op::Erase, 0x02, 2, "Failed to perform necessary erase!\nthe device is gone at 0x08002c00"},
        {"at upload read 50", Op::Upload, 0x07, 50, "Failed to read selected pages data!\nthe device is gone at 0x08002a62"},
    };
    const QString app = file("app.bin", image(16 * 1024, 17)); // 283 writes, 293 reads
    for (const Case& c : cases) {
        plug();
        connectOk(c.what);
        device().addFault(c.command, c.nth, SimHidFault::Unplug);
        std::vector<Report> r;
        if (c.op == Op::Download) {
            r = download(app, kBoundary, "NecessaryErase", true);
            expectWholeReports(r, {{5, 5, false, c.message}}, c.what);
        } else if (c.op == Op::Erase) {
            selectPages(10, 12);
            expectWholeReports(erase("NecessaryErase"), {{6, 11, false, c.message}}, c.what);
        } else {
            expectWholeReports(upload(dir.filePath("up.bin"), "FullChipUpload"), {{7, 11, false, c.message}}, c.what);
        }
        EXPECT_EQ(device().requests().back()[1], c.command) << c.what << ": nothing sent after it";
        EXPECT_EQ(device().count(c.command), c.nth) << c.what;
        std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->linkOpened, 0) << c.what;
        EXPECT_EQ(device().openCount(), 0) << c.what << ": the link is closed";
        EXPECT_EQ(m->errorFlag.load(), 1) << c.what;
        EXPECT_EQ(g_OperationRunning.load(), 0) << c.what;
        expectWholeReports(download(app, kBoundary, "NecessaryErase"), {{5, 5, false, "Please connect the chip first!"}},
                           std::string(c.what) + ", the next download");
    }
}

// A slow loader: 110 ms a page. Erasing all 64 pages in one request takes
// 7.04 s, and the wait allows for it; an erase slower than any wait fails,
// and its late answer does not break the next download.
TEST_F(HidIapEndToEnd, SlowEraseIsWaitedFor)
{
    SimHidConfig hid;
    hid.bootBoundary = kFlash; // the whole flash is the application's
    hid.erasePageMs = 110;
    plug(bittern(), hid);
    chip().poke(kFlash, Bytes(64 * 1024, 0x00));
    connectOk();
    const QByteArray img = image(64 * 1024, 21);
    expectWholeReports(download(file("all.bin", img), kFlash, "NecessaryErase", true),
                       {{5, 11, true, "Successfully to download!"}}, "64 pages at 110 ms");
    EXPECT_EQ(flash(kFlash, 64 * 1024), img);
    const std::vector<int> limits = device().readLimits();
    EXPECT_NE(std::find(limits.begin(), limits.end(), 126400), limits.end()) << "120 s and 100 ms for each of 64 KB";

    SimHidConfig slower = hid;
    slower.erasePageMs = 4000; // 64 pages: 256 s
    plug(bittern(), slower);
    chip().poke(kFlash, Bytes(64 * 1024, 0x00));
    connectOk("slower");
    expectWholeReports(download(file("all.bin", img), kFlash, "NecessaryErase", true),
                       {{5, 5, false, "Failed to perform necessary erase!"}}, "longer than the wait");
    // The late answer is queued by now; the next download gets its own.
    const QByteArray small = image(2000, 4);
    expectWholeReports(download(file("small.bin", small), kFlash, "NecessaryErase", true),
                       {{5, 11, true, "Successfully to download!"}}, "after the late answer");
    EXPECT_EQ(flash(kFlash, 2000), small);
}

// The layout is loaded and checked at connect, as on every link: a bad one
// fails there with its cause, before anything is erased or written.
TEST_F(HidIapEndToEnd, BadLayoutFailsTheConnect)
{
    const QString data = dir.filePath("data");
    QDirIterator it(QStringLiteral(VEXA_TEST_DATA_DIR), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString from = it.next();
        const QString to = data + from.mid(int(qstrlen(VEXA_TEST_DATA_DIR)));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(to).path()));
        ASSERT_TRUE(QFile::copy(from, to)) << to.toStdString();
    }
    const QString layoutPath = data + "/VexaMCUFlashXML/VexaB103.xml";
    QByteArray layout = TestTools::readAll(layoutPath);
    const QByteArray region = R"(endAddress="0x0800FFFF" pageSize="1024")";
    ASSERT_TRUE(layout.contains(region));
    layout.replace(region, R"(endAddress="0x0800FFFF" pageSize="0")");
    ASSERT_TRUE(QFile::remove(layoutPath));
    ASSERT_TRUE(TestTools::writeAll(layoutPath, layout));
    DataPath::setRoot(data);
    plug();
    const std::vector<Report> r = connect();
    e2e::expectReports(r, {{1, 15, false, ""}, {1, 4, true, ""}, {1, 5, false, "Init Flash Architecture failed!"}},
                       "page size 0");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(r[2].message.endsWith("VexaB103.xml: region 0 has page size 0")) << r[2].message.toStdString();
    EXPECT_EQ(device().count(0x05), 0) << "no boundary asked of a chip without a layout";
    DataPath::setRoot(QStringLiteral(VEXA_TEST_DATA_DIR));
}
