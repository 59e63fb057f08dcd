// Every serial operation end to end: a request through CommunicationService,
// the executor on its worker thread, the chip model and the serial boot-loader
// protocol over a real termios port on a pseudo-terminal, and a simulated chip
// on the other side. Each case compares the (task, step, ok, message) reports
// with the report table.
#include "tests/common/DataCopy.h"
#include "tests/common/TestTimeouts.h"
#include "tests/common/WithoutRoot.h"
#include "EndToEndReports.h"
#include "TestTools.h"
#include "platform/Sleep.h"
#include "chip/VexaMCU.h"
#include "operations/AppPaths.h"
#include "operations/COMExecutor.h"
#include "operations/CommunicationExecutor.h"
#include "regmodel/RegisterInfo.h"
#include "operations/CommunicationService.h"
#include "operations/HexFile.h"
#include "platform/Sleep.h"
#include "operations/OperationCodes.h"
#include "tests/common/ReportTable.h"
#include "operations/StatusGlobals.h"
#include "platform/DataPath.h"
#include "platform/SerialPort.h"
#include "platform/chipdb/VexaMCU_DLL.h"
#include "protocol/ProtocolGlobals.h"
#include "tools/simchip/SimBootWiring.h"
#include "tools/simchip/SimChipDatabase.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using e2e::Expected;
using e2e::Report;
using e2e::describe;
using e2e::expectReports;
using e2e::qbytes;
using e2e::image;

using Bytes = std::vector<uint8_t>;
// Page n of the simulated flash starts at kFlash + n * kPage, so page 40 starts at 0x0800A000. The
// download cases also spell addresses as literals such as 0x08008000, so changing this base or
// kPage alone would leave those literals pointing at other pages than the checks assume.
constexpr uint32_t kFlash = 0x08000000u;
constexpr uint32_t kPage = 1024u;
// Serves both as the key of the block in the service's option-byte map and as the address handed
// to the simulated chip. A byte's index in the block is its offset from here: index 2 is address
// 0x1FFFF802, the address the failure text must name.
constexpr uint32_t kOptionBase = 0x1FFFF800u;
const Bytes kBitternId{0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68};  // VexaB103C8T6, series 4
const Bytes kMerlinId{0x56, 0x04, 0x15, 0x01, 0x0B, 0x30, 0x00, 0x7D};   // VexaM421CBT6, series 21

// QByteArray iterates over char while the chip model works in uint8_t. The range constructor
// converts each element, so a char holding -1 arrives as 0xFF and the bit pattern is kept.
Bytes bytesOf(const QByteArray& b) { return Bytes(b.begin(), b.end()); }

// Line changes and pauses in the order the worker made them: the pauses come
// from the sleep hook, the line changes from the chip's boot wiring, both
// stamped from one counter.
struct EventLog {
    // Pauses and line changes are recorded while the worker runs and are collected by the test
    // thread through take(), so next, pauses and lines are touched only with this mutex held.
    std::mutex mutex;
    // A sequence number, not a time. Both sources draw from it, so comparing two stamps tells
    // which event came first even though the events are kept in two separate places.
    int64_t next = 0;
    std::vector<std::pair<int64_t, std::string>> pauses;
    // Null until wire() is called. take() then returns the pauses alone, which is what the tests
    // that drive no lines rely on.
    std::shared_ptr<SimBootWiring> lines;

    // Called by the wiring's clock, set in wire(), to date a line change. It locks the mutex
    // itself, so it must not be called by code that already holds it: std::mutex is not recursive.
    int64_t stamp()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return next++;
    }
    // Takes the number and stores the entry under one lock. It increments next directly instead of
    // calling stamp(), which would lock the same mutex a second time.
    void add(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        pauses.emplace_back(next++, e);
    }
    // Only the wiring given last is merged by take(). The counter and the pauses already stored
    // carry on, so a test that wants the events of one request calls take() first to drop the
    // earlier ones.
    void follow(std::shared_ptr<SimBootWiring> wiring)
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines = std::move(wiring);
    }
    // Merges the two sources into one list in the order the events happened, and empties both. For
    // boot option 1, a DTR change stamped 5, a pause stamped 6 and a DTR change stamped 7 come out
    // as "DTR low", "pause 50", "DTR high". A second call straight afterwards returns an empty
    // list.
    std::vector<std::string> take()
    {
        std::vector<std::pair<int64_t, std::string>> all;
        std::shared_ptr<SimBootWiring> wiring;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The swap takes the pauses and leaves the member empty in one step, so a pause added
            // later belongs to the next take().
            all.swap(pauses);
            wiring = lines;
        }
        // The wiring is asked with the mutex released, because its clock comes back into this log
        // through stamp(), which needs the same mutex. The local shared pointer keeps the wiring
        // alive meanwhile, even if follow() replaces it.
        if (wiring)
            for (const SimLineEvent& e : wiring->takeEvents())
                all.emplace_back(e.timeNs, SimBootWiring::describe(e));
        // Stamps come from one counter and do not repeat, so the order is fully determined and an
        // unstable sort is enough.
        std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        std::vector<std::string> out;
        for (auto& e : all)
            out.push_back(std::move(e.second));
        return out;
    }
};

// The default chip: 64 pages of 1024 bytes and 20 KB of SRAM. The connect checks depend on these
// figures, as they expect a FlashSize of 64, an SRAMSize of 20 and 64 entries in the page map.
// Tests that need another chip change the returned copy.
SimChipConfig bitternConfig()
{
    SimChipConfig cfg;
    cfg.id = kBitternId;
    cfg.flashSize = 64 * 1024;
    cfg.pageSize = kPage;
    cfg.sramSize = 20 * 1024;
    return cfg;
}

// Holds one service with its worker and one signal spy for the whole test, while the chip and its
// boot loader are replaced by every startChip(). A table test can therefore walk many chips with
// the same service, as long as each case calls startChip(), then wire() if lines matter, then
// connect(). Global state such as the data root, the sleep hook and the default modem lines is set
// for the test and put back in TearDown().
class EndToEnd : public ::testing::Test {
public:  // the failure table's steps reach in
    // No chip is started here, because the cases differ in its configuration. The data root is set
    // before VexaMCU_DLL_Init(), and a test that switches to another data folder calls the
    // initialisation again. A failed ASSERT here skips the test body, but TearDown() still runs.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        DataPath::setRoot(QStringLiteral(VEXA_TEST_DATA_DIR));
        ASSERT_NE(VexaMCU_DLL_Init(), 0);
        g_LinkType = LinkType::UART;
        log = std::make_shared<EventLog>();
        std::shared_ptr<EventLog> l = log;
        // The hook captures a shared pointer of its own, so a pause reported late still finds a
        // live log. The text built here, such as "pause 50", is compared literally by the
        // boot-option, extend-configuration and option-byte tests.
        Sleep::setHook([l](int ms) { l->add("pause " + std::to_string(ms)); });
        // Files the application writes on its own land in the temporary folder. The encrypted
        // download relies on this when it looks for EncryptData.bin in dir.
        AppPaths::setOverrides(dir.path(), dir.filePath("cfg"));
        service = std::make_unique<CommunicationService>();
        // Attached before any request is made, so the first report of the first connect is already
        // caught.
        spy = std::make_unique<QSignalSpy>(service.get(), &CommunicationService::emitOperationCompleteToUI);
    }
    // Takes things down from the user inwards: first the spy and the service whose worker uses the
    // port, then the boot loader behind that port, then the chip. The globals come last, so the
    // next test in this process starts from the defaults.
    void TearDown() override
    {
        spy.reset();
        service.reset();
        // bl is null when SetUp() failed or the test ended before starting a chip, for example
        // when it was skipped.
        if (bl)
            bl->stop();
        bl.reset();
        chip.reset();
        // The wiring was built on the boot loader just destroyed, so it must not stay behind as
        // the default for ports opened by a later test.
        SerialPort::setDefaultModemLines(nullptr);
        Sleep::setHook({});
        AppPaths::setOverrides(QString(), QString());
        DataPath::setRoot(QString());
        g_OperationRunning = 0;
    }

    // Gives the test a chip with fresh memory behind a new pseudo-terminal, while the service
    // stays as it was. Anything set on the old boot loader, such as faults or wiring, has to be
    // set again. A failed ASSERT leaves only this helper, not the calling test.
    void startChip(const SimChipConfig& cfg = bitternConfig())
    {
        chip = std::make_unique<SimTarget>(cfg);
        bl = std::make_unique<SimSerialBootloader>(*chip);
        std::string err;
        ASSERT_TRUE(bl->start(&err)) << err;
    }

    // Wires the chip's reset and boot pins to the port's DTR and RTS; the chip
    // then runs its application until the wiring resets it.
    void wire(const SimWiring& wiring)
    {
        // Needs a started chip, since the wiring drives the boot loader's reset. It also has to
        // come before the connect, because the lines are installed as the default that the port
        // takes up when it is opened.
        auto lines = std::make_shared<SimBootWiring>(*bl, wiring);
        // A strong pointer here would close a ring: the log owns the wiring, the wiring owns its
        // clock, and the clock would own the log, so none of them would be freed.
        std::weak_ptr<EventLog> l = log;  // the log holds the wiring
        lines->setClock([l] {
            const std::shared_ptr<EventLog> events = l.lock();
            return events ? events->stamp() : int64_t(0);
        });
        log->follow(lines);
        SerialPort::setDefaultModemLines(lines);
    }

    // Reads the path of the running boot loader's terminal, so it must be called after
    // startChip(), and again after each later one. The other values are the same for every
    // connect. A case that waits for a reply that does not come replaces "timeout" with a shorter
    // one.
    CommunicationParams connectParams(int bootOption = 0) const
    {
        CommunicationParams p;
        p.protocol = LinkType::UART;
        p.interfaceType = InterfaceKind::Serial;
        p.setValue("portname", QString::fromStdString(bl->slavePath()));
        p.setValue("BaudRate", 115200L);
        p.setValue("DataBits", 8);
        p.setValue("parity", 2);
        p.setValue("nbStopBit", 1.0);
        p.setValue("timeout", static_cast<unsigned long>(kTestTimeoutMs));
        p.setValue("BootOption", bootOption);
        return p;
    }

    // Makes the request and returns its reports once the worker has finished it.
    std::vector<Report> run(const std::function<void(CommunicationService&)>& request)
    {
        return e2e::runRequest(*service, *spy, request);
    }

    // The lambda may hold the local parameters by reference, because runRequest() calls it on this
    // thread before it starts to wait.
    std::vector<Report> connect(int bootOption = 0)
    {
        const CommunicationParams p = connectParams(bootOption);
        return run([&](CommunicationService& s) { s.requestConnect(p); });
    }

    // Connects to the Bittern chip and checks the usual three reports.
    void connectOk()
    {
        // The false at step 15 belongs to a good connect with this chip and does not end it: the
        // steps after it still arrive. With a boot loader that lacks the erase command the same
        // step reports true, as the connect table shows.
        expectReports(connect(), {{1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}}, "connect");
    }

    // The image path travels in its own field while every other setting goes into the parameter
    // map by name. A key left out of values is simply absent from the request, which several cases
    // use on purpose, such as those without an "EraseMode".
    std::vector<Report> download(const QString& file, const QVariantMap& values)
    {
        CommunicationParams p;
        p.filePath = file;
        for (auto it = values.begin(); it != values.end(); ++it)
            p.params.insert(it.key(), it.value());
        return run([&](CommunicationService& s) { s.requestDownload(p); });
    }

    // Raises the service's own erase signal with nothing but the mode. The pages for
    // "NecessaryErase" are not part of the request: they are taken from selectedPages of the
    // connected chip, so the test fills or clears that map beforehand.
    std::vector<Report> erase(const QString& mode)
    {
        CommunicationParams p;
        p.setValue("EraseMode", mode);
        return run([&](CommunicationService& s) { emit s.startErase(p); });
    }

    // The path decides the file format as well as the place: the same flash is checked as raw
    // bytes in up.bin and as Intel HEX in up.hex. The mode decides which pages are read.
    std::vector<Report> upload(const QString& path, const QString& mode)
    {
        CommunicationParams p;
        p.setValue("UploadFilePath", path);
        p.setValue("UploadMode", mode);
        return run([&](CommunicationService& s) { s.requestUpload(p); });
    }

    // Returns the path even when the write failed. gtest's ASSERT cannot be used in a function
    // that returns a value, so the failure is recorded with EXPECT and the caller carries on.
    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(TestTools::writeAll(path, bytes));
        return path;
    }

    // Looks into the simulated memory directly, not through the boot-loader protocol. The check is
    // thus independent of the service's own read-back and adds nothing to the command count.
    QByteArray flash(uint32_t address, size_t n) const { return qbytes(chip->peek(address, n)); }

    // Once the chip has been told to fall silent, nothing more comes: the
    // connected link waits each silence out at a short time-out.
    void waitOutSilencesShortly()
    {
        // The time-out is changed on the transport of the open link, so this works only after a
        // connect. The shared pointer keeps the chip object alive while the chain of pointers is
        // followed.
        const std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        ASSERT_TRUE(m && m->blProtocol && m->blProtocol->transport);
        m->blProtocol->transport->SetTimeOut(kSilenceMs);
    }

    // Every progress-reporting failure leaves the busy flag clear and its failure stage.
    void expectFailedStage(const char* what, const char* stage = "Failed")
    {
        // Read after run() has returned, when the worker is past the request; before that both
        // values could still be those of a running operation.
        EXPECT_EQ(g_OperationRunning.load(), 0) << what;
        EXPECT_EQ(statusText(), QString::fromLatin1(stage)) << what;
    }

    // Holds the test's images, keys, uploads and configuration. It is removed with everything in
    // it at the end, so a test that takes away a folder's write permission has to give it back.
    QTemporaryDir dir;
    std::shared_ptr<EventLog> log;
    std::unique_ptr<SimTarget> chip;
    // Built on a reference to the chip and therefore declared after it: members are destroyed in
    // reverse order, so the boot loader goes first.
    std::unique_ptr<SimSerialBootloader> bl;
    std::unique_ptr<CommunicationService> service;
    // Watches the service and is declared after it, so it also goes before the service if the
    // members are destroyed without TearDown().
    std::unique_ptr<QSignalSpy> spy;
};

} // namespace

// ---------------------------------------------------------------------------
// Connect

TEST_F(EndToEnd, ConnectIdentifiesTheChipAndReportsItsSizes)
{
    startChip();
    const std::vector<Report> r = connect();
    expectReports(r, {{1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}}, "connect");
    // The lines below index r[2], so a short list has to stop the test here instead of reading
    // past the end.
    ASSERT_EQ(r.size(), 3u);
    // The results are in KB while the configuration is in bytes: 64 * 1024 bytes come back as 64,
    // and 20 * 1024 as 20.
    EXPECT_EQ(r[2].result.getValue("FlashSize", 0), 64);
    EXPECT_EQ(r[2].result.getValue("SRAMSize", 0), 20);
    std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->params.partNo, QString("VexaB103C8T6"));
    EXPECT_EQ(m->pageMap->pages.size(), 64);
    EXPECT_EQ(m->linkOpened, 1);

    // Disconnect closes the link once; a second one finds nothing to close.
    expectReports(run([](CommunicationService& s) { s.requestDisconnect(); }), {{2, 2, true, ""}}, "disconnect");
    // The same request now gives false with the same task and step, so the result, not the step,
    // tells whether a link was closed.
    expectReports(run([](CommunicationService& s) { s.requestDisconnect(); }), {{2, 2, false, ""}}, "again");
    // Operations after the disconnect are refused.
    expectReports(download(file("a.bin", image(64, 1)), {}), {{5, 5, false, "Please connect the chip first!"}}, "download");
    // A refused download ends like a failed one: the busy flag is clear and the stage reads
    // "Failed", although no chip was involved.
    expectFailedStage("download after disconnect");
}

TEST_F(EndToEnd, ConnectFailuresEndWithTheirStep)
{
    // One connect that ends early or takes an unusual path. config is a function so that each chip
    // is built when its case runs. prepare runs between the start of the chip and the connect, and
    // is left empty where the configuration alone is enough.
    struct Case {
        const char* what;
        std::function<SimChipConfig()> config;
        std::function<void(SimSerialBootloader&)> prepare;
        std::vector<Expected> expected;
    };
    const std::vector<Case> cases = {
        {"unknown chip ID",
         [] {
             SimChipConfig c = bitternConfig();
             c.id = {0x56, 0x7F, 0x7F, 0x01, 0x00, 0x00, 0x00, 0x00};
             return c;
         },
         {},
         {{1, 15, false, ""}, {1, 4, false, "Please choose the device type manually!"}}},
        {"read-protected chip",
         [] {
             SimChipConfig c = bitternConfig();
             // Byte 0 is the security code and byte 1 its complement, so 0x00 is paired with 0xFF.
             // The chip then identifies itself but refuses to be read, which ends the connect at
             // step 6 after a good step 4.
             c.optionBytes[0] = 0x00;
             c.optionBytes[1] = 0xFF;
             return c;
         },
         {},
         {{1, 15, false, ""}, {1, 4, true, ""}, {1, 6, false, "Device may be read-protected, try removing read protection first."}}},
        {"family chip without its description file (reopened on the family object)",
         [] {
             SimChipConfig c = bitternConfig();
             c.id = kMerlinId;
             c.flashSize = 128 * 1024;
             c.pageSize = 2048;
             return c;
         },
         // A data folder without the family's description file.
         [this](SimSerialBootloader&) { DataPath::setRoot(dir.filePath("no-data")); },
         {{1, 15, false, ""}, {1, 4, true, ""}, {1, 5, false, "Parse OptionBytes XML failed!"}}},
        {"boot loader without erase command",
         [] {
             SimChipConfig c = bitternConfig();
             // This list leaves out the erase command. Step 15 then reports true instead of the
             // usual false, and the connect still goes through to step 11.
             c.commands = {0x00, 0x01, 0x06, 0x11, 0x21, 0x31, 0x63, 0x73, 0x82, 0x92};
             return c;
         },
         {},
         {{1, 15, true, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}}},
        {"no answer", bitternConfig, [](SimSerialBootloader& b) { b.reset(false); },
         {{1, 2, false, "No response from device, please check your device config and connect again"}}},
    };
    // Each round connects to a new chip without a disconnect in between, which also shows that a
    // link left open by a failed case does not hinder the next connect.
    for (const Case& c : cases) {
        startChip(c.config());
        if (c.prepare)
            c.prepare(*bl);
        expectReports(connect(), c.expected, c.what);
        // One case points the data root at a folder that does not exist. Putting it back after
        // every case keeps the later ones from failing for that reason.
        DataPath::setRoot(QStringLiteral(VEXA_TEST_DATA_DIR));
        EXPECT_EQ(g_CurrentMcu.get()->linkOpened, 1) << c.what << ": the link stays open after a failed step";
    }

    // A link that does not open.
    CommunicationParams p = connectParams();
    // Everything but the path is a working set of parameters, so the open itself is what fails.
    // The report is step 1, not step 2, which stands for a port that opened but gave no answer.
    p.setValue("portname", dir.filePath("no-such-port"));
    expectReports(run([&](CommunicationService& s) { s.requestConnect(p); }),
                  {{1, 1, false, "Connect Failed, Please check your interface"}}, "no port");
}

namespace {

// A copy of the shipped data folder to tell lies in.
bool replaceIn(const QString& path, const QByteArray& before, const QByteArray& after)
{
    // Answers false when the text to replace is not in the file. Without that check, a shipped
    // data file that had changed its wording would be used unaltered, and the case would fail
    // later with a misleading message. Every occurrence in the file is replaced, not just the
    // first.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    QByteArray text = f.readAll();
    f.close();
    if (!text.contains(before))
        return false;
    text.replace(before, after);
    // The file is reopened and emptied before the new text is written, because that text may be
    // shorter than the old one. A partial write also counts as failure.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

} // namespace

// Data files that lie about the chip are refused when they are read: the
// connect names the file and what is wrong, and nothing reaches the chip.
TEST_F(EndToEnd, LyingDataFilesAreRefusedAndNothingIsWritten)
{
    // One lie told in one data file. before must match the shipped file exactly, including line
    // breaks and indentation. expected gives the first lines of the reports, while named lists
    // pieces that the cause below the last one has to contain.
    struct Case {
        const char* name;
        const char* file;  // under the data folder
        QByteArray before, after;
        std::vector<Expected> expected;
        QStringList named;  // in the failure's cause
    };
    const QByteArray userFields = "<name>nRST_STOP</name>";
    // Each edit breaks one rule and keeps the others. In the first case region 1 starts at
    // 0x08004000, inside region 0 which ends at 0x08007FFF, while the page numbers 0 to 31 and 32
    // to 63 stay distinct. In the second the addresses are disjoint but page 31 is numbered twice.
    // The field past its register has offset 6 and width 4, so it would take bits 6 to 9 of an
    // 8-bit register.
    const std::vector<Case> cases = {
        {"overlapping layout regions", "VexaMCUFlashXML/VexaB103.xml",
         R"(<Region startIndex="0" endIndex="63" startAddress="0x08000000" endAddress="0x0800FFFF" pageSize="1024" bank="0" type="Flash"/>)",
         R"(<Region startIndex="0" endIndex="31" startAddress="0x08000000" endAddress="0x08007FFF" pageSize="1024" bank="0" type="Flash"/>
      <Region startIndex="32" endIndex="63" startAddress="0x08004000" endAddress="0x0800BFFF" pageSize="1024" bank="0" type="Flash"/>)",
         {{1, 15, false, ""}, {1, 4, true, ""}, {1, 5, false, "Init Flash Architecture failed!"}},
         {"VexaB103.xml", "regions 0 (0x08000000-0x08007fff) and 1 (0x08004000-0x0800bfff) overlap"}},
        {"layout regions sharing a page number", "VexaMCUFlashXML/VexaB103.xml",
         R"(<Region startIndex="0" endIndex="63" startAddress="0x08000000" endAddress="0x0800FFFF" pageSize="1024" bank="0" type="Flash"/>)",
         R"(<Region startIndex="0" endIndex="31" startAddress="0x08000000" endAddress="0x08007FFF" pageSize="1024" bank="0" type="Flash"/>
      <Region startIndex="31" endIndex="62" startAddress="0x08008000" endAddress="0x0800FFFF" pageSize="1024" bank="0" type="Flash"/>)",
         {{1, 15, false, ""}, {1, 4, true, ""}, {1, 5, false, "Init Flash Architecture failed!"}},
         {"VexaB103.xml", "regions 0 (pages 0 to 31) and 1 (pages 31 to 62) number the same pages"}},
        {"layout page index not a number", "VexaMCUFlashXML/VexaB103.xml",
         R"(<Region startIndex="0" endIndex="63" startAddress="0x08000000")",
         R"(<Region startIndex="0" endIndex="abc" startAddress="0x08000000")",
         {{1, 15, false, ""}, {1, 4, true, ""}, {1, 5, false, "Init Flash Architecture failed!"}},
         {"VexaB103.xml", "attribute \"endIndex\" of <Region>", "\"abc\""}},
        {"description length not a number", "OptionBytesXML/VexaBittern.xml", "length=\"16\"", "length=\"16 bytes\"",
         {{1, 15, false, ""}, {1, 4, true, ""}, {1, 5, false, "Parse OptionBytes XML failed!"}},
         {"VexaBittern.xml", "attribute \"length\"", "\"16 bytes\""}},
        {"overlapping fields", "OptionBytesXML/VexaBittern.xml", "<bitOffset>1</bitOffset>\n                <bitWidth>1</bitWidth>",
         "<bitOffset>0</bitOffset>\n                <bitWidth>2</bitWidth>",
         {{1, 15, false, ""}, {1, 4, true, ""}, {1, 5, false, "Parse OptionBytes XML failed!"}},
         {"VexaBittern.xml", "Register USER", "WDG_SW", "nRST_STOP", "overlap"}},
        {"field past its register", "OptionBytesXML/VexaBittern.xml",
         "<bitOffset>6</bitOffset>\n                <bitWidth>1</bitWidth>",
         "<bitOffset>6</bitOffset>\n                <bitWidth>4</bitWidth>",
         {{1, 15, false, ""}, {1, 4, true, ""}, {1, 5, false, "Parse OptionBytes XML failed!"}},
         {"VexaBittern.xml", "Register USER", "SRAM_PARITY_CHECK", "reaches past the register's 8 bits"}},
        {"missing register", "OptionBytesXML/VexaBittern.xml", "<name>SPC</name>", "<name>SPX</name>",
         {{1, 15, false, ""}, {1, 4, true, ""}, {1, 5, false, "Parse OptionBytes XML failed!"}},
         {"VexaBittern.xml", "no register with the read-protection field SPC"}},
        {"unknown series", "VexaMCUDatabase.xml", R"(<Series code="4" name="Bittern")",
         R"(<Series code="14" name="Bittern")",
         {{1, 15, false, ""}, {1, 4, true, ""}, {1, 5, false, "Parse OptionBytes XML failed!"}},
         {"Series code 14", "VexaB103C8T6", "unknown"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case keeps the edits from adding up, and the shipped folder is not
        // written to.
        QTemporaryDir data;
        ASSERT_TRUE(data.isValid());
        ASSERT_TRUE(testdata::copyTree(QStringLiteral(VEXA_TEST_DATA_DIR), data.path()));
        ASSERT_TRUE(replaceIn(data.filePath(QString::fromLatin1(c.file)), c.before, c.after));
        const testdata::DataRoot root(data.path());
        // SetUp() initialised from the shipped folder. The database itself is one of the edited
        // files, so the initialisation is repeated with the altered copy as data root.
        ASSERT_NE(VexaMCU_DLL_Init(), 0);
        startChip();
        // Taken from the simulated chip before the connect, so the comparison at the end covers
        // everything the connect may have done to flash and option bytes.
        const std::vector<uint8_t> flashBefore = chip->flash();
        const std::vector<uint8_t> optionsBefore = chip->optionBytes(kOptionBase);
        const std::vector<Report> r = connect();
        expectReports(r, c.expected, c.name);
        // r.back() on an empty vector is undefined, so the test stops here if no report came.
        ASSERT_FALSE(r.empty());
        EXPECT_FALSE(r.back().ok);
        // expectReports() compares only the first line of a failure. The file name and the reason
        // stand on the lines below it and are looked for here, in the whole message.
        for (const QString& part : c.named)
            EXPECT_TRUE(r.back().message.contains(part)) << part.toStdString() << " in " << describe(r);
        EXPECT_EQ(chip->flash(), flashBefore);
        EXPECT_EQ(chip->optionBytes(kOptionBase), optionsBefore);
    }
}

TEST_F(EndToEnd, PartNumberChosenByHand)
{
    SimChipConfig cfg = bitternConfig();
    // An ID that leads to no part, so the connect stops at step 4. The link remains usable, and
    // both choices of a part number below are made on it without connecting again.
    cfg.id = {0x56, 0x7F, 0x7F, 0x02, 0x00, 0x00, 0x00, 0x00};
    startChip(cfg);
    expectReports(connect(), {{1, 15, false, ""}, {1, 4, false, "Please choose the device type manually!"}}, "connect");

    CommunicationParams bad;
    bad.setValue("MCUPartNo", QString("NoSuchPart"));
    // The wrong name comes first on purpose: the good one that follows shows that a failed choice
    // leaves the link and the service ready for another try.
    expectReports(run([&](CommunicationService& s) { s.requestMCUPartNoChanged(bad); }),
                  {{9, 3, false, "Init MCU Para failed,please check MCU DLL!"}}, "unknown part");
    EXPECT_EQ(g_OperationRunning.load(), 0);

    CommunicationParams good;
    good.setValue("MCUPartNo", QString("VexaB103C8T6"));
    // The reports carry task 9 instead of 1 but end with the same step 11 as a connect, and with
    // the same sizes in the result.
    const std::vector<Report> r = run([&](CommunicationService& s) { s.requestMCUPartNoChanged(good); });
    expectReports(r, {{9, 3, true, ""}, {9, 11, true, "Init Flash Architecture successful"}}, "part chosen");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].result.getValue("FlashSize", 0), 64);
    EXPECT_EQ(g_OperationRunning.load(), 0);
}

TEST_F(EndToEnd, ExtendConfigurationExchange)
{
    // An exchange made before the normal connect. send and sendLength are separate because the
    // request carries both, and they disagree in the case with nothing to send: an empty array
    // with a length of 4.
    struct Case {
        const char* what;
        QByteArray send;
        int sendLength;
        long receiveLength;
        QList<QByteArray> accepted;
        std::vector<Expected> expected;
    };
    // In the first case the chip's 0x79 equals the second accepted reply, so one match in the list
    // is enough and the usual three connect reports follow. In the second the only accepted reply
    // is the two bytes 79 00: the received 79 is just its beginning, which does not count. Arrays
    // with a zero byte are built with an explicit length, as the text would otherwise end at the
    // zero.
    const std::vector<Case> cases = {
        {"reply matches (the chip acknowledges a sync byte)", QByteArray("\x7F", 1), 1, 1, {QByteArray("\x1F", 1), QByteArray("\x79", 1)},
         {{1, 13, true, "Received: 79 "}, {1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}}},
        {"reply matches none", QByteArray("\x7F", 1), 1, 1, {QByteArray("\x79\x00", 2)},
         {{1, 13, true, "Received: 79 "}, {1, 13, false, "Received data doesn't match expected data!"}}},
        {"no reply", QByteArray("\x00", 1), 1, 1, {QByteArray("\x79", 1)}, {{1, 13, false, "Receive timeout or empty data"}}},
        {"nothing to send", QByteArray(), 4, 1, {QByteArray("\x79", 1)}, {{1, 13, false, "Send data is empty!"}}},
        {"reply longer than the buffer", QByteArray("\x7F", 1), 1, 5000, {}, {{1, 13, false, "Failed to execute extend configuration!"}}},
    };
    for (const Case& c : cases) {
        startChip();
        CommunicationParams p = connectParams();
        p.setValue("IfExtendConfig", 1);
        p.setValue("SendData", c.send);
        p.setValue("SendLength", c.sendLength);
        p.setValue("ReceiveLength", c.receiveLength);
        p.setValue("WaitTime", 20UL);
        if (c.send == QByteArray("\x00", 1)) // the chip answers nothing: only a silence is waited out
            p.setValue("timeout", static_cast<unsigned long>(kSilenceMs));
        RecDataList accepted;
        for (const QByteArray& a : c.accepted)
            accepted << RecDataStru(a);
        p.setValue("receiveDataList", accepted);
        // Drops the pauses of earlier cases, so that front() below is the first pause of this
        // connect.
        log->take();
        expectReports(run([&](CommunicationService& s) { s.requestConnect(p); }), c.expected, c.what);
        const std::vector<std::string> events = log->take();
        // front() needs at least one event. An empty log means the wait was left out.
        ASSERT_FALSE(events.empty()) << c.what;
        EXPECT_EQ(events.front(), "pause 20") << c.what << ": the wait follows the exchange whatever its outcome";
        EXPECT_EQ(g_OperationRunning.load(), 0) << c.what;
    }
}

TEST_F(EndToEnd, BootOptionsDriveTheLinesTheChipIsWiredTo)
{
    const SimLine Dtr = SimLine::Dtr, Rts = SimLine::Rts, None = SimLine::None;
    // One value of "BootOption" together with the wiring it is meant for. events is the exact list
    // of what the connect has to do to the lines, in order, after the port has been opened.
    struct Case {
        int option;
        SimWiring wiring;  // reset line, its reset level, boot line, its boot level
        std::vector<std::string> events;  // after the two releases the port's open makes
    };
    // The options form a grid: 1 to 6 reset through DTR and 7 to 12 through RTS; in each half the
    // first three reset with a low level and the next three with a high one; in each three the
    // boot line is unused, low or high. Option 9 is thus reset by RTS low with DTR high: RTS low,
    // DTR high, a pause of 50, RTS high. Only the reset line is put back; the boot line keeps its
    // level.
    const std::vector<Case> cases = {
        {1, {Dtr, false, None, false}, {"DTR low", "pause 50", "DTR high"}},
        {2, {Dtr, false, Rts, false}, {"DTR low", "RTS low", "pause 50", "DTR high"}},
        {3, {Dtr, false, Rts, true}, {"DTR low", "RTS high", "pause 50", "DTR high"}},
        {4, {Dtr, true, None, false}, {"DTR high", "pause 50", "DTR low"}},
        {5, {Dtr, true, Rts, false}, {"DTR high", "RTS low", "pause 50", "DTR low"}},
        {6, {Dtr, true, Rts, true}, {"DTR high", "RTS high", "pause 50", "DTR low"}},
        {7, {Rts, false, None, false}, {"RTS low", "pause 50", "RTS high"}},
        {8, {Rts, false, Dtr, false}, {"RTS low", "DTR low", "pause 50", "RTS high"}},
        {9, {Rts, false, Dtr, true}, {"RTS low", "DTR high", "pause 50", "RTS high"}},
        {10, {Rts, true, None, false}, {"RTS high", "pause 50", "RTS low"}},
        {11, {Rts, true, Dtr, false}, {"RTS high", "DTR low", "pause 50", "RTS low"}},
        {12, {Rts, true, Dtr, true}, {"RTS high", "DTR high", "pause 50", "RTS low"}},
        // 0 and values outside 1 to 12 drive no line; the chip already sits in its boot loader.
        {0, {None, false, None, false}, {}},
        {13, {None, false, None, false}, {}},
        {-1, {None, false, None, false}, {}},
    };
    // Thirteen names for the options 0 to 12, so a name's index is the option's number. Index 9 is
    // checked against the row for option 9 below.
    EXPECT_EQ(COMExecutor::bootOptionNames().size(), 13);
    EXPECT_EQ(COMExecutor::bootOptionNames().at(9), QString("RTS low level reset, DTR high level into BL"));
    for (const Case& c : cases) {
        startChip();
        // After this call the chip no longer listens as a boot loader. A successful connect
        // therefore proves that the option made the right reset, not merely that some lines moved.
        wire(c.wiring);  // the application runs until the right reset
        // Without a reset line no option can bring the chip into its boot loader, so the test does
        // it by hand.
        if (c.wiring.resetLine == None)
            bl->reset(true);
        // Removes what wiring and resetting the chip may have logged, so the list starts with the
        // opening of the port.
        log->take();
        expectReports(connect(c.option), {{1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}},
                      ("boot option " + std::to_string(c.option)).c_str());
        std::vector<std::string> events = log->take();
        // The port's open releases both lines first.
        ASSERT_GE(events.size(), 2u) << c.option;
        EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2),
                  (std::vector<std::string>{"DTR low", "RTS low"}));
        // The two releases are the same for every option. Once checked they are cut off, and the
        // rest must match the table exactly, with nothing extra before or after it.
        events.erase(events.begin(), events.begin() + 2);
        EXPECT_EQ(events, c.events) << "boot option " << c.option;
    }

    // The wrong option for the wiring leaves the chip in its application.
    startChip();
    // Wired for option 6: DTR high resets and RTS high selects the boot loader. Option 5 also
    // resets with DTR high but holds RTS low, so the chip starts its application again and does
    // not answer.
    wire({Dtr, true, Rts, true});
    expectReports(connect(5), {{1, 2, false, "No response from device, please check your device config and connect again"}}, "wrong boot option");
}

// ---------------------------------------------------------------------------
// Download

TEST_F(EndToEnd, DownloadBinaryAndHexInEveryEraseMode)
{
    startChip();
    connectOk();
    // Three pages of zeros, placed over pages 1 to 3. The 3000-byte image from 0x08000400 reaches
    // into exactly these pages (3 * 1024 = 3072), so it can only read back correctly if they were
    // erased first.
    const QByteArray junk(3 * kPage, char(0x00));

    // Binary, erase what the image needs, verify, jump.
    ASSERT_TRUE(chip->poke(kFlash + kPage, bytesOf(junk)));
    const QByteArray bin = image(3000, 2);
    expectReports(download(file("fw.bin", bin), {{"DownloadAddress", QVariant::fromValue(0x08000400UL)},
                                                 {"EraseMode", "NecessaryErase"},
                                                 {"Verify", true}}),
                  {{5, 11, true, "Successfully to download!"}}, "bin necessary erase");
    EXPECT_EQ(flash(0x08000400u, 3000), bin);
    EXPECT_EQ(statusText(), QString("Finish"));
    EXPECT_EQ(g_OperationRunning.load(), 0);

    // Intel HEX with a gap, full erase, verify: junk elsewhere goes, the gap reads erased.
    ASSERT_TRUE(chip->poke(kFlash + 40 * kPage, Bytes(kPage, 0x00)));
    // The first part ends at 0x08002000 + 700 = 0x080022BC and the second starts at 0x08002400,
    // which leaves a gap of 324 bytes inside one page.
    const QByteArray a = image(700, 3), b = image(300, 4);
    // The two parts are joined because the HEX writer takes one buffer and a list of address and
    // length pairs, which cut it up again in order.
    const QByteArray both = a + b;
    const QByteArray hex = hexText(reinterpret_cast<const uchar*>(both.constData()), both.size(),
                                   {{0x08002000u, 700}, {0x08002400u, 300}});
    // The upper-case extension is deliberate: a file called fw.HEX has to be read as Intel HEX
    // just like a lower-case one.
    expectReports(download(file("fw.HEX", hex), {{"DownloadAddress", QVariant::fromValue(0x08002000UL)},
                                                 {"EraseMode", "FullErase"},
                                                 {"Verify", true}}),
                  {{5, 11, true, "Successfully to download!"}}, "hex full erase");
    EXPECT_EQ(flash(0x08002000u, 700), a);
    EXPECT_EQ(flash(0x08002000u + 700, 0x400 - 700), QByteArray(0x400 - 700, char(0xFF)));
    EXPECT_EQ(flash(0x08002400u, 300), b);
    // Page 40 lies far outside the image, so only a full erase can have cleared it.
    EXPECT_TRUE(chip->isErased(kFlash + 40 * kPage, kPage));
    EXPECT_TRUE(chip->isErased(0x08000400u, 3000)) << "the full erase took the earlier image";

    // No erase over erased flash works; over written flash verification catches it.
    const QByteArray c = image(500, 5);
    expectReports(download(file("c.bin", c), {{"DownloadAddress", QVariant::fromValue(0x08008000UL)},
                                              {"EraseMode", "NoErase"},
                                              {"Verify", true}}),
                  {{5, 11, true, "Successfully to download!"}}, "no erase on erased flash");
    EXPECT_EQ(flash(0x08008000u, 500), c);
    // Different bytes for the place where c was just written. With no erase in between, the old
    // contents spoil the new ones and the comparison fails.
    const QByteArray d = image(500, 6);
    expectReports(download(file("d.bin", d), {{"DownloadAddress", QVariant::fromValue(0x08008000UL)},
                                              {"EraseMode", "NoErase"},
                                              {"Verify", true}}),
                  {{5, 5, false, "Verification failed!"}}, "no erase over data");
    // A failed verification has a stage text of its own, unlike the other failures, which end with
    // "Failed".
    EXPECT_EQ(statusText(), QString("Verifying Failed"));
    EXPECT_EQ(g_OperationRunning.load(), 0);

    // An image that leaves the flash is refused before anything is erased.
    ASSERT_TRUE(chip->poke(0x0800F000u, Bytes(16, 0x11)));
    // 8192 bytes from 0x0800F000 would end at 0x08010FFF, while the 64 KB of flash end at
    // 0x0800FFFF. The 16 bytes of 0x11 placed at the start of the range must survive, which shows
    // that the check comes before the erase.
    expectReports(download(file("e.bin", image(8192, 7)), {{"DownloadAddress", QVariant::fromValue(0x0800F000UL)}}),
                  {{5, 5, false, "The file may span regions, Please confirm the Address and File size!"}}, "past the end");
    EXPECT_EQ(flash(0x0800F000u, 16), QByteArray(16, char(0x11)));

    // Jump to the application at the end.
    expectReports(download(file("j.bin", image(256, 8)), {{"DownloadAddress", QVariant::fromValue(0x08004000UL)},
                                                          {"JumpToRun", true}}),
                  {{5, 11, true, "Successfully to download!"}}, "jump");
    EXPECT_TRUE(bl->hasJumped());
    // The jump goes to the address the image was written to, not to the start of the flash.
    EXPECT_EQ(bl->jumpAddress(), 0x08004000u);
}

// A read-back the chip does not answer says nothing about the flash: it is
// reported as a read failure, never as a mismatch.
TEST_F(EndToEnd, LosingTheLineDuringVerifyIsAReadFailureNotAMismatch)
{
    // Two ways to lose the answer in the middle of verifying. Both have to give the same report,
    // so the message does not depend on whether the line went away or the chip stopped talking.
    struct Case {
        const char* what;
        SimFaultAction action;
    };
    const Case cases[] = {
        {"line dropped in the second read-back", SimFaultAction::DropLine},
        {"chip silent from the second read-back", SimFaultAction::Silence},
    };
    for (const Case& c : cases) {
        startChip();
        connectOk();
        // Added after the connect, so reads made while connecting cannot set it off. It strikes at
        // the second read, when one block has already compared equal and the verification is under
        // way.
        SimFault f;
        f.action = c.action;
        f.step = SimStep::AfterCommand;
        f.commandCode = 0x11;  // Read Memory
        f.nth = 2;
        bl->addFault(f);
        const QByteArray bin = image(3000, 21);
        expectReports(download(file("v.bin", bin), {{"DownloadAddress", QVariant::fromValue(0x08000000UL)},
                                                    {"EraseMode", "NecessaryErase"},
                                                    {"Verify", true}}),
                      {{5, 5, false,
                        "Verification could not read the chip back: it refused or did not answer within the time-out!"}},
                      c.what);
        EXPECT_EQ(statusText(), QString("Verifying Failed")) << c.what;
        EXPECT_EQ(g_OperationRunning.load(), 0) << c.what;
        // The fault concerns reading alone. The writes were finished by then, so the image is
        // complete in the chip even though the download is reported as failed.
        EXPECT_EQ(flash(kFlash, 3000), bin) << c.what << ": the image was written whole";
        if (c.action == SimFaultAction::DropLine) {
            EXPECT_TRUE(bl->lineDropped());
        }
        // Closing still reports success on a line that has just been lost, so a user is not left
        // with a link that cannot be given up.
        expectReports(run([](CommunicationService& s) { s.requestDisconnect(); }), {{2, 2, true, ""}}, c.what);
        bl->stop();
    }
}

TEST_F(EndToEnd, EncryptedDownloadWritesTheOpensslCipherText)
{
    // The expected cipher text comes from the external openssl program, not from the project's own
    // code, so a mistake in that code cannot confirm itself. Without the program the test is
    // skipped.
    const QString openssl = TestTools::tool("openssl");
    if (openssl.isEmpty())
        GTEST_SKIP() << "openssl is not installed";
    startChip();
    connectOk();
    const QByteArray key = QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const QByteArray iv = QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9fafb");
    // 1000 bytes are 62 units of 16 and 8 bytes more, so the last unit has to be filled up.
    const QByteArray plain = image(1000, 9);  // not a whole number of units
    // The address goes into the calculation of the expected bytes, so it must be the same one the
    // download is given.
    const uint32_t at = 0x08000800u;
    // The eight bytes of 0xFF bring the image to 1008 bytes, which is 63 units of 16. That is why
    // 1008 bytes, and not 1000, are compared in the flash.
    QByteArray padded = plain + QByteArray(8, char(0xFF));
    QByteArray expected;
    QString error;
    ASSERT_TRUE(TestTools::opensslImage(openssl, dir.path(), padded, at, key, iv, &expected, &error))
        << error.toStdString();

    expectReports(download(file("plain.bin", plain), {{"DownloadAddress", QVariant::fromValue(0x08000800UL)},
                                                      {"Encrypt", true},
                                                      {"KeyPath", file("key.bin", key)},
                                                      {"IvPath", file("iv.bin", iv)},
                                                      {"IfOutEncryptFile", 1},
                                                      {"Verify", true}}),
                  {{5, 11, true, "Successfully to download!"}}, "encrypted download");
    // Compared as hexadecimal text, so that a failure prints something readable.
    EXPECT_EQ(flash(at, 1008).toHex(), expected.toHex());
    // The file requested with "IfOutEncryptFile" must hold the same bytes as the flash, including
    // the filled-up end.
    EXPECT_EQ(TestTools::readAll(dir.filePath("EncryptData.bin")), expected);
}

// ---------------------------------------------------------------------------
// Erase and upload

TEST_F(EndToEnd, EraseInEveryMode)
{
    SimChipConfig cfg = bitternConfig();
    // Splits the 64 pages into two halves: pages 0 to 31 in bank 0 and 32 to 63 in bank 1. The
    // samples 31 and 32 in the table sit on both sides of that border.
    cfg.bank0Pages = 32;
    // A second memory outside the main flash, so the modes that include it can be told from those
    // that leave it alone.
    SimRegion dflash;
    dflash.kind = SimRegionKind::DataFlash;
    dflash.base = 0x08080000u;
    dflash.size = 4096;
    cfg.regions = {dflash};
    // What one mode must clear and what it must leave. The page lists are samples, chosen at the
    // edges of the affected range and just outside it.
    struct Case {
        const char* mode;
        bool ok;
        const char* message;
        std::vector<uint32_t> erasedPages, keptPages;
        bool dataFlashErased;
    };
    // "FullErase" and "AllFlashErase" both clear the main flash, but only the second takes the
    // data flash with it. "NecessaryErase" clears the selected pages 2 and 3 and must spare the
    // neighbours 1 and 4. The last row is a mode that fails on this chip, and page 0 shows that
    // nothing was cleared instead.
    const std::vector<Case> cases = {
        {"FullErase", true, "Successfully perform erase!", {0, 20, 63}, {}, false},
        {"AllFlashErase", true, "Successfully perform erase!", {0, 63}, {}, true},
        {"Bank0Erase", true, "Successfully perform erase!", {0, 31}, {32, 63}, false},
        {"Bank1Erase", true, "Successfully perform erase!", {32, 63}, {0, 31}, false},
        {"DFlashErase", true, "Successfully perform erase!", {}, {0, 63}, true},
        {"NecessaryErase", true, "Successfully perform erase!", {2, 3}, {1, 4}, false},
        {"FullRRAMErase", false, "Failed to perform full RRAM erase!", {}, {0}, false},
    };
    startChip(cfg);
    connectOk();
    for (const Case& c : cases) {
        // Both memories are filled with 0x5A before each mode, so a page that reads erased
        // afterwards was cleared by this mode and not by an earlier one.
        ASSERT_TRUE(chip->poke(kFlash, Bytes(64 * kPage, 0x5A)));
        ASSERT_TRUE(chip->poke(0x08080000u, Bytes(4096, 0x5A)));
        std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        // Set again for each round, with the entries taken from the chip's own page map. The
        // selection is present for every mode, so a bank or full erase also has to ignore it.
        m->selectedPages.clear();
        m->selectedPages.insert(2, m->pageMap->pages.value(2));
        m->selectedPages.insert(3, m->pageMap->pages.value(3));
        expectReports(erase(c.mode), {{6, 11, c.ok, c.message}}, c.mode);
        for (uint32_t page : c.erasedPages)
            EXPECT_TRUE(chip->isErased(kFlash + page * kPage, kPage)) << c.mode << " page " << page;
        for (uint32_t page : c.keptPages)
            EXPECT_FALSE(chip->isErased(kFlash + page * kPage, kPage)) << c.mode << " page " << page;
        // Compares in both directions: the data flash must be erased where the mode includes it
        // and must keep its contents where it does not.
        EXPECT_EQ(chip->isErased(0x08080000u, 4096), c.dataFlashErased) << c.mode << ": data flash";
        EXPECT_EQ(g_OperationRunning.load(), 0) << c.mode;
        if (c.ok) {
            EXPECT_EQ(m->percent.load(), 100) << c.mode << ": the progress ends full";
            EXPECT_EQ(statusText(), QString("Finish"));
        } else {
            expectFailedStage(c.mode);
        }
    }
}

TEST_F(EndToEnd, UploadToBinaryAndHexEqualsTheFlash)
{
    // The contents are placed before the connect and cover the whole flash, so a page read from
    // the wrong address or left out would show in the file.
    startChip();
    const QByteArray content = TestTools::randomBytes(64 * kPage, 10);
    ASSERT_TRUE(chip->poke(kFlash, bytesOf(content)));
    connectOk();

    const QString binPath = dir.filePath("up.bin");
    expectReports(upload(binPath, "FullChipUpload"), {{7, 11, true, "Successfully read Flash pages data!"}}, "bin");
    // EXPECT_TRUE on the comparison, instead of EXPECT_EQ, keeps a failure from printing 64 KB of
    // data twice.
    EXPECT_TRUE(TestTools::readAll(binPath) == content);

    const QString hexPath = dir.filePath("up.hex");
    expectReports(upload(hexPath, "FlashUpload"), {{7, 11, true, "Successfully read Flash pages data!"}}, "hex");
    HexImage img;
    // The exported file is parsed again and not compared as text, so the test does not depend on
    // how the records are cut. The return value 0 means it was read without error.
    ASSERT_EQ(readHexFile(TestTools::readAll(hexPath), &img), 0);
    EXPECT_EQ(img.startAddress, kFlash);
    EXPECT_TRUE(QByteArray(reinterpret_cast<const char*>(img.data), img.length) == content);

    std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
    // Only page 5 stays selected. Its 1024 bytes start at offset 5 * 1024 = 5120 of the contents,
    // and the file must hold just these.
    m->selectedPages.clear();
    m->selectedPages.insert(5, m->pageMap->pages.value(5));
    const QString pagePath = dir.filePath("page5.bin");
    expectReports(upload(pagePath, "SelectedPagesUpload"), {{7, 11, true, "Successfully read Flash pages data!"}}, "selected");
    EXPECT_TRUE(TestTools::readAll(pagePath) == content.mid(5 * kPage, kPage));

    // An unknown mode reads nothing and leaves no file behind.
    const QString nothing = dir.filePath("nothing.bin");
    expectReports(upload(nothing, "NoSuchMode"), {{7, 11, false, "Failed to read data!"}}, "unknown mode");
    EXPECT_FALSE(QFile::exists(nothing));
    // An empty path is refused with step 7, while the unknown mode above gets as far as step 11.
    expectReports(upload(QString(), "FullChipUpload"), {{7, 7, false, "Upload file path is empty!"}}, "no path");
}

// ---------------------------------------------------------------------------
// Option bytes, protection, OTP

TEST_F(EndToEnd, ReadEditAndApplyOptionBytes)
{
    startChip();
    connectOk();
    struct Who {
        const char* dialog;
        int open;
    };
    // Only the exact name "MRW" asks for its dialog to be opened. The lower-case form is in the
    // list to show that the comparison minds the case.
    for (const Who& w : {Who{"MRW", 1}, Who{"OPB", 0}, Who{"mrw", 0}}) {
        CommunicationParams p;
        p.setValue("DialogName", QString(w.dialog));
        const std::vector<Report> r = run([&](CommunicationService& s) { s.requestGetOptionBytes(p); });
        expectReports(r, {{3, 11, true, "Successfully get OptionBytes!"}}, w.dialog);
        ASSERT_EQ(r.size(), 1u);
        // The default of -1 lets a missing "OpenDialog" entry be told from one that holds 0.
        EXPECT_EQ(r[0].result.getValue("OpenDialog", -1), w.open) << w.dialog;
    }

    // The editor changes the chip's own image in place and sends a pointer to it.
    std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
    // A raw pointer into the connected chip's object. It stays valid through the request because m
    // holds that object until the end of the test.
    OPBMap* image = m->optionBytes.get();
    ASSERT_TRUE(image->contains(kOptionBase));
    (*image)[kOptionBase].data[2] = 0xFE;
    (*image)[kOptionBase].data[3] = 0x01;
    // The request carries the pointer, not a copy, so what is applied is the image as edited in
    // place just above. Byte 3 was set to 0x01, the complement of the 0xFE in byte 2.
    CommunicationParams apply;
    apply.setValue("optionBytesMap", image);
    apply.setValue("ApplyRange", 7);  // any other range writes option bytes
    log->take();
    expectReports(run([&](CommunicationService& s) { emit s.startApplyOptionBytes(apply); }),
                  {{10, 11, true, "Option Bytes set succeed!"}}, "apply");
    EXPECT_EQ(chip->optionBytes(kOptionBase).at(2), 0xFE);
    const std::vector<std::string> events = log->take();
    EXPECT_NE(std::find(events.begin(), events.end(), "pause 1000"), events.end()) << "the chip settles first";

    CommunicationParams empty;
    // No image is attached at all. The request must end with a report of its own instead of
    // following a pointer that is not there.
    empty.setValue("ApplyRange", 2);
    expectReports(run([&](CommunicationService& s) { emit s.startApplyOptionBytes(empty); }),
                  {{10, 11, false, "Efuse map is empty!"}}, "no image");

    // No OTP area on this chip: nothing to read, and that is fine.
    expectReports(run([](CommunicationService& s) { s.requestGetOTP(); }), {{4, 11, true, ""}}, "otp");
    // Only two series take an AES key and IV.
    expectReports(run([&](CommunicationService& s) { s.requestApplyAESIV(apply); }),
                  {{11, 11, false, "AESIV data set Failed"}}, "aes iv");
}

// A chip that acknowledges option-byte writes and keeps its old bytes: the
// apply reads the block back and fails, naming the first byte not kept.
TEST_F(EndToEnd, OptionBytesNotKeptByTheChipFailWithTheAddress)
{
    // offset and value change one byte of the image that was just read, and ignored decides
    // whether the chip takes the write. cause is null where the apply succeeds.
    struct Case {
        const char* name;
        bool ignored;           // the chip drops the write
        int offset;             // byte changed in the image
        uint8_t value;
        bool ok;
        const char* cause;      // on the line under the failure
    };
    // Offset 2 from 0x1FFFF800 gives the 0x1FFFF802 in the message. The third row drops its write
    // as well, yet succeeds: byte 3 is a complement, so the value sent for it is not compared.
    const Case cases[] = {
        {"kept", false, 2, 0xFE, true, nullptr},
        {"dropped", true, 2, 0xFE, false, "0x1FFFF802: 0xFE was written, 0xFF read back"},
        {"dropped, complement only", true, 3, 0x55, true, nullptr},  // the chip forms complements itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startChip();
        connectOk();
        expectReports(run([](CommunicationService& s) { s.requestGetOptionBytes(CommunicationParams()); }),
                      {{3, 11, true, "Successfully get OptionBytes!"}}, "read");
        // Switched on after the option bytes were read, so the image starts from the chip's true
        // contents.
        chip->setOptionWritesIgnored(c.ignored);
        std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        OPBMap* image = m->optionBytes.get();
        (*image)[kOptionBase].data[c.offset] = c.value;
        CommunicationParams apply;
        apply.setValue("optionBytesMap", image);
        apply.setValue("ApplyRange", 1);
        const std::vector<Report> r = run([&](CommunicationService& s) { emit s.startApplyOptionBytes(apply); });
        ASSERT_EQ(r.size(), 1u) << describe(r);
        EXPECT_EQ(r[0].task, 10);
        EXPECT_EQ(r[0].ok, c.ok) << r[0].message.toStdString();
        if (c.ok) {
            EXPECT_EQ(r[0].message, QStringLiteral("Option Bytes set succeed!"));
        } else {
            // The message has the fixed text on its first line and the cause below. They are
            // checked separately, and cause is used only in this branch, because it is null in the
            // other.
            EXPECT_EQ(r[0].message.section('\n', 0, 0), QStringLiteral("Option Bytes set failed!"));
            EXPECT_TRUE(r[0].message.contains(QString::fromLatin1(c.cause))) << r[0].message.toStdString();
        }
        chip->setOptionWritesIgnored(false);
    }
}

// An apply whose option bytes read-protect the chip: the chip then refuses
// the read-back, and that refusal is what the image asked for. On the Bittern
// (no family class) and on the Garnet family, as the editor sends it
// (IfDisconnect 0): one report each, and the chip is protected afterwards.
TEST_F(EndToEnd, ApplyThatReadProtectsSucceedsAndSaysTheChipIsNowProtected)
{
    // One apply together with what the chip does right after the write. protectsItself and
    // silentAfter are carried out by the sleep hook further down, not by the request.
    struct Case {
        const char* name;
        const char* partNo;     // simulated from the database; null: the Bittern
        uint8_t spc;            // security code written
        bool protectsItself;    // the chip turns protected whatever was written
        bool silentAfter;       // the chip answers nothing after the write
        bool ok;
        const char* message;
        bool protectedAfter;
    };
    // The outcome and its explanation are two lines of one message. This test compares both in
    // full, while expectReports() would drop the second line of a failure.
    const QString asked = QString::fromUtf8(Msg::OptionBytesSetOk) + '\n' + QString::fromUtf8(Msg::NowReadProtected);
    const QString unasked = QString::fromUtf8(Msg::OptionBytesSetFailed) + '\n' + QString::fromUtf8(Msg::ProtectedUnasked);
    const QString gone = QString::fromUtf8(Msg::OptionBytesSetFailed) +
                         "\nThe chip did not answer after the write; what it kept is unknown.";
    // The table keeps plain char pointers, so the converted texts need names and must live as long
    // as the table. The pointer into a temporary would dangle at once.
    const QByteArray askedText = asked.toUtf8(), unaskedText = unasked.toUtf8(), goneText = gone.toUtf8();
    // The two "as asked" rows write 0x00, and being refused afterwards counts as success. The
    // third writes 0xA5 and the chip turns protected all the same, which is a failure. In the last
    // the chip is protected too, but it gives no answer, so the report may not claim to know that.
    const Case cases[] = {
        {"B103 protected as asked", nullptr, 0x00, false, false, true, askedText.constData(), true},
        {"G431 protected as asked", "VexaG431CBT6", 0x00, false, false, true, askedText.constData(), true},
        {"B103 protected unasked", nullptr, 0xA5, true, false, false, unaskedText.constData(), true},
        {"B103 gone after the write", nullptr, 0x00, false, true, false, goneText.constData(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimChipConfig cfg = bitternConfig();
        if (c.partNo) {
            std::string error;
            ASSERT_TRUE(simConfigForPart(c.partNo, &cfg, &error)) << error;
        }
        startChip(cfg);
        const std::vector<Report> connected = connect();
        ASSERT_FALSE(connected.empty());
        // Only the last report is checked, so the loop does not fix the list of connect steps for
        // the part taken from the database.
        ASSERT_TRUE(connected.back().ok) << describe(connected);
        expectReports(run([](CommunicationService& s) { s.requestGetOptionBytes(CommunicationParams()); }),
                      {{3, 11, true, "Successfully get OptionBytes!"}}, "read");
        std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        // Taken from the connected chip instead of kOptionBase, as the part from the database may
        // keep its option bytes elsewhere.
        const uint32_t base = m->optionByteBase;
        ASSERT_TRUE(m->optionBytes->contains(base));
        (*m->optionBytes)[base].data[0] = c.spc;
        (*m->optionBytes)[base].data[1] = uint8_t(~c.spc);
        // What the chip does between the write and the pause before the read-back.
        SimTarget* target = chip.get();
        SimSerialBootloader* loader = bl.get();
        // Replaces the logging hook from SetUp(), so no pauses are recorded from here on. The
        // pause of 1000 between the write and the read-back is the one moment when the chip can be
        // changed from outside; any other pause is ignored.
        Sleep::setHook([&c, target, loader](int ms) {
            if (ms != 1000)
                return;
            // Changes the simulated chip behind the service's back: code 0x00 with its complement
            // 0xFF, whatever the apply has just written.
            if (c.protectsItself) {
                std::vector<uint8_t> bytes = target->optionBytes(0x1FFFF800u);
                bytes[0] = 0x00;
                bytes[1] = 0xFF;
                target->setOptionBytes(0x1FFFF800u, bytes);
            }
            if (c.silentAfter)
                loader->fallSilentFromCommand(1);
        });
        // The shorter time-out is set before the apply, because the silence starts in the middle
        // of it, when the test thread is waiting in run().
        if (c.silentAfter)
            waitOutSilencesShortly();
        CommunicationParams apply;
        apply.setValue("optionBytesMap", m->optionBytes.get());
        apply.setValue("ApplyRange", 1);
        // The link is kept, so the chip object can be examined afterwards for its protected state
        // and its page rights.
        apply.setValue("IfDisconnect", 0);
        const std::vector<Report> r = run([&](CommunicationService& s) { emit s.startApplyOptionBytes(apply); });
        // The hook refers to this round's chip, boot loader and table row, so it has to go before
        // the next round replaces them.
        Sleep::setHook({});
        ASSERT_EQ(r.size(), 1u) << describe(r);
        EXPECT_EQ(r[0].task, 10);
        EXPECT_EQ(r[0].step, 11);
        EXPECT_EQ(r[0].ok, c.ok);
        EXPECT_EQ(r[0].message.toStdString(), std::string(c.message));
        // This check is normally made by expectReports(), which is not used here because both
        // lines of a message must match.
        EXPECT_TRUE(isKnownReport(r[0].task, r[0].step, r[0].ok, r[0].message));
        EXPECT_EQ(chip->isReadProtected(), c.protectedAfter);
        // After a silence the service cannot know the chip's state, so its own view is only
        // checked where the chip answered.
        if (!c.silentAfter) {
            EXPECT_EQ(m->readProtected, 1) << "the page refuses transfers from now on";
            for (const FlashPage& page : m->pageMap->pages)
                EXPECT_EQ(page.readable, 0);
        }
        bl->clearFaults();
    }
}

// Which bytes must read back as written: the registers that can be read and
// written; complements, read-only and write-only registers and undescribed
// bytes are the chip's own. Blocks outside the apply range are not compared.
TEST(OptionBytesReadBack, OnlyBytesTheChipMustKeepAreCompared)
{
    // Needs neither a chip nor the service: the comparison is a static function that gets two
    // maps, the register description and the range. Since there is no fixture, the test sets and
    // resets the data root itself.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir().mkpath(dir.filePath("OptionBytesXML"));
    QFile f(dir.filePath("OptionBytesXML/VexaAuklet.xml"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Two blocks are declared, but only the one at 1FFFF800 has registers described. Its offsets 0
    // to 4 each stand for one rule: kept, complement, factory value, write-only, and a register of
    // two bytes. Offsets 6 and 7 are left undescribed on purpose.
    f.write(R"(<M><B baseAddress="1FFFF800" length="8" RegType="OptionBytes"/><B baseAddress="1FFFF900" length="4" RegType="Efuse"/></M>
<OPBytes baseAddress="1FFFF800" length="8" RegType="OptionBytes">
 <R><name>USER</name><addressOffset>0</addressOffset><size>8</size><access>read-write</access><complement>FFFF</complement></R>
 <R><name>USER_N</name><addressOffset>1</addressOffset><size>8</size><access>read-only</access><complement>USER</complement></R>
 <R><name>ID</name><addressOffset>2</addressOffset><size>8</size><access>read-only</access><complement>FFFF</complement></R>
 <R><name>KEY</name><addressOffset>3</addressOffset><size>8</size><access>write-only</access><complement>FFFF</complement></R>
 <R><name>DATA</name><addressOffset>4</addressOffset><size>10</size><access>read-write</access><complement>FFFF</complement></R>
</OPBytes>)");
    f.close();
    DataPath::setRoot(dir.path());
    McuParams params;
    // Series 0 makes the description file written above the one that is loaded.
    params.series = 0;
    RegisterInfo regs(params);
    ASSERT_EQ(regs.loadXml(), 1) << regs.lastError().toStdString();
    // The description is already held in regs, so the root can go back before the folder is
    // removed.
    DataPath::setRoot(QString());

    // Builds a block whose unused rest is 0xFF, so two blocks made from the same bytes are equal
    // over their whole array. The list must not be longer than that array.
    const auto block = [](uint32_t base, std::initializer_list<uint8_t> bytes) {
        OPBytesRawBlock b;
        b.address = base;
        b.length = uint32_t(bytes.size());
        std::memset(b.data, 0xFF, sizeof b.data);
        std::copy(bytes.begin(), bytes.end(), b.data);
        return b;
    };
    OPBMap written;
    written.insert(0x1FFFF800u, block(0x1FFFF800u, {0x11, 0xEE, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
    written.insert(0x1FFFF900u, block(0x1FFFF900u, {1, 2, 3, 4}));
    // One changed byte in an otherwise identical read-back. Address 0 stands for no change at all.
    struct Case {
        const char* name;
        uint32_t address;
        uint8_t readBack;
        int range;
        const char* difference;  // nullptr: none
    };
    // Range 1 covers the block at 0x1FFFF800 and range 2 the one at 0x1FFFF900, while 0 compares
    // both. The DATA register starts at offset 4 and is 16 bits wide, so the byte at offset 5 must
    // be kept as well. The block without registers is compared byte by byte when it is in range.
    const Case cases[] = {
        {"same", 0, 0, 1, nullptr},
        {"register changed", 0x1FFFF800u, 0x10, 1, "0x1FFFF800: 0x11 was written, 0x10 read back"},
        {"second byte of a 16-bit register", 0x1FFFF805u, 0x50, 1, "0x1FFFF805: 0x55 was written, 0x50 read back"},
        {"complement formed by the chip", 0x1FFFF801u, 0x00, 1, nullptr},
        {"factory byte", 0x1FFFF802u, 0x99, 1, nullptr},
        {"write-only slot", 0x1FFFF803u, 0x00, 1, nullptr},
        {"undescribed byte", 0x1FFFF807u, 0x00, 1, nullptr},
        {"block outside the range", 0x1FFFF900u, 0x00, 1, nullptr},
        {"block without registers, in range", 0x1FFFF902u, 0x00, 2, "0x1FFFF902: 0x03 was written, 0x00 read back"},
        {"any range compares every block", 0x1FFFF900u, 0x00, 0, "0x1FFFF900"},
    };
    for (const Case& c : cases) {
        OPBMap back = written;
        // Splits the address into block and index: 0x1FFFF805 gives the key 0x1FFFF800 and the
        // index 5. This works because both blocks start at a multiple of 0x100.
        if (c.address)
            back[c.address & ~0xFFu].data[c.address & 0xFFu] = c.readBack;
        const QString got = CommunicationExecutor::firstUnkeptByte(written, back, &regs, c.range);
        if (c.difference)
            EXPECT_TRUE(got.contains(QString::fromLatin1(c.difference))) << c.name << ": " << got.toStdString();
        else
            EXPECT_TRUE(got.isEmpty()) << c.name << ": " << got.toStdString();
    }
    // A block that is absent from the read-back counts as a failure, not as nothing to compare.
    OPBMap missing = written;
    missing.remove(0x1FFFF800u);
    EXPECT_TRUE(CommunicationExecutor::firstUnkeptByte(written, missing, &regs, 1).contains("could not be read back"));
}

TEST_F(EndToEnd, ReadoutProtectThenRemoveProtection)
{
    startChip();
    // Fills four pages so that the mass erase at the end has something to remove.
    ASSERT_TRUE(chip->poke(kFlash, Bytes(4 * kPage, 0x33)));
    connectOk();
    expectReports(run([](CommunicationService& s) {
                      CommunicationParams p;
                      s.requestGetOptionBytes(p);
                  }),
                  {{3, 11, true, "Successfully get OptionBytes!"}}, "read option bytes");

    // Protect by writing SPC through the option-byte editor's request.
    std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
    OPBMap* image = m->optionBytes.get();
    (*image)[kOptionBase].data[0] = 0x00;
    (*image)[kOptionBase].data[1] = 0xFF;
    CommunicationParams apply;
    apply.setValue("optionBytesMap", image);
    apply.setValue("ApplyRange", 1);
    // Here the link is given up after the write. The success message is compared whole and has
    // just one line, unlike the apply with "IfDisconnect" 0, which also tells that the chip is now
    // protected.
    apply.setValue("IfDisconnect", 1);
    expectReports(run([&](CommunicationService& s) { emit s.startApplyOptionBytes(apply); }),
                  {{10, 11, true, "Option Bytes set succeed!"}}, "protect");
    EXPECT_TRUE(chip->isReadProtected());

    // Made straight after an apply that ended the connection, with no connect in between: the
    // request has to reach the chip by itself.
    const std::vector<Report> r = run([](CommunicationService& s) { s.requestRemoveProtection(); });
    expectReports(r, {{8, 10, true, "Read protection removed successfully"}, {8, 11, true, ""}}, "unprotect");
    ASSERT_EQ(r.size(), 2u);
    // The second report carries the sizes again, as a connect does.
    EXPECT_EQ(r[1].result.getValue("FlashSize", 0), 64);
    EXPECT_FALSE(chip->isReadProtected());
    EXPECT_TRUE(chip->isErased(kFlash, 4 * kPage)) << "removing read protection mass-erases";
    EXPECT_EQ(g_OperationRunning.load(), 0);
    // The current chip is fetched anew, because m was taken before the protection was removed.
    EXPECT_EQ(g_CurrentMcu.get()->readProtected, 0);
}

TEST_F(EndToEnd, OtpWritesStopBeforeTheLocksWhenDataFails)
{
    SimChipConfig cfg = bitternConfig();
    // A region of 512 bytes, 0x1FFF7000 to 0x1FFF71FF. The data goes to its start and the locks to
    // 0x1FFF7100, so the two can be checked apart.
    SimRegion otp;
    otp.kind = SimRegionKind::Otp;
    otp.base = 0x1FFF7000u;
    otp.size = 512;
    cfg.regions = {otp};
    startChip(cfg);
    connectOk();

    OtpDataMap data, locks;
    data.insert(0x1FFF7000UL, QByteArray("\x01\x02\x03\x04", 4));
    data.insert(0x1FFF7010UL, QByteArray("\x05\x06\x07\x08", 4));
    locks.insert(0x1FFF7100UL, QByteArray("\x00\x00\x00\x00", 4));
    CommunicationParams p;
    p.setValue("otpDataMap", data);
    p.setValue("otpLockMap", locks);
    // One request gives two reports with the same task and step, first for the data and then for
    // the locks.
    expectReports(run([&](CommunicationService& s) { s.requestApplyOTP(p); }),
                  {{12, 11, true, "Write OTP Data succeed!"}, {12, 11, true, "Write OTP Lock succeed!"}}, "otp");
    EXPECT_EQ(flash(0x1FFF7010u, 4), QByteArray("\x05\x06\x07\x08", 4));
    EXPECT_EQ(flash(0x1FFF7100u, 4), QByteArray(4, '\0'));

    // The second data entry is refused: no lock is written after it.
    ASSERT_TRUE(chip->poke(0x1FFF7100u, Bytes(4, 0xFF)));
    // The first data entry is accepted and the second refused after its bytes were sent. The locks
    // were set back to 0xFF just before, so any lock written after the failure would be seen.
    SimFault f;
    f.action = SimFaultAction::Nack;
    f.step = SimStep::AfterData;
    f.commandCode = 0x31;
    f.nth = 2;
    bl->addFault(f);
    expectReports(run([&](CommunicationService& s) { s.requestApplyOTP(p); }),
                  {{12, 11, false, "Write OTP Data failed!"}}, "otp data refused");
    EXPECT_EQ(flash(0x1FFF7100u, 4), QByteArray(4, char(0xFF))) << "locks untouched";
    bl->clearFaults();

    // A file into OTP, verified.
    CommunicationParams d;
    d.setValue("filePath", file("otp.bin", QByteArray("\x10\x20\x30\x40\x50\x60", 6)));
    d.setValue("downloadAddress", 0x1FFF7040);
    d.setValue("optimizeFileLength", 1000L);  // never more than the file holds
    d.setValue("isVerify", true);
    expectReports(run([&](CommunicationService& s) { s.requestDownloadOTP(d); }),
                  {{13, 11, true, "Write OTP Data Succeed!"}}, "otp download");
    // Six bytes are written although 1000 were asked for: the length is cut to the size of the
    // file.
    EXPECT_EQ(flash(0x1FFF7040u, 6), QByteArray("\x10\x20\x30\x40\x50\x60", 6));
    d.setValue("filePath", dir.filePath("missing.bin"));
    expectReports(run([&](CommunicationService& s) { s.requestDownloadOTP(d); }),
                  {{13, 11, false, "File open failed!"}}, "otp no file");
    // A 20 MB file: said to be too large, not "File open failed!"; nothing written.
    const QString big = dir.filePath("big.bin");
    {
        QFile f(big);
        // Resizing gives the file its length without writing 20 MB of data.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.resize(20LL * 1024 * 1024));
    }
    d.setValue("filePath", big);
    d.setValue("downloadAddress", 0x1FFF7080);
    d.setValue("optimizeFileLength", 20L * 1024 * 1024);
    const std::vector<Report> r = run([&](CommunicationService& s) { s.requestDownloadOTP(d); });
    expectReports(r, {{13, 11, false, "Write OTP Data Failed!"}}, "otp too large");
    ASSERT_EQ(r.size(), 1u);
    // The reason stands below the fixed first line, so it is searched for in the whole message.
    EXPECT_TRUE(r[0].message.contains("too large")) << r[0].message.toStdString();
    EXPECT_EQ(flash(0x1FFF7080u, 16), QByteArray(16, char(0xFF)));
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(EndToEnd, FailuresEndCleanlyAndLoseNothing)
{
    // A complete failure scenario. prepare upsets the chip after a good connect, and request may
    // create its own files, as it is handed the fixture when it runs. flashUntouched says whether
    // the failure must come before anything on the chip changes.
    struct Case {
        const char* what;
        std::function<void(EndToEnd&)> prepare;
        std::function<std::vector<Report>(EndToEnd&)> request;
        std::vector<Expected> expected;
        bool flashUntouched;  // the pattern at 0x08000000 survives
    };
    const QByteArray key(16, '\x11'), shortKey(15, '\x11'), iv(12, '\x22');
    // Gives back a request to be run later. The inner lambda copies name, bytes and extra, because
    // the arguments are gone by the time the table is worked through. Every download made this way
    // goes to 0x08000000 and verifies, so it aims at the pattern each case puts there.
    const auto dl = [](const QString& name, const QByteArray& bytes, const QVariantMap& extra) {
        return [=](EndToEnd& t) {
            QVariantMap values = extra;
            values.insert("DownloadAddress", QVariant::fromValue(0x08000000UL));
            values.insert("Verify", true);
            return t.download(t.file(name, bytes), values);
        };
    };
    // The temporary array lives until the end of this full expression, so the pointer is valid
    // while the text is built.
    QByteArray badHex = hexText(reinterpret_cast<const uchar*>(QByteArray(32, 'x').constData()), 32,
                                {{0x08000000u, 32}});
    badHex[20] = badHex[20] == '0' ? '1' : '0';  // breaks a checksum
    const std::vector<Case> cases = {
        {"refused write mid-image",
         [](EndToEnd& t) {
             // The first two writes succeed and the third is refused, so part of the image is
             // already in the flash. This is the one case in which the pattern is not expected to
             // survive.
             SimFault f;
             f.action = SimFaultAction::Nack;
             f.step = SimStep::AfterData;
             f.commandCode = 0x31;
             f.nth = 3;
             t.bl->addFault(f);
         },
         dl("w.bin", image(2000, 11), {}), {{5, 5, false, "Failed to write data to the chip!"}}, false},
        {"silent chip",
         [](EndToEnd& t) {
             // The chip stops answering at its next command, so the download fails in the erase,
             // its first work on the chip.
             t.bl->fallSilentFromCommand(1);
             t.waitOutSilencesShortly();
         },
         dl("s.bin", image(2000, 12), {}),
         {{5, 5, false, "Failed to perform necessary erase!"}}, true},
        {"bad HEX file", {}, dl("bad.hex", badHex, {}), {{5, 5, false, "Parse hex failed!"}}, true},
        {"short key file", {},
         [&](EndToEnd& t) {
             // The key files are written inside the request, since they need the fixture's folder.
             // A key of 15 bytes instead of 16 is refused at step 11, while most of the download
             // failures here end at step 5.
             return dl("k.bin", image(100, 13),
                       {{"Encrypt", true}, {"KeyPath", t.file("short.key", shortKey)}, {"IvPath", t.file("iv", iv)}})(t);
         },
         {{5, 11, false, "Key size error!"}}, true},
        {"encrypt without an IV file", {},
         [&](EndToEnd& t) {
             return dl("k2.bin", image(100, 14), {{"Encrypt", true}, {"KeyPath", t.file("good.key", key)}})(t);
         },
         {{5, 11, false, "Iv size error!"}}, true},
        {"EnableAES without Encrypt", {}, dl("a.bin", image(100, 15), {{"EnableAES", 1}}),
         {{5, 5, false, "EnableAES requires Encrypt!"}}, true},
        {"empty image", {}, dl("ff.bin", QByteArray(64, char(0xFF)), {}), {{5, 5, false, "File is empty!"}}, true},
        {"missing image", {},
         [](EndToEnd& t) { return t.download(t.dir.filePath("missing.bin"), {}); },
         {{5, 5, false, "Failed to open the file!"}}, true},
        {"unwritable upload path", {},
         [](EndToEnd& t) { return t.upload(t.dir.filePath("no/such/dir/up.bin"), "FullChipUpload"); },
         {{7, 11, false, "Failed to write the upload file!"}}, true},
        {"upload from a silent chip keeps the old file",
         [](EndToEnd& t) {
             // An earlier upload exists under the same name. It may only be replaced once all
             // pages have been read, and its contents are checked after the loop.
             TestTools::writeAll(t.dir.filePath("old.bin"), "old contents");
             t.bl->fallSilentFromCommand(1);
             t.waitOutSilencesShortly();
         },
         [](EndToEnd& t) { return t.upload(t.dir.filePath("old.bin"), "FullChipUpload"); },
         {{7, 11, false, "Failed to read all pages data!"}}, true},
    };
    // Each case gets a new chip with the same pattern and a new connect, so a fault or a silence
    // does not reach the next one.
    for (const Case& c : cases) {
        startChip();
        const Bytes pattern(2 * kPage, 0x3C);
        ASSERT_TRUE(chip->poke(kFlash, pattern));
        connectOk();
        if (c.prepare)
            c.prepare(*this);
        expectReports(c.request(*this), c.expected, c.what);
        expectFailedStage(c.what);
        if (c.flashUntouched) {
            EXPECT_EQ(chip->peek(kFlash, pattern.size()), pattern) << c.what << ": nothing on the chip changed";
        }
    }
    EXPECT_EQ(TestTools::readAll(dir.filePath("old.bin")), QByteArray("old contents"));
}

TEST_F(EndToEnd, AesKeyForAChipThatCannotTakeItIsRefusedBeforeAnyChange)
{
    startChip();
    const Bytes pattern(2 * kPage, 0x3C);
    ASSERT_TRUE(chip->poke(kFlash, pattern));
    connectOk();
    // The user names a series-24 part by hand: the family object takes over the
    // reopened link, though this chip has no option bytes where that part
    // keeps them, so no AES key block was read.
    CommunicationParams part;
    part.setValue("MCUPartNo", QString("VexaQ743ZIT6"));
    expectReports(run([&](CommunicationService& s) { s.requestMCUPartNoChanged(part); }),
                  {{9, 3, true, ""}, {9, 7, false, "Get Option Bytes failed"}}, "series 24 part");
    EXPECT_EQ(statusText(), QString("Failed"));
    // The part number is taken over even though its option bytes could not be read, and the link
    // stays open. That is the state in which the download below must still be refused in time.
    EXPECT_EQ(g_CurrentMcu.get()->params.series, 24);
    EXPECT_EQ(g_CurrentMcu.get()->linkOpened, 1);

    // A full erase is asked for so that a late refusal would show: the pattern would be gone.
    expectReports(download(file("fw.bin", image(256, 20)), {{"DownloadAddress", QVariant::fromValue(0x08000000UL)},
                                                            {"EraseMode", "FullErase"},
                                                            {"Encrypt", true},
                                                            {"EnableAES", 1},
                                                            {"KeyPath", file("k", QByteArray(16, '\x01'))},
                                                            {"IvPath", file("iv", QByteArray(12, '\x02'))}}),
                  {{5, 5, false, "Failed to set the AES key parameters!"}}, "aes on series 24");
    expectFailedStage("aes on series 24");
    EXPECT_EQ(chip->peek(kFlash, pattern.size()), pattern) << "nothing was erased";
}

TEST_F(EndToEnd, RemoveProtectionFailuresEndWithTheirStep)
{
    // Removing protection has two stages that can fail on their own: the command itself, and
    // starting the chip again afterwards. The expected reports show how far each case gets.
    struct Case {
        const char* what;
        SimFault fault;
        std::vector<Expected> expected;
    };
    // The chip answers the command with a refusal, so there is a single report, a failed step 10.
    SimFault refuse;
    refuse.action = SimFaultAction::Nack;
    refuse.step = SimStep::AfterCommand;
    refuse.commandCode = 0x92;
    // Stays quiet when the service sends its sync byte again after the chip was unprotected. The
    // removal has then already been reported as done, and step 2 fails after it.
    SimFault silentSync;
    silentSync.action = SimFaultAction::Silence;
    silentSync.step = SimStep::AfterCommand;
    silentSync.commandCode = 0x7F;
    const std::vector<Case> cases = {
        {"the chip refuses the unprotect command", refuse,
         {{8, 10, false, "Failed to remove read protection!"}}},
        {"the chip does not answer afterwards", silentSync,
         {{8, 10, true, "Read protection removed successfully"}, {8, 2, false, "Device Init failed!"}}},
    };
    for (const Case& c : cases) {
        SimChipConfig cfg = bitternConfig();
        cfg.optionBytes[0] = 0x00;  // read-protected
        cfg.optionBytes[1] = 0xFF;
        startChip(cfg);
        expectReports(connect(), {{1, 15, false, ""}, {1, 4, true, ""}, {1, 6, false,
                                  "Device may be read-protected, try removing read protection first."}},
                      c.what);
        // Added after the connect, which sends a sync byte too and would otherwise be the one to
        // meet the silence.
        bl->addFault(c.fault);
        expectReports(run([](CommunicationService& s) { s.requestRemoveProtection(); }), c.expected, c.what);
        expectFailedStage(c.what);
        EXPECT_EQ(g_CurrentMcu.get()->errorFlag.load(), 1) << c.what;
    }

    // Nothing selected: a page erase erases nothing, succeeds and ends full.
    startChip();
    connectOk();
    // With an empty selection there is no page to count, and the progress must still reach 100.
    g_CurrentMcu.get()->selectedPages.clear();
    expectReports(erase("NecessaryErase"), {{6, 11, true, "Successfully perform erase!"}}, "nothing selected");
    EXPECT_EQ(g_CurrentMcu.get()->percent.load(), 100);
}

// ---------------------------------------------------------------------------
// Upload targets

namespace {

// What a path is, without following a link. All fields are false for a path that does not exist.
// Apart from exists, at most one is true, as they come from the single type in the mode.
struct FileKind {
    bool exists = false;
    bool regular = false;
    bool link = false;
    bool fifo = false;
    bool charDevice = false;
    bool folder = false;
};

// Uses lstat and not stat, so a symbolic link is seen as a link. With stat, an upload that
// replaced the link by a regular file would go unnoticed.
FileKind kindOf(const QString& path)
{
    FileKind k;
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &st) != 0)
        return k;
    k.exists = true;
    k.link = S_ISLNK(st.st_mode);
    k.regular = S_ISREG(st.st_mode);
    k.fifo = S_ISFIFO(st.st_mode);
    k.charDevice = S_ISCHR(st.st_mode);
    k.folder = S_ISDIR(st.st_mode);
    return k;
}

// Gives an empty array for a file that is missing or cannot be opened. Every comparison here is
// with non-empty contents, so such a file cannot pass by accident.
QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Every kind of target: what the upload reports, what is left on disk, and
// that a target that cannot be written is refused before a page is read.
TEST_F(EndToEnd, UploadTargetsAsOneTable)
{
    // One chip and one connection serve the whole table. An upload changes nothing on the chip,
    // and a refused one must leave the link fit for the next.
    startChip();
    ASSERT_TRUE(chip->poke(kFlash, bytesOf(image(64 * 1024, 7))));
    connectOk();
    const QByteArray whole = flash(kFlash, 64 * 1024);
    // Shared by the FIFO case's prepare, which opens it, and its check, which reads and closes it.
    // -1 means that none is open.
    int fifoReader = -1;

    // prepare creates the target and names it, and check looks at what is left of it. cause is
    // null for the targets that succeed. asUser is false unless a row says otherwise, and is
    // needed where permissions decide the outcome, because root is not held back by them.
    struct Case {
        const char* name;
        std::function<QString(EndToEnd&)> prepare;  // gives the path to upload to
        bool ok;
        const char* cause;                          // on the line under the failure
        std::function<void(EndToEnd&, const QString&)> check;
        bool asUser = false;                        // run without root, so folder rights hold
    };
    // A folder that takes no new file, holding a file that was there before
    // (more bytes than the upload, so a write over it must cut it).
    const auto lockedFolderWith = [](EndToEnd& t, const QString& name, QFileDevice::Permissions fileRights) {
        // The order matters: the file is created while the folder still takes one, and the right
        // to write is removed last. The temporary folder above is opened for reading and entering
        // too, or another user could not even reach the file. With 100 KB in it and an upload of
        // 64 KB, a write in place that did not shorten the file would leave old bytes at the end.
        const QString folder = t.dir.filePath(name);
        EXPECT_TRUE(QDir().mkpath(folder));
        const QString p = folder + "/up.bin";
        EXPECT_TRUE(TestTools::writeAll(p, QByteArray(100 * 1024, 'o')));
        const auto reachable = QFileDevice::ReadOther | QFileDevice::ExeOther;
        EXPECT_TRUE(QFile::setPermissions(p, fileRights));
        EXPECT_TRUE(QFile::setPermissions(t.dir.path(), QFile::permissions(t.dir.path()) | reachable));
        EXPECT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner | reachable));
        return p;
    };
    // Gives the owner the right to write again, without which the temporary folder could not be
    // emptied and removed.
    const auto unlock = [](const QString& p) {
        QFile::setPermissions(QFileInfo(p).absolutePath(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    };
    const auto everyone = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                          QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther;
    const auto readOnly = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    const std::vector<Case> cases = {
        {"new file", [](EndToEnd& t) { return t.dir.filePath("new.bin"); }, true, nullptr,
         [&](EndToEnd&, const QString& p) { EXPECT_EQ(contents(p), whole); }},
        {"regular file", [](EndToEnd& t) { return t.file("old.bin", "old"); }, true, nullptr,
         [&](EndToEnd&, const QString& p) {
             EXPECT_TRUE(kindOf(p).regular);
             EXPECT_EQ(contents(p), whole);
         }},
        {"symbolic link", [](EndToEnd& t) {
             const QString target = t.file("target.bin", "old");
             const QString link = t.dir.filePath("link.bin");
             EXPECT_TRUE(QFile::link(target, link));
             return link;
         }, true, nullptr,
         [&](EndToEnd& t, const QString& p) {
             EXPECT_TRUE(kindOf(p).link) << "the link stays a link";
             EXPECT_EQ(QFile::symLinkTarget(p), t.dir.filePath("target.bin"));
             EXPECT_EQ(contents(t.dir.filePath("target.bin")), whole);
         }},
        {"FIFO with a reader", [&](EndToEnd& t) {
             const QString p = t.dir.filePath("pipe-read");
             EXPECT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0);
             // Opened without blocking, because opening a FIFO for reading would otherwise wait
             // for a writer that only comes with the upload. Nobody reads while the upload runs,
             // so the pipe must hold all 64 KB by itself; that is why it is enlarged.
             fifoReader = ::open(QFile::encodeName(p).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             EXPECT_GE(fifoReader, 0);
             ::fcntl(fifoReader, F_SETPIPE_SZ, 1 << 20);  // the whole upload fits
             return p;
         }, true, nullptr,
         [&](EndToEnd&, const QString& p) {
             EXPECT_TRUE(kindOf(p).fifo) << "the FIFO was replaced";
             // Twice the size of the upload, so extra bytes would show in the count and not stay
             // unseen in the pipe.
             QByteArray got(2 * 64 * 1024, '\0');
             const ssize_t n = ::read(fifoReader, got.data(), size_t(got.size()));
             EXPECT_EQ(n, 64 * 1024);
             // A failed read gives -1, which is turned into 0 here so that the comparison below
             // fails in an orderly way.
             got.truncate(int(qMax<ssize_t>(n, 0)));
             EXPECT_EQ(got, whole);
             ::close(fifoReader);
             // Marks the descriptor as closed, so the close after the loop does not act on a
             // number that may belong to another file by then.
             fifoReader = -1;
         }},
        {"FIFO without a reader", [](EndToEnd& t) {
             const QString p = t.dir.filePath("pipe-idle");
             EXPECT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0);
             return p;
         }, false, "no program reads from this pipe",
         [](EndToEnd&, const QString& p) { EXPECT_TRUE(kindOf(p).fifo) << "the FIFO was replaced"; }},
        {"character device", [](EndToEnd&) { return QStringLiteral("/dev/null"); }, true, nullptr,
         [](EndToEnd&, const QString& p) { EXPECT_TRUE(kindOf(p).charDevice) << "the device node was replaced"; }},
        {"folder", [](EndToEnd& t) {
             const QString p = t.dir.filePath("folder");
             EXPECT_TRUE(QDir().mkpath(p));
             return p;
         }, false, "it is a folder",
         [](EndToEnd&, const QString& p) {
             EXPECT_TRUE(kindOf(p).folder);
             // No temporary file may be left inside the folder either. The check in the loop looks
             // only at the level above.
             EXPECT_TRUE(QDir(p).isEmpty());
         }},
        {"missing folder", [](EndToEnd& t) { return t.dir.filePath("no/such/dir/up.bin"); }, false, "does not exist",
         [](EndToEnd& t, const QString&) { EXPECT_FALSE(QFileInfo::exists(t.dir.filePath("no"))); }},
        {"folder below a file", [](EndToEnd& t) { return t.file("plain.txt", "x") + "/up.bin"; }, false,
         "is not a folder",
         [](EndToEnd& t, const QString&) { EXPECT_EQ(contents(t.dir.filePath("plain.txt")), QByteArray("x")); }},
        {"file with another hard link", [](EndToEnd& t) {
             // Two names for one file. Writing a new file and renaming it over this name would
             // separate them, so the upload has to write into the existing file.
             const QString p = t.file("linked.bin", QByteArray(100 * 1024, 'o'));
             EXPECT_EQ(::link(QFile::encodeName(p).constData(),
                              QFile::encodeName(t.dir.filePath("other-name.bin")).constData()), 0);
             return p;
         }, true, nullptr,
         [&](EndToEnd& t, const QString& p) {
             // Both names still name one file, and it holds the upload.
             struct stat a {}, b {};
             ASSERT_EQ(::stat(QFile::encodeName(p).constData(), &a), 0);
             ASSERT_EQ(::stat(QFile::encodeName(t.dir.filePath("other-name.bin")).constData(), &b), 0);
             // The same inode and a link count of 2 show that no new file took the place of the
             // old one.
             EXPECT_EQ(a.st_ino, b.st_ino) << "the link to the other name was broken";
             EXPECT_EQ(a.st_nlink, nlink_t(2));
             EXPECT_EQ(contents(p), whole);
         }},
        {"writable file in a folder that takes no file",
         [&](EndToEnd& t) { return lockedFolderWith(t, "locked-rw", everyone); }, true, nullptr,
         [&](EndToEnd&, const QString& p) {
             EXPECT_EQ(contents(p), whole);
             // The folder is listed here because the loop compares only the entries of the
             // temporary folder itself.
             EXPECT_EQ(QDir(QFileInfo(p).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                       QStringList{"up.bin"});
             unlock(p);
         }, true},
        {"read-only file in a folder that takes no file",
         [&](EndToEnd& t) { return lockedFolderWith(t, "locked-ro", readOnly); }, false, "cannot take a file: permission denied",
         [&](EndToEnd&, const QString& p) {
             // All 100 KB are still there: the refusal came before the file was opened for writing
             // or shortened.
             EXPECT_EQ(contents(p), QByteArray(100 * 1024, 'o'));
             unlock(p);
         }, true},
        {"read-only file in a folder that takes files",
         [&](EndToEnd& t) {
             const QString folder = t.dir.filePath("open-ro");
             EXPECT_TRUE(QDir().mkpath(folder));
             const QString p = folder + "/up.bin";
             EXPECT_TRUE(TestTools::writeAll(p, QByteArray(100 * 1024, 'o')));
             // The user's own file, where the test may give it away.
             if (::chown(QFile::encodeName(p).constData(), 65534, 65534) != 0) {
             }
             EXPECT_TRUE(QFile::setPermissions(p, readOnly));
             EXPECT_TRUE(QFile::setPermissions(t.dir.path(), QFile::permissions(t.dir.path()) |
                                                                 QFileDevice::ReadOther | QFileDevice::ExeOther));
             // Any user may create and remove files here, so replacing the file by renaming would
             // be possible. The upload must respect the file's own read-only permission all the
             // same.
             EXPECT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
             return p;
         },
         false, "permission denied",
         [&](EndToEnd&, const QString& p) {
             EXPECT_EQ(contents(p), QByteArray(100 * 1024, 'o'));
             EXPECT_EQ(QDir(QFileInfo(p).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                       QStringList{"up.bin"});
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Done before the listing, so the files a case creates for itself are not taken for
        // leftovers of the upload.
        const QString path = c.prepare(*this);
        const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                              QDir::NoDotAndDotDot);
        const uint64_t commandsBefore = bl->commandCount();
        std::vector<Report> r;
        {
            // Root rights are given up only for the cases that ask for it and only during the
            // upload. The inner block ends before the checks, which need the full rights again to
            // look into and unlock the folders.
            std::unique_ptr<WithoutRoot> user;
            if (c.asUser)
                user = std::make_unique<WithoutRoot>();
            r = upload(path, "FullChipUpload");
        }
        // Nothing is left beside the target: no temporary file, no stray copy.
        QStringList added = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                       QDir::NoDotAndDotDot);
        // What was there before and the target itself are taken out of the list. Any name that
        // remains was left behind by the upload.
        for (const QString& name : before)
            added.removeAll(name);
        added.removeAll(QFileInfo(path).fileName());
        EXPECT_TRUE(added.isEmpty()) << added.join(QLatin1Char(' ')).toStdString();
        ASSERT_EQ(r.size(), 1u) << describe(r);
        EXPECT_EQ(r[0].task, 7);
        EXPECT_EQ(r[0].step, 11);
        EXPECT_EQ(r[0].ok, c.ok) << r[0].message.toStdString();
        EXPECT_TRUE(isKnownReport(r[0].task, r[0].step, r[0].ok, r[0].message)) << describe(r);
        if (c.ok) {
            EXPECT_EQ(r[0].message, QStringLiteral("Successfully read Flash pages data!"));
        } else {
            EXPECT_EQ(r[0].message.section('\n', 0, 0), QStringLiteral("Failed to write the upload file!"));
            // Everything after the first line is searched for the full path, so the user learns
            // which target was refused.
            EXPECT_TRUE(r[0].message.section('\n', 1).contains(path)) << r[0].message.toStdString();
            EXPECT_TRUE(r[0].message.contains(QString::fromLatin1(c.cause))) << r[0].message.toStdString();
            // The counter covers every command the boot loader has received. If it has not moved,
            // the target was judged before the chip was asked for anything.
            EXPECT_EQ(bl->commandCount(), commandsBefore) << "pages were read for a target that cannot be written";
            expectFailedStage(c.name);
            EXPECT_EQ(g_CurrentMcu.get()->errorFlag.load(), 1);
        }
        // Comes last because some checks unlock the folder or close the FIFO, which must not
        // happen before the result has been looked at.
        c.check(*this, path);
    }
    // Closes the reader only if the check did not already do so and set it to -1.
    if (fifoReader >= 0)
        ::close(fifoReader);
}

TEST_F(EndToEnd, UploadIntoAReadOnlyFolderFailsBeforeReading)
{
    startChip();
    connectOk();
    const QString folder = dir.filePath("ro");
    // The folder is created and its parent opened to other users before its own right to write is
    // removed. There is no file in it, so the upload would have to create one.
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto reachable = QFileDevice::ReadOther | QFileDevice::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | reachable));
    ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner | reachable));
    const uint64_t commandsBefore = bl->commandCount();
    std::vector<Report> r;
    {
        // Lives only for the upload. Root could write into the folder in spite of its permissions,
        // and the test would then find no failure.
        WithoutRoot user;
        r = upload(folder + "/up.bin", "FullChipUpload");
    }
    // Restored before the first ASSERT, so the folder can be removed even when the test stops
    // there.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].ok);
    EXPECT_EQ(r[0].message.section('\n', 0, 0), QStringLiteral("Failed to write the upload file!"));
    // No command was sent, so the user does not wait for a full read before hearing that the file
    // cannot be stored.
    EXPECT_EQ(bl->commandCount(), commandsBefore);
    EXPECT_TRUE(QDir(folder).isEmpty());
}
