// The I2C boot loader end to end: requests through CommunicationService, the
// serial executor on its worker thread, the chip model and the I2C protocol
// over the serial-to-I2C bridge link on a real pseudo-terminal, and a
// simulated bridge with a chip behind it. Each case compares the reports
// (task, step, ok, message) with the report table.
#include "EndToEndReports.h"
#include "TestTools.h"
#include "chip/VexaMCU.h"
#include "operations/AppPaths.h"
#include "operations/CommunicationExecutor.h"
#include "operations/CommunicationService.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "platform/DataPath.h"
#include "platform/SerialPort.h"
#include "platform/Sleep.h"
#include "platform/chipdb/VexaMCU_DLL.h"
#include "protocol/IIC_BLProtocol.h"
#include "protocol/ProtocolGlobals.h"
#include "tests/common/ReportTable.h"
#include "tools/simchip/SimI2CBridge.h"
#include "tools/simchip/SimTarget.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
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
constexpr uint32_t kPage = 1024u;
const Bytes kBitternId{0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68};  // VexaB103C8T6, series 4

// The whole text is compared here, any cause lines included.
void expectWholeReports(const std::vector<Report>& actual, const std::vector<Expected>& expected, const std::string& what)
{
    e2e::expectReports(actual, expected, what, e2e::FailureText::Whole);
}

// Describes the same chip at a chosen boot loader version, so a case changes the protocol variant
// and nothing else. The sizes are in bytes here, but a connect reports them in kilobytes: 64 *
// 1024 comes back as 64.
SimChipConfig bitternConfig(uint8_t version)
{
    SimChipConfig cfg;
    cfg.id = kBitternId;
    cfg.bootLoaderVersion = version;
    cfg.flashSize = 64 * 1024;
    cfg.pageSize = kPage;
    cfg.sramSize = 20 * 1024;
    return cfg;
}

// The reports of a connect that succeeds. The first has ok false and an empty text and still
// belongs to the good path, so success can't be judged by every ok being true. The length matters
// too: three entries tell an identified chip from the two-entry lists that stop at the device
// choice.
const std::vector<Expected> kConnected{
    {1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}};

// Holds one simulated chip, its bridge and the service for a test. The bridge is built on a
// reference to the chip, so the chip has to outlive it: the member order gives that on
// destruction, and startChip and TearDown keep the same order by hand.
class I2CEndToEnd : public ::testing::Test {
public:  // the fault table's steps reach in
    // The globals and path overrides are in place before the service is built, and the spy comes
    // last because it attaches to the service. The empty hook replaces pauses made through Sleep,
    // so they cost no time. After a failed assertion here the framework skips the test body but
    // still calls TearDown, which has to cope with null members.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        DataPath::setRoot(QStringLiteral(VEXA_TEST_DATA_DIR));
        ASSERT_NE(VexaMCU_DLL_Init(), 0);
        g_LinkType = LinkType::I2C;
        g_OperationRunning = 0;
        Sleep::setHook([](int) {});
        AppPaths::setOverrides(dir.path(), dir.filePath("cfg"));
        service = std::make_unique<CommunicationService>();
        spy = std::make_unique<QSignalSpy>(service.get(), &CommunicationService::emitOperationCompleteToUI);
    }
    // The spy goes before the service it watches, the service before the bridge whose port it may
    // still use, the bridge before the chip it refers to. The rest is process-wide state, put back
    // so that a later test doesn't inherit the I2C link or a path into the deleted temporary
    // directory.
    void TearDown() override
    {
        spy.reset();
        service.reset();
        bridge.reset();
        chip.reset();
        Sleep::setHook({});
        AppPaths::setOverrides(QString(), QString());
        DataPath::setRoot(QString());
        g_LinkType = LinkType::UART;
        g_OperationRunning = 0;
    }

    // Can be called again within a test for a fresh chip. The old bridge goes first, since
    // replacing the chip under it would leave it with a dangling reference. A failed start ends
    // this method but not the calling test.
    void startChip(const SimChipConfig& cfg, bool singleByteLength = false)
    {
        bridge.reset();
        chip = std::make_unique<SimTarget>(cfg);
        bridge = std::make_unique<SimI2CBridge>(*chip);
        bridge->setSingleByteLength(singleByteLength);
        std::string err;
        ASSERT_TRUE(bridge->start(&err)) << err;
    }

    // Needs a started bridge, whose pseudo-terminal path goes into the map, so parameters made
    // before another startChip point at the old port. singleByteLength has to agree with the form
    // given to startChip.
    CommunicationParams connectParams(int singleByteLength = 0) const
    {
        CommunicationParams p;
        p.protocol = LinkType::I2C;
        p.interfaceType = InterfaceKind::Serial;
        p.setValue("portname", QString::fromStdString(bridge->slavePath()));
        p.setValue("BaudRate", 115200L);
        p.setValue("DataBits", 8);
        p.setValue("parity", 2);
        p.setValue("nbStopBit", 1.0);
        // GET runs at a hundredth of it: room for a loaded machine.
        p.setValue("timeout", 3000UL);
        // The fault table counts transactions by these 16-byte chunks: a 32-byte image is two
        // writes. Another size shifts the reads on which its short-read faults land.
        p.setValue("DownloadSize", 16L);
        p.setValue("UploadSize", 16L);
        p.setValue("SingleByteLen", singleByteLength);
        p.setValue("BootOption", 0);
        return p;
    }

    std::vector<Report> run(const std::function<void(CommunicationService&)>& request)
    {
        return e2e::runRequest(*service, *spy, request, 120000);
    }

    std::vector<Report> connect(const CommunicationParams& p)
    {
        return run([&](CommunicationService& s) { s.requestConnect(p); });
    }

    // Verify is on, so a good report also means that the data read back agreed. The file path
    // travels as a member, the other values in the map.
    std::vector<Report> download(const QString& path, uint32_t address, const QString& eraseMode)
    {
        CommunicationParams p;
        p.filePath = path;
        p.params.insert("DownloadAddress", QVariant::fromValue(static_cast<unsigned long>(address)));
        p.setValue("EraseMode", eraseMode);
        p.setValue("Verify", true);
        return run([&](CommunicationService& s) { s.requestDownload(p); });
    }

    std::vector<Report> upload(const QString& path, const QString& mode)
    {
        CommunicationParams p;
        p.setValue("UploadFilePath", path);
        p.setValue("UploadMode", mode);
        return run([&](CommunicationService& s) { s.requestUpload(p); });
    }

    std::vector<Report> erase(const QString& mode)
    {
        CommunicationParams p;
        p.setValue("EraseMode", mode);
        return run([&](CommunicationService& s) { emit s.startErase(p); });
    }

    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(TestTools::writeAll(path, bytes));
        return path;
    }

    // Looks straight into the simulated chip, past the protocol, so an error that damages writes
    // and reads alike can't cancel itself out.
    QByteArray flash(uint32_t address, size_t n) const { return qbytes(chip->peek(address, n)); }

    QTemporaryDir dir;
    std::unique_ptr<SimTarget> chip;
    std::unique_ptr<SimI2CBridge> bridge;
    std::unique_ptr<CommunicationService> service;
    std::unique_ptr<QSignalSpy> spy;
};

} // namespace

// The steps build on each other: the download needs the connection, the upload is compared with
// the downloaded image, and the erase then removes it.
TEST_F(I2CEndToEnd, ConnectDownloadVerifyUploadAndErase)
{
    startChip(bitternConfig(0x31));
    const std::vector<Report> r = connect(connectParams());
    expectWholeReports(r, kConnected, "connect");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].result.getValue("FlashSize", 0), 64);
    EXPECT_EQ(r[2].result.getValue("SRAMSize", 0), 20);
    std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
    ASSERT_NE(m, nullptr);
    EXPECT_NE(dynamic_cast<IIC_BLProtocol*>(m->blProtocol.get()), nullptr);
    EXPECT_EQ(m->params.partNo, QString("VexaB103C8T6"));

    // Stale data where the image goes: the necessary erase must take it.
    ASSERT_TRUE(chip->poke(kFlash + kPage, Bytes(3 * kPage, 0x00)));
    // 3000 bytes starting one page in cover offsets 1024 to 4023, which lie in pages 1 to 3: the
    // three pages just filled with zeros.
    const QByteArray bin = image(3000, 21);
    expectWholeReports(download(file("fw.bin", bin), 0x08000400u, "NecessaryErase"),
                  {{5, 11, true, "Successfully to download!"}}, "download");
    EXPECT_EQ(flash(0x08000400u, 3000), bin);

    const QString up = dir.filePath("up.bin");
    expectWholeReports(upload(up, "FullChipUpload"), {{7, 11, true, "Successfully read Flash pages data!"}}, "upload");
    // The whole flash is 64 * 1024 = 65536 bytes. EXPECT_TRUE on the comparison keeps a mismatch
    // from printing both arrays.
    EXPECT_TRUE(TestTools::readAll(up) == flash(kFlash, 64 * kPage));
    EXPECT_TRUE(TestTools::readAll(up).mid(0x400, 3000) == bin);

    expectWholeReports(erase("FullErase"), {{6, 11, true, "Successfully perform erase!"}}, "erase");
    EXPECT_TRUE(chip->isErased(kFlash, 64 * kPage));
    expectWholeReports(erase("FullRRAMErase"),
                       {{6, 11, false, "Failed to perform full RRAM erase!\nFull RRAM erase is not available over I2C"}},
                  "an erase the I2C boot loader does not carry is never reported done");
}

TEST_F(I2CEndToEnd, BothProtocolVersionsAndBothFrameForms)
{
    struct Case {
        const char* what;
        uint8_t version;
        bool singleByteLength;
        std::vector<Expected> connected;
    };
    const std::vector<Case> cases = {
        {"version 0x31, two-byte lengths", 0x31, false, kConnected},
        {"version 0x31, old one-byte lengths", 0x31, true, kConnected},
        // Four ID bytes identify no 8-byte database entry: the user picks the part.
        {"version 0x22", 0x22, false, {{1, 15, false, ""}, {1, 4, false, "Please choose the device type manually!"}}},
        {"version 0x24, old one-byte lengths", 0x24, true,
         {{1, 15, false, ""}, {1, 4, false, "Please choose the device type manually!"}}},
    };
    for (const Case& c : cases) {
        startChip(bitternConfig(c.version), c.singleByteLength);
        expectWholeReports(connect(connectParams(c.singleByteLength ? 1 : 0)), c.connected, c.what);
        std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        auto* protocol = dynamic_cast<IIC_BLProtocol*>(m->blProtocol.get());
        ASSERT_NE(protocol, nullptr) << c.what;
        EXPECT_EQ(protocol->bootLoaderVersion(), c.version) << c.what;
        // Two entries mean that the connect stopped at the device choice, as kConnected has three.
        // The ID then holds 56 03 04 01, the first half of kBitternId.
        if (c.connected.size() == 2) {
            EXPECT_EQ(Bytes(m->params.id.begin(), m->params.id.begin() + 4), Bytes(kBitternId.begin(), kBitternId.begin() + 4))
                << c.what;
            CommunicationParams part;
            part.setValue("MCUPartNo", QString("VexaB103C8T6"));
            expectWholeReports(run([&](CommunicationService& s) { s.requestMCUPartNoChanged(part); }),
                          {{9, 3, true, ""}, {9, 11, true, "Init Flash Architecture successful"}}, c.what);
        }
        const QByteArray bin = image(1000, c.version);
        expectWholeReports(download(file("v.bin", bin), 0x08002000u, "NecessaryErase"),
                      {{5, 11, true, "Successfully to download!"}}, c.what);
        EXPECT_EQ(flash(0x08002000u, 1000), bin) << c.what;
        // A frame taken with the wrong length form could be made good by a retry and leave the
        // reports unchanged; the bridge's own count would still show it.
        EXPECT_EQ(bridge->badFrames(), 0u) << c.what;
    }
}

TEST_F(I2CEndToEnd, FaultsEndWithTheirReport)
{
    // A row with a fault gets a good connect from the loop first, so op starts from a working
    // connection. A row without one leaves the connect to op, once before has changed the bridge.
    struct Case {
        const char* what;
        std::function<void(SimI2CBridge&)> fault;  // armed after a good connect; null: before it
        std::function<void(SimI2CBridge&)> before;
        std::function<std::vector<Report>(I2CEndToEnd&)> op;
        std::vector<Expected> expected;
    };
    // Counts start when the fault is armed, so the connect's transactions don't figure in them.
    // Reading one chunk takes four read transactions, three ACKs and the data, which puts the
    // second chunk's data at 4 + 4 = 8. In the verify row the two writes use 2 * 3 = 6, and the
    // first chunk read back ends at 6 + 4 = 10. NoErase keeps an erase's transactions out of that
    // sum.
    const std::vector<Case> cases = {
        {"no chip behind the bridge", {}, [](SimI2CBridge& b) { b.setChipPresent(false); },
         [](I2CEndToEnd& t) { return t.connect(t.connectParams()); },
         {{1, 2, false, "No response from device, please check your device config and connect again"}}},
        {"another address answers nothing either", {}, [](SimI2CBridge& b) { b.setSlaveAddress(0x39); },
         [](I2CEndToEnd& t) { return t.connect(t.connectParams()); },
         {{1, 2, false, "No response from device, please check your device config and connect again"}}},
        // The 2nd chunk's data read (the 8th read transaction) returns 10 of its 16 bytes.
        {"short read during an upload", [](SimI2CBridge& b) { b.shortenNthRead(8, 10); }, {},
         [](I2CEndToEnd& t) { return t.upload(t.dir.filePath("short.bin"), "FullChipUpload"); },
         {{7, 11, false, "Failed to read all pages data!"}}},
        // Two 16-byte writes take three reads each; the first verify chunk's data is the 10th.
        {"short read while verifying", [](SimI2CBridge& b) { b.shortenNthRead(2 * 3 + 4, 3); }, {},
         [](I2CEndToEnd& t) { return t.download(t.file("s.bin", image(32, 7)), 0x08003000u, "NoErase"); },
         {{5, 5, false, "Verification could not read the chip back: it refused or did not answer within the time-out!"}}},
        {"NACK to the write command", [](SimI2CBridge& b) { b.nackNthCommand(1); }, {},
         [](I2CEndToEnd& t) { return t.download(t.file("n.bin", image(32, 8)), 0x08003000u, "NoErase"); },
         {{5, 5, false, "Failed to write data to the chip!"}}},
        {"NACK to the erase", [](SimI2CBridge& b) { b.nackNthCommand(1); }, {},
         [](I2CEndToEnd& t) { return t.erase("FullErase"); },
         {{6, 11, false, "Failed to perform full chip erase!"}}},
    };
    for (const Case& c : cases) {
        startChip(bitternConfig(0x31));
        if (c.before)
            c.before(*bridge);
        if (c.fault) {
            expectWholeReports(connect(connectParams()), kConnected, c.what);
            c.fault(*bridge);
        }
        expectWholeReports(c.op(*this), c.expected, c.what);
        EXPECT_EQ(g_OperationRunning.load(), 0) << c.what;
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("short.bin"))) << "a failed upload leaves no file";
}

namespace {

// Records the line changes of every port opened while it is installed.
class LineRecorder : public ModemLines {
public:
    bool setDtr(int, bool on) override { return add(on ? "DTR high" : "DTR low"); }
    bool setRts(int, bool on) override { return add(on ? "RTS high" : "RTS low"); }
    // Takes line changes from the port and pauses from the sleep hook, which can come from the
    // worker thread, hence the lock.
    bool add(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
        return true;
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(events);
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

} // namespace

TEST_F(I2CEndToEnd, BootOptionDrivesTheBridgePortLines)
{
    auto lines = std::make_shared<LineRecorder>();
    SerialPort::setDefaultModemLines(lines);
    // Puts the default lines back on every way out of the body, an early return from a fatal
    // assertion included; TearDown doesn't do it.
    struct Restore { ~Restore() { SerialPort::setDefaultModemLines(nullptr); } } restore;
    // Puts pauses into the same list as line changes, so their order shows. The hook holds its own
    // share of the recorder, which stays valid until TearDown removes the hook.
    Sleep::setHook([lines](int ms) { lines->add("pause " + std::to_string(ms)); });

    startChip(bitternConfig(0x31));
    CommunicationParams p = connectParams();
    p.setValue("BootOption", 9);
    expectWholeReports(connect(p), kConnected, "boot option 9");
    const std::vector<std::string> events = lines->take();
    // The port's open releases both lines, then the option's sequence plays.
    const std::vector<std::string> head(events.begin(), events.begin() + std::min<size_t>(events.size(), 6));
    // Just the first six events count; later ones are ignored. Taking the smaller of the size and
    // 6 keeps a short list in range, so it fails the comparison instead of reading past the end.
    EXPECT_EQ(head, (std::vector<std::string>{"DTR low", "RTS low", "RTS low", "DTR high", "pause 50", "RTS high"}));
}

TEST_F(I2CEndToEnd, ExtendConfigurationExchangeGoesOverTheBridge)
{
    struct Case {
        const char* what;
        QByteArray accepted;
        std::vector<Expected> expected;
    };
    // Both rows send the same bytes and receive the same 0x79, which is reported before it is
    // compared. In the second row the mismatch ends the connect, so no report of a later step
    // follows.
    const std::vector<Case> cases = {
        {"the chip's ACK to GET is accepted", QByteArray("\x79", 1),
         {{1, 13, true, "Received: 79 "}, {1, 15, false, ""}, {1, 4, true, ""},
          {1, 11, true, "Init Flash Architecture successful"}}},
        {"a reply that matches none", QByteArray("\x1F", 1),
         {{1, 13, true, "Received: 79 "}, {1, 13, false, "Received data doesn't match expected data!"}}},
    };
    for (const Case& c : cases) {
        startChip(bitternConfig(0x31));
        CommunicationParams p = connectParams();
        p.setValue("IfExtendConfig", 1);
        // GET and its complement. The explicit length is needed, since a byte array made from the
        // literal alone would stop at the leading zero.
        p.setValue("SendData", QByteArray("\x00\xFF", 2));
        p.setValue("SendLength", 2);
        p.setValue("ReceiveLength", 1L);
        p.setValue("WaitTime", 10UL);
        RecDataList accepted;
        accepted << RecDataStru(c.accepted);
        p.setValue("receiveDataList", accepted);
        expectWholeReports(connect(p), c.expected, c.what);
        EXPECT_EQ(g_OperationRunning.load(), 0) << c.what;
    }
}
