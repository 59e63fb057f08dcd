// Both DFU executors end to end: requests through CommunicationService, the
// executor on its worker thread, the chip model and the DfuSe protocol over
// the DFU transport, and a simulated DfuSe device in place of libusb.
#include "EndToEndReports.h"
#include "TestTools.h"
#include "chip/VexaMCU.h"
#include "operations/CommunicationExecutor.h"
#include "operations/AppPaths.h"
#include "operations/CommunicationService.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "platform/DataPath.h"
#include "platform/Sleep.h"
#include "platform/chipdb/VexaMCU_DLL.h"
#include "platform/dfu/DfuTransport.h"
#include "protocol/ProtocolGlobals.h"
#include "tests/common/ReportTable.h"
#include "tools/simchip/SimDfuDevice.h"
#include "tools/simchip/SimTarget.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using e2e::Expected;
using e2e::Report;
using e2e::describe;
using e2e::expectReports;
using e2e::qbytes;
using e2e::image;

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kFlash = 0x08000000u;
constexpr uint32_t kOptionBase = 0x1FFFF800u;
const Bytes kBitternId{0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68};  // VexaB103C8T6
// The name is the text between "@" and "/" in the layout string, with its two trailing spaces.
// Memories are looked up by this exact text, so trimming it would name a memory the device does
// not have.
const QString kMemory = QStringLiteral("Internal Flash  ");

// Flash on setting 0, a byte-sized option-byte memory on setting 1.
SimDfuConfig twoMemories()
{
    SimDfuConfig d;
    // One string per alternate setting, in order. 032*002Kg is 32 sectors of 2 KiB, 64 KiB in all
    // and so as large as the flash of bitternConfig(), but in pages twice the size of the chip's
    // own. The last letter gives the access: g can be read, erased and written, e can be read and
    // written but not erased.
    d.layouts = {"@Internal Flash  /0x08000000/032*002Kg", "@Option Bytes  /0x1FFFF800/01*016 e"};
    return d;
}

// The chip most tests start from: 64 pages of 1 KiB and 20 KiB of SRAM. Tests that need another
// ID, another size or read protection change their own copy. Addresses expected in failure texts
// follow from the page size, so changing it here moves them.
SimChipConfig bitternConfig()
{
    SimChipConfig cfg;
    cfg.id = kBitternId;
    cfg.flashSize = 64 * 1024;
    cfg.pageSize = 1024;
    cfg.sramSize = 20 * 1024;
    return cfg;
}

// The fields are task, step, success and text. A connect reports as task 1, and its step 15
// carries success = false even when the connect goes well, so a test can't take the first false as
// a failure. Step 11 closes a successful connect.
const std::vector<Expected> kDfuConnected = {
    {1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}};

// Fixture that wires the real service to a simulated device. The link type, the running flag, the
// data root, the sleep hook and the DFU backend are process-wide, so SetUp() sets them and
// TearDown() puts them back; a value left behind would reach the next test. A test calls
// startDevice(), then connect(), and then sends its requests through the helpers, which return the
// reports for comparison.
class DfuEndToEnd : public ::testing::Test {
protected:
    // The data root, the globals, the sleep hook and the path overrides are in place before the
    // service is built, so its constructor already runs under them. The spy comes last because it
    // listens to the service.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        DataPath::setRoot(QStringLiteral(VEXA_TEST_DATA_DIR));
        ASSERT_NE(VexaMCU_DLL_Init(), 0);
        g_LinkType = LinkType::DFU;
        g_OperationRunning = 0;
        // The executor pauses on its worker thread while the test reads the list on its own, hence
        // the lock. Pauses of up to 5 ms are dropped, which keeps short polling waits out and
        // leaves longer ones, such as the 250 ms before a jump.
        Sleep::setHook([this](int ms) {
            std::lock_guard<std::mutex> lock(pauseMutex);
            if (ms > 5)
                pauses.push_back(ms);
        });
        // The first path is the temporary folder, so a ConfigInfo.ini that a test writes there is
        // the one the application reads.
        AppPaths::setOverrides(dir.path(), dir.filePath("cfg"));
        service = std::make_unique<CommunicationService>();
        spy = std::make_unique<QSignalSpy>(service.get(), &CommunicationService::emitOperationCompleteToUI);
    }
    // Users go before what they use: the spy before the service it listens to, the service before
    // the backend it talks through, and the device before the chip it works on. The globals are
    // reset last, when no executor of this test is left to read them.
    void TearDown() override
    {
        spy.reset();
        service.reset();
        dfu::setBackend(nullptr);
        dev.reset();
        chip.reset();
        Sleep::setHook({});
        AppPaths::setOverrides(QString(), QString());
        DataPath::setRoot(QString());
        g_OperationRunning = 0;
        g_LinkType = LinkType::UART;
    }

    // Builds the chip first, because the device reads and writes that very object; this is why
    // tests can check the device's work through chip. The backend stays null until both are new,
    // so no request can meet a device whose chip was already replaced. Transfer records, faults
    // and the open count start afresh with the new device.
    void startDevice(const SimChipConfig& cfg = bitternConfig(), SimDfuConfig dcfg = SimDfuConfig())
    {
        // A new device replaces the old one only between requests.
        dfu::setBackend(nullptr);
        chip = std::make_unique<SimTarget>(cfg);
        dev = std::make_shared<SimDfuDevice>(*chip, dcfg);
        dfu::setBackend(dev);
    }

    // Takes the path from the current device, so startDevice() must have run. ConnectFailures
    // starts from these parameters and replaces only the path to make the connect miss the device.
    CommunicationParams connectParams(int protocol) const
    {
        CommunicationParams p;
        p.protocol = protocol;
        p.interfaceType = InterfaceKind::UsbDevice;
        p.setValue("devicePath", QByteArray::fromStdString(dev->path()));
        p.setValue("timeout", 1000);
        return p;
    }

    // Sends one request and hands back the reports it caused. The request is a callback because
    // some operations start through a method such as requestConnect() and others by emitting a
    // signal such as startErase.
    std::vector<Report> run(const std::function<void(CommunicationService&)>& request)
    {
        return e2e::runRequest(*service, *spy, request);
    }

    // The link is given twice, in g_LinkType and in the parameters, and both must agree. The
    // global keeps its value afterwards, so later downloads, erases and uploads of the test run on
    // the same link.
    std::vector<Report> connect(int protocol = LinkType::DFU)
    {
        g_LinkType = protocol;
        const CommunicationParams p = connectParams(protocol);
        return run([&](CommunicationService& s) { s.requestConnect(p); });
    }

    // Works on the chip of the last connect. Keys missing from values stay unset in the request:
    // without EraseMode a download does the necessary erase, as the "unknown memory" case of
    // IapExDownloadChecks shows by its failure text.
    std::vector<Report> download(const QString& file, const QVariantMap& values)
    {
        CommunicationParams p;
        p.filePath = file;
        for (auto it = values.begin(); it != values.end(); ++it)
            p.params.insert(it.key(), it.value());
        return run([&](CommunicationService& s) { s.requestDownload(p); });
    }

    // Names no memory. On DFU IAP Ex a full erase sent this way works only if an earlier download
    // has named one; tests that name it in the erase itself build their own parameters.
    std::vector<Report> erase(const QString& mode)
    {
        CommunicationParams p;
        p.setValue("EraseMode", mode);
        return run([&](CommunicationService& s) { emit s.startErase(p); });
    }

    // Always asks for the full chip; a test that wants selected pages builds its own request. On
    // DFU IAP Ex the range read is the memory named by the download before it.
    std::vector<Report> upload(const QString& path)
    {
        CommunicationParams p;
        p.setValue("UploadFilePath", path);
        p.setValue("UploadMode", QString("FullChipUpload"));
        return run([&](CommunicationService& s) { s.requestUpload(p); });
    }

    // Uses EXPECT because ASSERT needs a function that returns void. A second call with the same
    // name in one test replaces the file, which the loops over cases rely on.
    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(TestTools::writeAll(path, bytes));
        return path;
    }

    // DFU IAP Ex connected to flash whose first two pages are read-only and
    // hold 0x42.
    void connectWithReadOnlyHead()
    {
        // Splits the 64 KiB into 02*002Ka, two readable pages at 0x08000000 to 0x08000FFF, and
        // 30*002Kg, thirty writable ones from 0x08001000 on. The total stays 32 pages of 2 KiB, so
        // later addresses do not move.
        SimDfuConfig d = twoMemories();
        d.layouts[0] = "@Internal Flash  /0x08000000/02*002Ka,30*002Kg";
        startDevice(bitternConfig(), d);
        expectReports(connect(LinkType::DFUIapEx), kDfuConnected, "connect");
        // Writes straight into the chip, past the layout, so the read-only pages can be given
        // contents that a wrong erase or write would visibly change.
        chip->poke(kFlash, Bytes(0x1000, 0x42));
    }

    // Reads the simulated chip directly and not over DFU, so a fault in the upload path cannot
    // hide a fault in the download path.
    QByteArray flash(uint32_t address, size_t n) const { return qbytes(chip->peek(address, n)); }

    // What a failed operation must leave behind: the running flag cleared, or the next operation
    // would find one still under way, and the stage text of the failure. That text is "Verifying
    // Failed" when the verify was the step that failed.
    void expectFailedStage(const std::string& what, const char* stage = "Failed")
    {
        EXPECT_EQ(g_OperationRunning.load(), 0) << what;
        EXPECT_EQ(statusText(), QString::fromLatin1(stage)) << what;
    }

    QTemporaryDir dir;
    std::unique_ptr<SimTarget> chip;
    // Shared because dfu::setBackend() is given the same pointer while the test goes on using the
    // device to inject faults and read its records.
    std::shared_ptr<SimDfuDevice> dev;
    std::unique_ptr<CommunicationService> service;
    std::unique_ptr<QSignalSpy> spy;
    // Guards pauses, which the sleep hook fills from the executor's thread.
    std::mutex pauseMutex;
    std::vector<int> pauses;
};

} // namespace

// ---------------------------------------------------------------------------
// DFU

TEST_F(DfuEndToEnd, ConnectDownloadVerifyAndLeave)
{
    // Written before the first request, so the pause before the jump is 250 ms, a value the test
    // can pick out among the recorded pauses.
    ASSERT_TRUE(TestTools::writeAll(dir.filePath("ConfigInfo.ini"), "[CONFIG]\nJumpSleep=250\n"));
    startDevice();
    const std::vector<Report> r = connect();
    expectReports(r, kDfuConnected, "connect");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].result.getValue("FlashSize", 0), 64);
    EXPECT_EQ(r[2].result.getValue("SRAMSize", 0), 20);
    std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->params.partNo, QString("VexaB103C8T6"));
    EXPECT_EQ(m->pageMap->pages.size(), 64);
    // Lets go of the chip object, so the test does not keep it alive while the download runs.
    m.reset();

    chip->poke(kFlash + 0x800, Bytes(0x1000, 0x00));  // old contents the erase must clear
    // 3000 bytes from 0x08000800 reach into three pages of 1 KiB, the last one only partly filled.
    // The zeros put there before would show through wherever the erase had missed a page.
    const QByteArray img = image(3000, 7);
    expectReports(download(file("a.bin", img), {{"DownloadAddress", kFlash + 0x800}, {"EraseMode", "NecessaryErase"},
                                                {"Verify", 1}, {"JumpToRun", 1}}),
                  {{5, 11, true, "Successfully to download!"}}, "download");
    EXPECT_EQ(flash(kFlash + 0x800, 3000), img);
    EXPECT_EQ(g_OperationRunning.load(), 0);
    EXPECT_EQ(statusText(), QString("Finish"));
    // The device left DFU mode for the application after the configured pause.
    EXPECT_FALSE(dev->attached());
    EXPECT_EQ(dev->jumpAddress(), kFlash + 0x800);
    // The hook may have recorded other long pauses too, so the test asks only that 250 is among
    // them, not for its position.
    std::lock_guard<std::mutex> lock(pauseMutex);
    EXPECT_NE(std::find(pauses.begin(), pauses.end(), 250), pauses.end());
}

// A connect on a clean line makes exactly these control requests: request
// type, request, wValue, wIndex, wLength, and the bytes of every request
// that carries data to the device.
TEST_F(DfuEndToEnd, ConnectSendsExactlyTheseRequests)
{
    // One expected control request. In the option-byte part the data {0x21, 0x00, 0xF8, 0xFF,
    // 0x1F} is the set-address command 0x21 followed by 0x1FFFF800, low byte first; the read after
    // it uses block number 2, the first number that stands for data and not for a command.
    struct Request {
        uint8_t type, request;
        uint16_t value, index, length;
        Bytes data; // host to device only
    };
    const std::vector<Request> config = {
        {0x80, 6, 0x0200, 0, 9, {}},  // the configuration descriptor's head, for its length
        {0x80, 6, 0x0200, 0, 0, {}},  // then all of it (length filled in below)
    };
    // Set the address pointer to the option bytes (from dfuIDLE, through
    // dfuDNBUSY to dfuDNLOAD-IDLE, aborted back), read the block, abort.
    const std::vector<Request> optionBytes = {
        {0xA1, 3, 0, 0, 6, {}},
        {0x21, 1, 0, 0, 5, {0x21, 0x00, 0xF8, 0xFF, 0x1F}},
        {0xA1, 3, 0, 0, 6, {}},
        {0xA1, 3, 0, 0, 6, {}},
        {0x21, 6, 0, 0, 0, {}},
        {0xA1, 2, 2, 0, 16, {}},
        {0x21, 6, 0, 0, 0, {}},
    };
    // A link and its expected requests in groups, so that a sequence which occurs twice in a
    // connect, such as the configuration read, is written down once and reused.
    struct Row {
        const char* what;
        int link;
        uint16_t configLength;
        std::vector<std::vector<Request>> parts;
    };
    // The configuration is 27 bytes long with one alternate setting: 9 each for the configuration,
    // the interface and the DFU functional descriptor. The second memory adds one more interface
    // descriptor, which makes 36.
    const std::vector<Row> rows = {
        // Open; the chip ID from string descriptor 3 after the language
        // list; open again with the family object; the memory's name; the
        // protection check and the option bytes each read the block.
        {"DFU", LinkType::DFU, 27,
         {config,
          {{0x80, 6, 0x0300, 0, 4, {}}, {0x80, 6, 0x0303, 0x0409, 255, {}}},
          config,
          {{0x80, 6, 0x0304, 0x0409, 512, {}}},
          optionBytes,
          {optionBytes.begin() + 1, optionBytes.end()}}}, // idle after the abort: no status asked first
        // Open; the configuration walk; the names of its two memories.
        {"DFU IAP Ex", LinkType::DFUIapEx, 36,
         {config, config, {{0x80, 6, 0x0304, 0x0409, 512, {}}, {0x80, 6, 0x0305, 0x0409, 512, {}}}}},
    };
    for (const Row& r : rows) {
        if (r.link == LinkType::DFUIapEx)
            startDevice(bitternConfig(), twoMemories());
        else
            startDevice();
        expectReports(connect(r.link), kDfuConnected, std::string(r.what) + ": connect");
        std::vector<Request> expected;
        for (const std::vector<Request>& part : r.parts)
            for (Request q : part) {
                // Only the second configuration read has length 0 in the table; it gets the total
                // length for this row's device. The first one keeps its 9 bytes, enough to hold
                // the total length field.
                if (q.type == 0x80 && q.value == 0x0200 && q.length == 0)
                    q.length = r.configLength;
                expected.push_back(q);
            }
        // The device was created for this row, so its record holds this connect and nothing
        // earlier.
        const std::vector<SimDfuTransfer> got = dev->transfers();
        // Must stop the test on a mismatch, because the loop below uses the index of got in
        // expected as well.
        ASSERT_EQ(got.size(), expected.size()) << r.what;
        for (size_t k = 0; k < got.size(); ++k) {
            const Request& e = expected[k];
            const SimDfuTransfer& t = got[k];
            const std::string at = std::string(r.what) + ", request " + std::to_string(k);
            EXPECT_EQ(t.requestType, e.type) << at;
            EXPECT_EQ(t.request, e.request) << at;
            EXPECT_EQ(t.value, e.value) << at;
            EXPECT_EQ(t.index, e.index) << at;
            EXPECT_EQ(t.length, e.length) << at;
            // Bit 7 of the request type is set for transfers from device to host. Their data is
            // the device's answer and has no expectation in the table, so only the other direction
            // is compared.
            if ((t.requestType & 0x80) == 0) {
                EXPECT_EQ(t.data, e.data) << at;
            }
        }
    }
}

// Writes an image, reads the whole chip back over DFU and compares the file both with the chip's
// real contents and with the image. The first comparison also covers the erased bytes past the
// image's 5000.
TEST_F(DfuEndToEnd, UploadGivesBackWhatWasWritten)
{
    SimDfuConfig small;
    small.transferSize = 128;  // below the protocol's own sizes
    startDevice(bitternConfig(), small);
    expectReports(connect(), kDfuConnected, "connect");
    const QByteArray img = image(5000, 3);
    expectReports(download(file("b.bin", img), {{"DownloadAddress", kFlash}, {"EraseMode", "FullErase"}, {"Verify", 1}}),
                  {{5, 11, true, "Successfully to download!"}}, "download");
    const QString out = dir.filePath("up.bin");
    expectReports(upload(out), {{7, 11, true, "Successfully read Flash pages data!"}}, "upload");
    const QByteArray back = TestTools::readAll(out);
    EXPECT_EQ(back, flash(kFlash, 64 * 1024));
    EXPECT_EQ(back.left(img.size()), img);
    // Shows that the transfer size announced by the device wins over the protocol's own for reads
    // and writes alike; a larger block would be more than this device said it takes.
    EXPECT_LE(dev->largestDataBlock(), 128);
}

// Pages of 1 KiB under a 2 KiB transfer size: the download goes out as one
// stream of full blocks after one address pointer, and every byte lands.
TEST_F(DfuEndToEnd, DownloadStreamsAcrossPagesSmallerThanATransfer)
{
    startDevice();
    expectReports(connect(), kDfuConnected, "connect");
    chip->poke(kFlash, Bytes(0x2000, 0x00));
    // Drops the requests of the connect, which include address pointers for the option bytes and
    // would otherwise be counted below.
    dev->clearTransfers();
    const QByteArray img = image(6000, 13);
    expectReports(download(file("s.bin", img), {{"DownloadAddress", kFlash + 0x400}, {"EraseMode", "NecessaryErase"}}),
                  {{5, 11, true, "Successfully to download!"}}, "download");
    EXPECT_EQ(flash(kFlash + 0x400, size_t(img.size())), img);
    EXPECT_EQ(flash(kFlash, 0x400), QByteArray(0x400, 0x00)) << "the page before the image";
    std::vector<int> blocks;
    int pointers = 0;
    for (const SimDfuTransfer& t : dev->transfers()) {
        // Request 1 is the DFU download request. It carries data when wValue is 2 or more; with a
        // lower number its payload is a command, and five bytes starting with 0x21 set the
        // address. Page erases are commands too but start with another byte, so they are not
        // counted as pointers.
        if (t.request != 1)
            continue;
        if (t.value >= 2)
            blocks.push_back(t.length);
        else if (t.length == 5 && !t.data.empty() && t.data[0] == 0x21)
            ++pointers;
    }
    EXPECT_EQ(pointers, 1);
    // 6000 bytes make two full blocks of 2048 and a last one of 1904, although the image covers
    // six pages.
    EXPECT_EQ(blocks, (std::vector<int>{2048, 2048, 6000 - 4096}));
}

// Pages of 1 KiB under a 2 KiB transfer size: each run of pages that follow
// one another is read after one address pointer, in full blocks, and the file
// holds exactly the pages asked for.
TEST_F(DfuEndToEnd, UploadStreamsRunsOfPagesSmallerThanATransfer)
{
    // The expected traffic of one upload: how many address pointers go out and the size of each
    // block that comes back, in order.
    struct Case {
        const char* what;
        QList<int> selected;  // empty: the whole chip
        int pointers;
        std::vector<int> blocks;
    };
    // 64 KiB in blocks of 2048 bytes is 32 blocks.
    std::vector<int> whole(32, 2048);
    // Pages 2 to 4 are 3072 bytes in a row, read after one pointer as 2048 and 1024. Page 10 does
    // not follow page 4, so it needs a second pointer and gives another 1024.
    const std::vector<Case> cases = {
        {"whole chip", {}, 1, whole},
        {"pages 2 to 4 and 10", {2, 3, 4, 10}, 2, {2048, 1024, 1024}},
    };
    for (const Case& c : cases) {
        startDevice();
        expectReports(connect(), kDfuConnected, std::string(c.what) + ": connect");
        const QByteArray img = image(64 * 1024, 29);
        chip->poke(kFlash, Bytes(img.begin(), img.end()));
        CommunicationParams p;
        const QString out = dir.filePath("runs.bin");
        p.setValue("UploadFilePath", out);
        QByteArray expected;
        if (c.selected.isEmpty()) {
            p.setValue("UploadMode", QString("FullChipUpload"));
            expected = img;
        } else {
            p.setValue("UploadMode", QString("SelectedPagesUpload"));
            std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
            for (int page : c.selected) {
                // The selection is not part of the request: the upload takes it from the current
                // chip object, keyed by page number. It therefore has to be filled in after the
                // connect that creates that object.
                m->selectedPages.insert(page, m->pageMap->pages.value(page));
                // The file holds the selected pages back to back, without gaps for the pages left
                // out, so page 10 starts at offset 3072.
                expected += img.mid(page * 1024, 1024);
            }
        }
        dev->clearTransfers();
        expectReports(run([&](CommunicationService& s) { s.requestUpload(p); }),
                      {{7, 11, true, "Successfully read Flash pages data!"}}, c.what);
        EXPECT_EQ(TestTools::readAll(out), expected) << c.what;
        std::vector<int> blocks;
        int pointers = 0;
        for (const SimDfuTransfer& t : dev->transfers()) {
            // Request 2 is the DFU upload request. The size taken is the count the device
            // returned, not the one asked for. Pointers travel in the other direction, as download
            // commands.
            if (t.request == 2 && t.value >= 2)
                blocks.push_back(t.result);
            else if (t.request == 1 && t.length == 5 && !t.data.empty() && t.data[0] == 0x21)
                ++pointers;
        }
        EXPECT_EQ(pointers, c.pointers) << c.what;
        EXPECT_EQ(blocks, c.blocks) << c.what;
    }
}

// Each mode starts from a new device and is judged by the chip's contents as well as by its
// report. The mode this chip cannot carry out must report failure and leave the old data where it
// was.
TEST_F(DfuEndToEnd, EraseModes)
{
    struct Case {
        QString mode;
        std::vector<Expected> expected;
        bool erased;
    };
    const std::vector<Case> cases = {
        {"FullErase", {{6, 11, true, "Successfully perform erase!"}}, true},
        {"AllFlashErase", {{6, 11, true, "Successfully perform erase!"}}, true},
        {"FullRRAMErase", {{6, 11, false, "Failed to perform full RRAM erase!"}}, false},  // no RRAM here
    };
    for (const Case& c : cases) {
        startDevice();
        expectReports(connect(), kDfuConnected, "connect");
        chip->poke(kFlash, Bytes(2048, 0x11));
        // The marked bytes lie in the first two pages and in the last one, so an erase that
        // stopped early would leave 0x22 at the end.
        chip->poke(kFlash + 63 * 1024, Bytes(1024, 0x22));
        expectReports(erase(c.mode), c.expected, c.mode.toStdString());
        EXPECT_EQ(chip->isErased(kFlash, 64 * 1024), c.erased) << c.mode.toStdString();
        EXPECT_EQ(g_OperationRunning.load(), 0) << c.mode.toStdString();
    }
}

TEST_F(DfuEndToEnd, OptionBytesWrittenAndRefusalReported)
{
    startDevice();
    expectReports(connect(), kDfuConnected, "connect");
    std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
    ASSERT_TRUE(m->optionBytes->contains(kOptionBase));
    // Edits a copy, so the chip object keeps the option bytes read at connect and the change
    // reaches the device only through the apply request.
    OPBMap edited = *m->optionBytes;
    m.reset();
    edited[kOptionBase].data[4] = 0x3C;  // DATA0 and its complement
    edited[kOptionBase].data[5] = 0xC3;
    CommunicationParams p;
    // The variant holds a pointer, not the map. So edited has to live until the last request that
    // uses p has ended, and the new values set further down reach the second request without
    // another insert.
    p.params.insert("optionBytesMap", QVariant::fromValue(&edited));
    p.setValue("ApplyRange", 1);
    p.setValue("IfDisconnect", 1);
    expectReports(run([&](CommunicationService& s) { emit s.startApplyOptionBytes(p); }),
                  {{10, 11, true, "Option Bytes set succeed!"}}, "apply");
    const Bytes ob = chip->optionBytes(kOptionBase);
    ASSERT_GE(ob.size(), 6u);
    EXPECT_EQ(ob[4], 0x3C);
    EXPECT_EQ(ob[5], 0xC3);

    // A device that refuses the block: the failure is reported, never success.
    dev->refuseOptionWrites(true);
    // Another valid pair, 0x55 and its complement 0xAA, different from what the chip now holds.
    // Only then does finding 0x3C afterwards prove that the refused write changed nothing.
    edited[kOptionBase].data[4] = 0x55;
    edited[kOptionBase].data[5] = 0xAA;
    expectReports(run([&](CommunicationService& s) { emit s.startApplyOptionBytes(p); }),
                  {{10, 11, false, "Option Bytes set failed!"}}, "refused");
    EXPECT_EQ(chip->optionBytes(kOptionBase)[4], 0x3C);
}

TEST_F(DfuEndToEnd, ReadProtectionRemoval)
{
    SimChipConfig cfg = bitternConfig();
    // The first option byte as 0x00 with its complement 0xFF makes the simulated chip start
    // read-protected.
    cfg.optionBytes[0] = 0x00;
    cfg.optionBytes[1] = 0xFF;
    startDevice(cfg);
    chip->poke(kFlash, Bytes(1024, 0x42));
    // The connect ends with a failure at step 6, yet the chip object and the open device stay in
    // place: the removal request that follows uses them without another connect.
    expectReports(connect(), {{1, 15, false, ""}, {1, 4, true, ""},
                              {1, 6, false, "Device may be read-protected, try removing read protection first."}},
                  "connect");
    expectReports(run([](CommunicationService& s) { s.requestRemoveProtection(); }),
                  {{8, 10, true, "Read protection removed successfully"}}, "remove");
    EXPECT_FALSE(chip->isReadProtected());
    EXPECT_TRUE(chip->isErased(kFlash, 64 * 1024));  // leaving protection wipes the flash
    // The chip object's own flag has to follow the chip, or later operations would still treat it
    // as protected.
    EXPECT_EQ(g_CurrentMcu.get()->readProtected, 0);
    EXPECT_EQ(g_OperationRunning.load(), 0);

    // The same request that the device refuses.
    startDevice(cfg);
    expectReports(connect(), {{1, 15, false, ""}, {1, 4, true, ""},
                              {1, 6, false, "Device may be read-protected, try removing read protection first."}},
                  "connect again");
    // Set after the connect, so that only the write that would lift the protection is refused.
    dev->refuseOptionWrites(true);
    expectReports(run([](CommunicationService& s) { s.requestRemoveProtection(); }),
                  {{8, 10, false, "Failed to remove read protection!"}}, "refused");
    EXPECT_TRUE(chip->isReadProtected());
    expectFailedStage("refused removal");
}

// Option bytes on an alternate setting of their own: read (and written)
// through that setting; a device where no memory holds them fails the
// connect naming the address, never as read protection; a protected chip is
// still reported protected and its protection can be removed.
TEST_F(DfuEndToEnd, OptionBytesOnTheirOwnSetting)
{
    const char* const protectedText = "Device may be read-protected, try removing read protection first.";
    struct Case {
        const char* what;
        bool protectedChip;
        std::vector<std::string> layouts;  // empty: flash on 0, option bytes on 1
        std::vector<Expected> expected;
        int readProtected;
    };
    // The step of the last expected report decides what is checked after the connect: 11 leads to
    // a download, a protected chip to the removal, and a device without the option bytes to
    // nothing further.
    const std::vector<Case> cases = {
        {"option bytes on setting 1", false, {}, kDfuConnected, 0},
        {"no memory holds the option bytes", false,
         {"@Internal Flash  /0x08000000/064*001Kg", "@SRAM  /0x20000000/020*001Kg"},
         {{1, 15, false, ""}, {1, 4, true, ""},
          {1, 7, false, "Get Option Bytes failed\nno memory of the device holds the address 0x1FFFF800"}},
         0},
        {"protected, option bytes on setting 1", true, {},
         {{1, 15, false, ""}, {1, 4, true, ""}, {1, 6, false, protectedText}}, 1},
    };
    for (const Case& c : cases) {
        SimChipConfig cfg = bitternConfig();
        if (c.protectedChip) {
            cfg.optionBytes[0] = 0x00;
            cfg.optionBytes[1] = 0xFF;
        }
        SimDfuConfig d;
        d.layouts = c.layouts;
        // An empty layout list leaves the layouts to the device, which then puts the option bytes
        // on setting 1. A case with its own layouts switches this off.
        d.optionBytesOnSetting1 = c.layouts.empty();
        startDevice(cfg, d);
        chip->poke(kFlash, Bytes(1024, 0x42));
        // Compares the full message with its second line. By default only the fixed first line
        // counts, and then a missing or wrong address in the cause would pass.
        expectReports(connect(), c.expected, c.what, e2e::FailureText::Whole);
        std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        EXPECT_EQ(m->readProtected, c.readProtected) << c.what;
        if (c.expected.back().step == 11) {
            // Has to stop the test if it fails, since the block taken from the map next would be
            // an empty default one.
            ASSERT_TRUE(m->optionBytes->contains(kOptionBase)) << c.what;
            const OPBytesRawBlock& block = m->optionBytes->value(kOptionBase);
            EXPECT_EQ(Bytes(block.data, block.data + block.length), chip->optionBytes(kOptionBase)) << c.what;
            // The flash is still reached through its own setting.
            m.reset();
            const QByteArray img = image(2000, 3);
            expectReports(download(file("ob.bin", img), {{"DownloadAddress", kFlash}, {"EraseMode", "NecessaryErase"},
                                                         {"Verify", 1}}),
                          {{5, 11, true, "Successfully to download!"}}, std::string(c.what) + ": download");
            EXPECT_EQ(flash(kFlash, size_t(img.size())), img) << c.what;
            // The connect went to setting 1 for the option bytes, so ending on 0 shows that the
            // download switched back to the flash's setting.
            EXPECT_EQ(dev->alternate(), 0) << c.what;
        } else if (c.protectedChip) {
            m.reset();
            expectReports(run([](CommunicationService& s) { s.requestRemoveProtection(); }),
                          {{8, 10, true, "Read protection removed successfully"}}, std::string(c.what) + ": remove");
            EXPECT_FALSE(chip->isReadProtected()) << c.what;
            EXPECT_TRUE(chip->isErased(kFlash, 64 * 1024)) << c.what;
        }
    }
}

// A fault at each stage of a DFU download (erase, write, verify) and in an upload. Each must end
// as the failure of its own stage, with the running flag cleared and the matching stage text.
TEST_F(DfuEndToEnd, TransferFaultsFail)
{
    using K = SimDfuFault::Kind;
    struct Case {
        const char* what;
        std::vector<SimDfuFault> faults;
        QVariantMap values;
        std::vector<Expected> expected;
        const char* cause = nullptr;  // a part of the line under the message
        const char* stage = "Failed";  // the stage text the failure leaves
    };
    const QVariantMap plain{{"DownloadAddress", kFlash}, {"EraseMode", "NecessaryErase"}, {"Verify", 1}};
    // A fault gives its kind, the DFU request it hits (1 download, 2 upload), true for data blocks
    // or false for commands, and which one of those in order. {ErrorState, 1, false, 2} is thus
    // the second command, the erase of the second 1 KiB page, which is why its cause names
    // 0x08000400.
    const std::vector<Case> cases = {
        {"data block stalled twice", {{K::Stall, 1, true, 2}, {K::Stall, 1, true, 3}}, plain,
         {{5, 5, false, "Failed to write data to the chip!"}}},
        {"data block refused (error state)", {{K::ErrorState, 1, true, 2}}, plain,
         {{5, 5, false, "Failed to write data to the chip!"}}, "the device could not write its memory"},
        {"device gone mid-transfer", {{K::Gone, 1, true, 2}}, plain,
         {{5, 5, false, "Failed to write data to the chip!"}}, "the device is gone"},
        {"erase refused", {{K::ErrorState, 1, false, 2}}, plain,
         {{5, 5, false, "Failed to perform necessary erase!"}}, "(errWRITE) at 0x08000400"},
        {"upload stalled during verify", {{K::Stall, 2, true, 1}}, plain,
         {{5, 5, false,
           "Verification could not read the chip back: it refused or did not answer within the time-out!"}},
         "stalled", "Verifying Failed"},
        {"no erase over old data", {}, {{"DownloadAddress", kFlash}, {"EraseMode", "NoErase"}, {"Verify", 1}},
         {{5, 5, false, "Verification failed!"}}, nullptr, "Verifying Failed"},
    };
    const QByteArray img = image(4096, 11);
    for (const Case& c : cases) {
        startDevice();
        expectReports(connect(), kDfuConnected, std::string(c.what) + ": connect");
        // Old data of 0x0F over the range of the image. The "NoErase" case needs it: written over
        // these bytes, the image cannot read back as itself, and the verify must notice.
        chip->poke(kFlash, Bytes(4096, 0x0F));
        // Faults go in after the connect. The connect sends address commands of its own, and the
        // positions in the table count from the download's first request.
        for (const SimDfuFault& f : c.faults)
            dev->injectFault(f);
        const std::vector<Report> r = download(file("f.bin", img), c.values);
        expectReports(r, c.expected, c.what);
        if (c.cause && !r.empty()) {
            // Section 1 onward is the text after the first line break, where the cause stands. The
            // fixed message before it was already compared by expectReports().
            EXPECT_TRUE(r[0].message.section(QLatin1Char('\n'), 1).contains(QString::fromLatin1(c.cause)))
                << c.what << ": " << r[0].message.toStdString();
        }
        expectFailedStage(c.what, c.stage);
    }
    // An upload from a device that leaves the bus.
    startDevice();
    expectReports(connect(), kDfuConnected, "upload: connect");
    // The device vanishes on the third data block, when two blocks have already been read. The
    // check after the upload makes sure that this part is not left behind as a file.
    dev->injectFault({K::Gone, 2, true, 3});
    expectReports(upload(dir.filePath("gone.bin")), {{7, 11, false, "Failed to read all pages data!"}}, "upload gone");
    EXPECT_FALSE(QFile::exists(dir.filePath("gone.bin")));
    expectFailedStage("upload gone");
}

TEST_F(DfuEndToEnd, ConnectFailures)
{
    SimChipConfig unknown = bitternConfig();
    // An ID that matches no known chip: the connect stops at step 4 and asks for a manual choice,
    // so no option bytes are read.
    unknown.id = {0x56, 0x7F, 0x7F, 0x01, 0x00, 0x00, 0x00, 0x00};
    startDevice(unknown);
    expectReports(connect(), {{1, 15, false, ""}, {1, 4, false, "Please choose the device type manually!"}}, "unknown");

    // A series with a family class: the chip object is replaced and the device
    // opened again for it before the description file is looked for.
    SimChipConfig merlin = bitternConfig();
    merlin.id = {0x56, 0x04, 0x15, 0x01, 0x0B, 0x30, 0x00, 0x7D};
    merlin.flashSize = 128 * 1024;
    merlin.pageSize = 2048;
    startDevice(merlin);
    // A data folder without the family's description file.
    DataPath::setRoot(dir.filePath("no-data"));
    expectReports(connect(), {{1, 15, false, ""}, {1, 4, true, ""}, {1, 5, false, "Parse OptionBytes XML failed!"}},
                  "family chip");
    DataPath::setRoot(QStringLiteral(VEXA_TEST_DATA_DIR));
    // One open to read the ID and one for the family object that replaced the first chip object.
    EXPECT_EQ(dev->opens(), 2);
    EXPECT_EQ(g_CurrentMcu.get()->linkOpened, 1);
    EXPECT_EQ(g_CurrentMcu.get()->params.series, 21);

    startDevice();
    CommunicationParams p = connectParams(LinkType::DFU);
    // Well formed, but not the path of the simulated device. The connect fails at step 1, before
    // the step 15 report that other connects start with, and an empty path does the same.
    p.setValue("devicePath", QByteArray("/dev/bus/usb/009/099"));
    expectReports(run([&](CommunicationService& s) { s.requestConnect(p); }),
                  {{1, 1, false, "Connect Failed, Please check your interface"}}, "no device");
    p.setValue("devicePath", QByteArray());
    expectReports(run([&](CommunicationService& s) { s.requestConnect(p); }),
                  {{1, 1, false, "Connect Failed, Please check your interface"}}, "no path");
}

// ---------------------------------------------------------------------------
// DFU IAP Ex

TEST_F(DfuEndToEnd, IapExConnectAndDownloadIntoTheNamedMemory)
{
    SimDfuConfig d;
    // Here the layout uses 1 KiB pages, unlike twoMemories(), so an erase covers 0x400 bytes and
    // the download's 0x400 bytes fill exactly one page.
    d.layouts = {"@Internal Flash  /0x08000000/064*001Kg", "@Option Bytes  /0x1FFFF800/01*001Ke"};
    startDevice(bitternConfig(), d);
    const std::vector<Report> r = connect(LinkType::DFUIapEx);
    expectReports(r, kDfuConnected, "connect");
    ASSERT_EQ(r.size(), 3u);
    // On this link the sizes come from the memory layouts and not from the chip, so the connect
    // result carries none.
    EXPECT_FALSE(r[2].result.params.contains("FlashSize"));
    {
        std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        EXPECT_EQ(m->dfuMemoryMaps.size(), 2u);
        // The protocol has taken over the device's transfer size of 2048 bytes.
        EXPECT_EQ(m->blProtocol->downloadSize, 2048);
    }
    // 0x400 bytes of which the last 0x100 are 0xFF: the erase covers them all,
    // the write and the verify the rest.
    QByteArray img = image(0x300, 5);
    img.append(QByteArray(0x100, char(0xFF)));
    // Zeros over two pages, the one the image fills and the one after it, so that an erase of one
    // page too few or too many shows.
    chip->poke(kFlash + 0x1000, Bytes(0x800, 0x00));
    expectReports(download(file("c.bin", img), {{"DownloadAddress", kFlash + 0x1000}, {"EraseMode", "NecessaryErase"},
                                                {"Verify", 1}, {"FlashType", kMemory}}),
                  {{5, 11, true, "Successfully to download!"}}, "download");
    EXPECT_EQ(flash(kFlash + 0x1000, 0x400), img);
    EXPECT_TRUE(chip->isErased(kFlash + 0x1400, 0x400) == false);  // the next page was not touched
    {
        std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        EXPECT_EQ(m->pageMap->pages.size(), 64);
        EXPECT_EQ(m->dfuMemoryMaps.count(kMemory), 1u);  // the named map stays the device's
    }
    // An Intel HEX file goes to the requested address, not its own.
    chip->poke(kFlash + 0x2000, Bytes(0x400, 0x00));
    // The first record sets the upper address half to 0x0800 and the data record has offset 0, so
    // the file itself says 0x08000000. Its four bytes must still land at 0x08002000.
    expectReports(download(file("e.hex", QByteArray(":020000040800F2\n:04000000DEADBEEFC4\n:00000001FF\n")),
                           {{"DownloadAddress", kFlash + 0x2000}, {"EraseMode", "NecessaryErase"}, {"Verify", 1},
                            {"FlashType", kMemory}}),
                  {{5, 11, true, "Successfully to download!"}}, "hex download");
    EXPECT_EQ(flash(kFlash + 0x2000, 4), QByteArray("\xDE\xAD\xBE\xEF", 4));
    // Full erase, write and leave.
    expectReports(download(file("d.bin", image(100, 9)), {{"DownloadAddress", kFlash}, {"EraseMode", "FullErase"},
                                                          {"Verify", 1}, {"JumpToRun", 1}, {"FlashType", kMemory}}),
                  {{5, 11, true, "Successfully to download!"}}, "full erase and jump");
    // The image written to this page earlier is gone, so the full erase covered the whole memory
    // and not just the page of the new 100 bytes.
    EXPECT_TRUE(chip->isErased(kFlash + 0x1000, 0x400));
    EXPECT_FALSE(dev->attached());
    EXPECT_EQ(dev->jumpAddress(), kFlash);
}

// Checks made before any data goes out: the address range against the named memory, the file and
// its contents, and whether there is a layout to erase by. Each case that must fail also has to
// leave the start of the flash as it was.
TEST_F(DfuEndToEnd, IapExDownloadChecks)
{
    SimDfuConfig d;
    d.layouts = {"@Internal Flash  /0x08000000/064*001Kg"};
    struct Case {
        const char* what;
        QByteArray bytes;
        QVariantMap values;
        std::vector<Expected> expected;
    };
    // The last valid address, 0x0800FFFF. One byte there still fits; two bytes would end at
    // 0x08010000, one past the memory.
    const uint32_t end = kFlash + 64 * 1024 - 1;
    const std::vector<Case> cases = {
        {"last byte of flash", QByteArray(1, 0x12), {{"DownloadAddress", end}, {"FlashType", kMemory}},
         {{5, 11, true, "Successfully to download!"}}},
        {"one byte past flash end", QByteArray(2, 0x12), {{"DownloadAddress", end}, {"FlashType", kMemory}},
         {{5, 5, false, "Download address exceeds flash end address!"}}},
        {"below flash base", QByteArray(2, 0x12), {{"DownloadAddress", kFlash - 1}, {"FlashType", kMemory}},
         {{5, 5, false, "Download address is less than flash base address!"}}},
        {"only 0xFF bytes", QByteArray(64, char(0xFF)), {{"FlashType", kMemory}}, {{5, 5, false, "File is empty!"}}},
        {"unknown memory: no layout to erase by", QByteArray(16, 0x12),
         {{"DownloadAddress", kFlash}, {"FlashType", "Nothing"}},
         {{5, 5, false, "Failed to perform necessary erase!"}}},
        // A full erase that had nothing to erase never goes on to write.
        {"full erase without a layout", QByteArray(16, 0x12),
         {{"DownloadAddress", kFlash}, {"EraseMode", "FullErase"}, {"FlashType", "Nothing"}},
         {{5, 5, false, "Failed to perform full chip erase!"}}},
        {"no file", QByteArray(), {{"FlashType", kMemory}}, {{5, 5, false, "Failed to open the file!"}}},
    };
    for (const Case& c : cases) {
        startDevice(bitternConfig(), d);
        expectReports(connect(LinkType::DFUIapEx), kDfuConnected, std::string(c.what) + ": connect");
        // A marker that a wrong erase or write at the flash base would change; the cases that must
        // fail are checked against it below.
        chip->poke(kFlash, Bytes(16, 0x77));
        // A case without bytes stands for a file that does not exist, so nothing is written and
        // the path points nowhere.
        const QString path = c.bytes.isEmpty() ? dir.filePath("missing.bin") : file("e.bin", c.bytes);
        expectReports(download(path, c.values), c.expected, c.what);
        EXPECT_EQ(g_OperationRunning.load(), 0) << c.what;
        if (!c.expected.front().ok) {
            EXPECT_EQ(flash(kFlash, 16), QByteArray(16, 0x77)) << c.what << ": flash changed";
        }
    }
    // A memory that ends at the top of the address space: address + length
    // would wrap past 4 GB in 32 bits and look as if it fitted.
    SimDfuConfig top;
    // Four pages of 1 KiB from 0xFFFFF000 end exactly at 0xFFFFFFFF. Four bytes at 0xFFFFFFFE need
    // 0x100000002 as their end, which 32 bits cut down to 2, a value below the memory's end.
    top.layouts = {"@Top/0xFFFFF000/04*001Kg"};
    startDevice(bitternConfig(), top);
    expectReports(connect(LinkType::DFUIapEx), kDfuConnected, "top: connect");
    dev->clearTransfers();
    expectReports(download(file("t.bin", QByteArray(4, 0x12)), {{"DownloadAddress", 0xFFFFFFFEu}, {"FlashType", "Top"}}),
                  {{5, 5, false, "Download address exceeds flash end address!"}}, "wraps past 4 GB");
    EXPECT_TRUE(dev->transfers().empty()) << "nothing may reach the device";
}

TEST_F(DfuEndToEnd, IapExConnectFailsWithoutAMemoryLayout)
{
    SimDfuConfig d;
    // Without the leading "@" the string is no memory layout. This link builds its page map from
    // the layouts alone, so the connect has to end at step 4.
    d.layouts = {"Internal Flash without a marker"};
    startDevice(bitternConfig(), d);
    expectReports(connect(LinkType::DFUIapEx), {{1, 15, false, ""}, {1, 4, false, "Get flash detail failed!"}},
                  "no layout");
}

// ---------------------------------------------------------------------------
// DFU IAP Ex on a device with two memories, one per alternate setting

namespace {

// Two trailing spaces again, as in the layout string of twoMemories().
const QString kOptionMemory = QStringLiteral("Option Bytes  ");

} // namespace

// Download (with verify) and upload into each memory: each goes through its
// own setting, and the other memory is not touched.
TEST_F(DfuEndToEnd, IapExEachMemoryTakesDownloadAndUpload)
{
    struct Case {
        QString memory;
        uint32_t address;
        QByteArray bytes;
        int alternate;
    };
    // Eight pairs of a value and its complement, such as 0xA5 and 0x5A or 0x12 and 0xED. The
    // length is given because the data contains zero bytes, at which a plain string would end.
    const QByteArray ob("\xA5\x5A\x3C\xC3\xFF\x00\xFF\x00\xFF\x00\xFF\x00\xFF\x00\x12\xED", 16);
    const std::vector<Case> cases = {
        {kMemory, kFlash + 0x800, image(5000, 21), 0},
        {kOptionMemory, kOptionBase, ob, 1},
    };
    for (const Case& c : cases) {
        const std::string what = c.memory.toStdString();
        startDevice(bitternConfig(), twoMemories());
        expectReports(connect(LinkType::DFUIapEx), kDfuConnected, what + ": connect");
        // Both memories are recorded before the download, so the one that is not its target can be
        // compared with its earlier contents.
        const Bytes flashBefore = chip->peek(kFlash, 64 * 1024);
        const Bytes optionBefore = chip->optionBytes(kOptionBase);
        expectReports(download(file("m.bin", c.bytes), {{"DownloadAddress", c.address}, {"EraseMode", "NecessaryErase"},
                                                        {"Verify", 1}, {"FlashType", c.memory}}),
                      {{5, 11, true, "Successfully to download!"}}, what + ": download");
        // The setting is still selected after the download, which shows that the data went through
        // the setting of the named memory.
        EXPECT_EQ(dev->alternate(), c.alternate) << what;
        EXPECT_EQ(dev->state(), 2) << what << ": the stream ends back in dfuIDLE";
        if (c.alternate == 0) {
            EXPECT_EQ(flash(c.address, size_t(c.bytes.size())), c.bytes) << what;
            EXPECT_EQ(chip->optionBytes(kOptionBase), optionBefore) << what;
        } else {
            EXPECT_EQ(qbytes(chip->optionBytes(kOptionBase)), c.bytes) << what;
            EXPECT_EQ(chip->peek(kFlash, 64 * 1024), flashBefore) << what;
        }
        // The upload reads the memory the download named.
        const QString out = dir.filePath("m-up.bin");
        // The request names no memory, so its result depends on the download above: 64 KiB for the
        // flash, 16 bytes for the option bytes.
        expectReports(upload(out), {{7, 11, true, "Successfully read Flash pages data!"}}, what + ": upload");
        const QByteArray back = TestTools::readAll(out);
        if (c.alternate == 0) {
            EXPECT_EQ(back, flash(kFlash, 64 * 1024)) << what;
            EXPECT_EQ(back.mid(int(c.address - kFlash), c.bytes.size()), c.bytes) << what;
        } else {
            EXPECT_EQ(back, c.bytes) << what;
        }
    }
}

// Each fault of the device ends the download with the fixed message and its
// cause on the next line; never a success.
TEST_F(DfuEndToEnd, IapExFaultsNameTheirCause)
{
    using K = SimDfuFault::Kind;
    struct Case {
        const char* what;
        std::vector<SimDfuFault> faults;
        QString eraseMode;
        const char* message;
        const char* cause;  // a part of the second line
        const char* stage = "Failed";  // the stage text the failure leaves
    };
    // Data blocks are 2048 bytes, so a fault on the second one names 0x08000800. The last number
    // in some faults is the DFU status the device reports, 1 for errTARGET and 4 for errERASE;
    // left out, an error state is errWRITE.
    const std::vector<Case> cases = {
        {"errWRITE on a data block", {{K::ErrorState, 1, true, 2}}, "NecessaryErase", "Failed to write data to the chip!",
         "the device could not write its memory (errWRITE) at 0x08000800"},
        {"errTARGET on a data block", {{K::ErrorState, 1, true, 1, false, 1}}, "NecessaryErase",
         "Failed to write data to the chip!", "errTARGET"},
        {"data block stalled twice", {{K::Stall, 1, true, 1}, {K::Stall, 1, true, 2}}, "NecessaryErase",
         "Failed to write data to the chip!", "stalled"},
        {"device gone on a data block", {{K::Gone, 1, true, 2}}, "NecessaryErase", "Failed to write data to the chip!",
         "the device is gone"},
        {"device stuck busy on a data block", {{K::Busy, 1, true, 2}}, "NecessaryErase",
         "Failed to write data to the chip!", "the device stayed busy"},
        {"errERASE on the second page", {{K::ErrorState, 1, false, 2, false, 4}}, "NecessaryErase",
         "Failed to perform necessary erase!", "the device could not erase its memory (errERASE) at 0x08000800"},
        {"read-back stalled in the verify", {{K::Stall, 2, true, 1}}, "NecessaryErase",
         "Verification could not read the chip back: it refused or did not answer within the time-out!", "stalled",
         "Verifying Failed"},
        {"no erase over old data", {}, "NoErase", "Verification failed!", nullptr, "Verifying Failed"},
    };
    const QByteArray img = image(6000, 17);
    for (const Case& c : cases) {
        startDevice(bitternConfig(), twoMemories());
        expectReports(connect(LinkType::DFUIapEx), kDfuConnected, std::string(c.what) + ": connect");
        // Covers four pages of 2 KiB, more than the 6000 bytes of the image, so the written range
        // starts out full of old data.
        chip->poke(kFlash, Bytes(8192, 0x0F));
        for (const SimDfuFault& f : c.faults)
            dev->injectFault(f);
        const std::vector<Report> r = download(file("f.bin", img), {{"DownloadAddress", kFlash}, {"EraseMode", c.eraseMode},
                                                                    {"Verify", 1}, {"FlashType", kMemory}});
        expectReports(r, {{5, 5, false, c.message}}, c.what);
        ASSERT_EQ(r.size(), 1u) << c.what;
        const QString cause = r[0].message.section(QLatin1Char('\n'), 1);
        // The case without an expected cause is a plain mismatch in the verify: no request failed,
        // so the message must end after its first line.
        if (c.cause)
            EXPECT_TRUE(cause.contains(QString::fromLatin1(c.cause))) << c.what << ": " << cause.toStdString();
        else
            EXPECT_TRUE(cause.isEmpty()) << c.what << ": " << cause.toStdString();
        expectFailedStage(c.what, c.stage);
    }
}

// A full erase erases only the pages the layout marks writable; a page the
// device refuses fails the download with its address before any data goes out.
TEST_F(DfuEndToEnd, IapExFullEraseLeavesReadOnlyPages)
{
    connectWithReadOnlyHead();
    // Lies behind the image's range 0x1000 to 0x1FFF, where only a full erase would clear it; a
    // necessary erase would leave it.
    chip->poke(kFlash + 0x3000, Bytes(0x1000, 0x24));   // old data past the image
    const QByteArray img = image(0x1000, 5);
    expectReports(download(file("g.bin", img), {{"DownloadAddress", kFlash + 0x1000}, {"EraseMode", "FullErase"},
                                                {"Verify", 1}, {"FlashType", kMemory}}),
                  {{5, 11, true, "Successfully to download!"}}, "full erase");
    EXPECT_EQ(flash(kFlash, 0x1000), QByteArray(0x1000, 0x42));
    EXPECT_EQ(flash(kFlash + 0x1000, 0x1000), img);
    // From the end of the image to the end of the flash: 0x10000 - 0x2000 = 0xE000 bytes.
    EXPECT_TRUE(chip->isErased(kFlash + 0x2000, 0xE000));

    // The third writable page refused: the download stops there, nothing written.
    chip->poke(kFlash + 0x1000, Bytes(0x1000, 0x66));
    // The writable pages start at 0x08001000 in steps of 0x800, so the third erase command is for
    // 0x08002000, the address the message must name.
    dev->injectFault({SimDfuFault::Kind::ErrorState, 1, false, 3, false, 4});
    dev->clearTransfers();
    const std::vector<Report> r = download(file("g.bin", img), {{"DownloadAddress", kFlash + 0x1000},
                                                                {"EraseMode", "FullErase"}, {"FlashType", kMemory}});
    expectReports(r, {{5, 5, false, "Failed to perform full chip erase!"}}, "refused page");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].message.contains("at 0x08002000")) << r[0].message.toStdString();
    // Erase and address commands are allowed to go out; a download request with block number 2 or
    // higher would be image data.
    for (const SimDfuTransfer& t : dev->transfers())
        EXPECT_FALSE(t.request == 1 && t.value >= 2) << "a data block went out";
    // The two pages before the refused one had already been erased, so the old 0x66 is gone. A
    // failed full erase does not bring data back.
    EXPECT_EQ(flash(kFlash + 0x1000, 0x1000), QByteArray(0x1000, char(0xFF))) << "erased, the image not written";
    EXPECT_EQ(flash(kFlash, 0x1000), QByteArray(0x1000, 0x42));

    // A write into the read-only pages is refused before anything changes.
    dev->clearTransfers();
    // 0x08000800 is the start of the second read-only page. The layout alone is enough to refuse
    // this, so the device must not see a single request.
    const std::vector<Report> ro = download(file("h.bin", QByteArray(16, 0x11)),
                                            {{"DownloadAddress", kFlash + 0x800}, {"FlashType", kMemory}});
    expectReports(ro, {{5, 5, false, "Some pages are write protected!"}}, "read-only page");
    EXPECT_TRUE(ro.front().message.contains("the page at 0x08000800 is read-only")) << ro.front().message.toStdString();
    EXPECT_TRUE(dev->transfers().empty());
    EXPECT_EQ(flash(kFlash, 0x1000), QByteArray(0x1000, 0x42));
}

// The erase task's full erase on DFU IAP Ex erases the writable pages of the
// memory the request names; with no memory named there is nothing it could
// erase, and that is a failure, never "erased".
TEST_F(DfuEndToEnd, IapExFullEraseTaskErasesTheNamedMemory)
{
    // No download comes before the erase here. One that named a memory would have given the chip a
    // layout, and the first erase below would no longer fail.
    connectWithReadOnlyHead();
    chip->poke(kFlash + 0x1000, Bytes(0x3000, 0x24)); // old data in writable pages

    const std::vector<Report> none = erase("FullErase");
    expectReports(none, {{6, 11, false, "Failed to perform full chip erase!"}}, "no memory named");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_TRUE(none[0].message.endsWith("\nno memory of the device is chosen: choose one in the memory table"))
        << none[0].message.toStdString();
    EXPECT_EQ(flash(kFlash + 0x1000, 0x3000), QByteArray(0x3000, 0x24));
    expectFailedStage("no memory named");

    // Built by hand because erase() has no way to name the memory.
    CommunicationParams p;
    p.setValue("EraseMode", QString("FullErase"));
    p.setValue("FlashType", kMemory);
    expectReports(run([&](CommunicationService& s) { emit s.startErase(p); }),
                  {{6, 11, true, "Successfully perform erase!"}}, "memory named");
    EXPECT_EQ(flash(kFlash, 0x1000), QByteArray(0x1000, 0x42));
    // The 30 writable pages of 2 KiB make 0xF000 bytes, from 0x08001000 to the end of the flash.
    EXPECT_TRUE(chip->isErased(kFlash + 0x1000, 0xF000));
}

// ---------------------------------------------------------------------------
// Erase and upload faults on both DFU links: the fixed message, and the
// protocol's reason on the next line as downloads give it.

TEST_F(DfuEndToEnd, EraseAndUploadFaultsNameTheirCause)
{
    using K = SimDfuFault::Kind;
    // Here the cause is compared as the whole second line, so its wording and the address are both
    // fixed. An empty eraseMode turns the case into an upload.
    struct Case {
        const char* what;
        int link;
        std::vector<SimDfuFault> faults;
        QString eraseMode;  // empty: a full-chip upload
        const char* message;
        const char* cause;  // the whole second line
    };
    const int dfu = LinkType::DFU;
    const int iapEx = LinkType::DFUIapEx;
    // The same fault names different addresses on the two links: the third page is at 0x08000800
    // with the chip's 1 KiB pages and at 0x08001000 with the layout's 2 KiB pages. Uploads use
    // 2048-byte blocks on both, so their second block is at 0x08000800 either way.
    const std::vector<Case> cases = {
        // Erases
        {"DFU: errERASE on the third page", dfu, {{K::ErrorState, 1, false, 3, false, 4}}, "FullErase",
         "Failed to perform full chip erase!", "the device could not erase its memory (errERASE) at 0x08000800"},
        {"DFU: device gone on the mass erase", dfu, {{K::Gone, 1, false, 1}}, "AllFlashErase",
         "Failed to perform all flash erase!", "the device is gone at 0xfffffffb"},
        {"DFU: stuck busy on the first page", dfu, {{K::Busy, 1, false, 1}}, "FullErase",
         "Failed to perform full chip erase!", "the device stayed busy at 0x08000000"},
        {"DFU: an erase the link does not carry", dfu, {}, "Bank0Erase", "Failed to perform bank 0 erase!",
         "Bank 0 erase is not available over DFU"},
        {"DFU IAP Ex: errERASE on the third page", iapEx, {{K::ErrorState, 1, false, 3, false, 4}}, "FullErase",
         "Failed to perform full chip erase!", "the device could not erase its memory (errERASE) at 0x08001000"},
        {"DFU IAP Ex: erase command stalled twice", iapEx, {{K::Stall, 1, false, 1}, {K::Stall, 1, false, 2}},
         "FullErase", "Failed to perform full chip erase!",
         "the device stalled the request (errSTALLEDPKT) at 0x08000000"},
        {"DFU IAP Ex: an erase the link does not carry", iapEx, {}, "Bank1Erase", "Failed to perform bank 1 erase!",
         "Bank 1 erase is not available over DFU"},
        // Uploads
        {"DFU: upload stalled", dfu, {{K::Stall, 2, true, 2}}, "", "Failed to read all pages data!",
         "the device stalled the request (errSTALLEDPKT) at 0x08000800"},
        {"DFU: device gone in the upload", dfu, {{K::Gone, 2, true, 3}}, "", "Failed to read all pages data!",
         "the device is gone at 0x08001000"},
        {"DFU: errTARGET on the read's address", dfu, {{K::ErrorState, 1, false, 1, false, 1}}, "",
         "Failed to read all pages data!",
         "the device refused the target memory or address (errTARGET) at 0x08000000"},
        {"DFU IAP Ex: upload stalled", iapEx, {{K::Stall, 2, true, 2}}, "", "Failed to read all pages data!",
         "the device stalled the request (errSTALLEDPKT) at 0x08000800"},
        {"DFU IAP Ex: device gone in the upload", iapEx, {{K::Gone, 2, true, 3}}, "", "Failed to read all pages data!",
         "the device is gone at 0x08001000"},
        {"DFU IAP Ex: errADDRESS on the read's address", iapEx, {{K::ErrorState, 1, false, 1, false, 8}}, "",
         "Failed to read all pages data!", "the device refused the address (errADDRESS) at 0x08000000"},
    };
    for (const Case& c : cases) {
        // On DFU IAP Ex the erase and the upload take their range from the memory named by an
        // earlier download. Without that first download they would fail for lack of a layout and
        // never reach the injected fault.
        if (c.link == iapEx) {
            startDevice(bitternConfig(), twoMemories());
            expectReports(connect(c.link), kDfuConnected, std::string(c.what) + ": connect");
            // The download that names the memory gives the chip its layout.
            expectReports(download(file("first.bin", image(16, 1)), {{"DownloadAddress", kFlash}, {"FlashType", kMemory}}),
                          {{5, 11, true, "Successfully to download!"}}, std::string(c.what) + ": download");
        } else {
            startDevice();
            expectReports(connect(c.link), kDfuConnected, std::string(c.what) + ": connect");
        }
        chip->poke(kFlash, Bytes(0x4000, 0x5A));
        // Injected after the first download as well, or that download would use the faults up.
        for (const SimDfuFault& f : c.faults)
            dev->injectFault(f);
        const QString out = dir.filePath("fault-up.bin");
        const bool erasing = !c.eraseMode.isEmpty();
        const std::vector<Report> r = erasing ? erase(c.eraseMode) : upload(out);
        // Erases report as task 6 and uploads as task 7, both closing with step 11.
        expectReports(r, {{erasing ? 6 : 7, 11, false, c.message}}, c.what);
        ASSERT_EQ(r.size(), 1u) << c.what;
        EXPECT_EQ(r[0].message.section(QLatin1Char('\n'), 1).toStdString(), c.cause) << c.what;
        // The device may fail after some blocks have been read; the part received must not appear
        // as a file.
        if (!erasing) {
            EXPECT_FALSE(QFile::exists(out)) << c.what;
        }
        expectFailedStage(c.what);
    }
}

// A device stuck busy holds its wait until the stop request (what the page's
// Disconnect sends) comes: then the operation ends at once, as stopped,
// never as a success nor as the device's own time-out. However long the
// device asks to be left alone between polls, no pause is longer than the
// slice in which the wait looks at the stop request.
TEST_F(DfuEndToEnd, StopRequestEndsTheWaitForAStuckDevice)
{
    using K = SimDfuFault::Kind;
    // One stuck operation. pollMs is how long the device asks the host to wait between status
    // polls; the 2000 ms case is there to show that such a wait is cut into shorter pauses.
    struct Case {
        const char* what;
        int link;
        SimDfuFault fault;
        QString eraseMode;  // empty: a download
        const char* message;
        uint32_t pollMs = 5;  // what the device asks for between polls
    };
    const int dfu = LinkType::DFU;
    const int iapEx = LinkType::DFUIapEx;
    const std::vector<Case> cases = {
        {"DFU: stuck on a data block", dfu, {K::Busy, 1, true, 2}, "", "Failed to write data to the chip!"},
        {"DFU: stuck on a page erase", dfu, {K::Busy, 1, false, 2}, "FullErase", "Failed to perform full chip erase!"},
        {"DFU IAP Ex: stuck on a data block", iapEx, {K::Busy, 1, true, 2}, "", "Failed to write data to the chip!"},
        {"DFU: stuck on a page erase, 2 s a poll", dfu, {K::Busy, 1, false, 2}, "FullErase",
         "Failed to perform full chip erase!", 2000},
    };
    // High enough that the operation must be deep in its wait for the stuck device when the stop
    // arrives, as the later check on pausesSeen confirms.
    constexpr int kStopAtPause = 100;
    for (const Case& c : cases) {
        SimDfuConfig d = c.link == iapEx ? twoMemories() : SimDfuConfig();
        d.pollTimeoutMs = c.pollMs;
        startDevice(bitternConfig(), d);
        expectReports(connect(c.link), kDfuConnected, std::string(c.what) + ": connect");
        dev->injectFault(c.fault);
        // Every poll of a busy device pauses; the stop comes while it is stuck.
        std::atomic<int> pausesSeen{0};
        // Atomic because the hook runs on the executor's thread and the test reads the counters on
        // its own.
        std::atomic<int> afterStop{0};
        std::atomic<int> longest{0};
        // Takes the place of the hook from SetUp(). The request for the stop comes from inside the
        // 100th pause, so it falls into the wait itself without any timing in the test.
        Sleep::setHook([&](int ms) {
            if (ms > longest)
                longest = ms;
            const int n = ++pausesSeen;
            if (n == kStopAtPause)
                service->requestStop();
            else if (n > kStopAtPause)
                ++afterStop;
        });
        const std::vector<Report> r =
            c.eraseMode.isEmpty()
                ? download(file("stuck.bin", image(8192, 5)), {{"DownloadAddress", kFlash}, {"EraseMode", "NecessaryErase"},
                                                               {"FlashType", kMemory}})
                : erase(c.eraseMode);
        // The hook above refers to counters local to this pass of the loop, so it has to be
        // replaced before they go out of scope.
        Sleep::setHook([](int) {});
        // A failed download reports as task 5, step 5, and a failed erase as task 6, step 11.
        const int task = c.eraseMode.isEmpty() ? 5 : 6;
        const int step = c.eraseMode.isEmpty() ? 5 : 11;
        expectReports(r, {{task, step, false, c.message}}, c.what);
        ASSERT_EQ(r.size(), 1u) << c.what;
        // Compares only the beginning, since the text may go on after it, for example with an
        // address.
        EXPECT_TRUE(r[0].message.section(QLatin1Char('\n'), 1).startsWith("stopped on request while the device was busy"))
            << c.what << ": " << r[0].message.toStdString();
        EXPECT_GE(pausesSeen.load(), kStopAtPause) << c.what << ": the device was not stuck";
        // A few more pauses are allowed for ending the operation; a wait that ignored the stop
        // would go on counting far past this.
        EXPECT_LT(afterStop.load(), 5) << c.what << ": the wait went on after the stop";
        // For the 2000 ms case this proves the slicing: one unbroken pause would be 2000 ms long,
        // and a stop could go unnoticed for that time.
        EXPECT_LE(longest.load(), int(dfu::kStopCheckMs)) << c.what << ": a pause longer than the stop check";
        expectFailedStage(c.what);
    }
}

// A reason belongs to the operation that failed: a later failure without
// one of its own shows none.
TEST_F(DfuEndToEnd, AFailureCauseEndsWithItsOperation)
{
    startDevice();
    expectReports(connect(), kDfuConnected, "connect");
    // Gives the first failure a cause without any fault in the device: the link does not carry
    // this erase.
    const std::vector<Report> refused = erase("Bank0Erase");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].message.endsWith("\nBank 0 erase is not available over DFU"))
        << refused[0].message.toStdString();
    const std::vector<Report> r = download(dir.filePath("missing.bin"), {{"DownloadAddress", kFlash}});
    ASSERT_EQ(r.size(), 1u);
    // Compares the complete message, so a second line left over from the refused erase would show.
    EXPECT_EQ(r[0].message, QString("Failed to open the file!"));
}

// A device that left the bus in a download: the download names it; the
// connects that follow (device still gone, then back) show nothing of it.
TEST_F(DfuEndToEnd, AGoneDeviceIsNotNamedByTheNextConnect)
{
    for (const int link : {int(LinkType::DFU), int(LinkType::DFUIapEx)}) {
        const std::string what = link == LinkType::DFU ? "DFU" : "DFU IAP Ex";
        startDevice(bitternConfig(), twoMemories());
        expectReports(connect(link), kDfuConnected, what + ": connect");
        // Two blocks of 2048 bytes go through, so the third one, where the device vanishes,
        // belongs to 0x08001000.
        dev->injectFault({SimDfuFault::Kind::Gone, 1, true, 3});
        const std::vector<Report> gone = download(file("g.bin", image(12000, 3)),
                                                  {{"DownloadAddress", kFlash}, {"EraseMode", "NecessaryErase"},
                                                   {"FlashType", kMemory}});
        ASSERT_EQ(gone.size(), 1u) << what;
        EXPECT_TRUE(gone[0].message.endsWith("the device is gone at 0x08001000")) << gone[0].message.toStdString();

        // The whole text is compared here, because a reason left over from the download would
        // stand on the second line, which the default comparison passes over.
        expectReports(connect(link), {{1, 1, false, "Connect Failed, Please check your interface"}},
                      what + ": still gone", e2e::FailureText::Whole);
        // The same device comes back under the same path, so connect() can be used again without
        // startDevice().
        dev->reattach();
        expectReports(connect(link), kDfuConnected, what + ": back", e2e::FailureText::Whole);
        // A failure that has a reason of its own, used to see that the reason given is this one
        // and not the earlier loss of the device.
        const std::vector<Report> none = erase("Bank0Erase");
        ASSERT_EQ(none.size(), 1u) << what;
        EXPECT_FALSE(none[0].message.contains("gone")) << none[0].message.toStdString();
    }
}
