// The USB adapter executor end to end: requests through CommunicationService,
// ISPBridgeExecutor on its worker thread, the chip model, each boot-loader
// protocol over its adapter link, the real adapter library, and a simulated
// adapter whose channels carry simulated chips.
#include "EndToEndReports.h"
#include "TestTools.h"
#include "adapter/AdapterBackend.h"
#include "adapter/VexaUSBAdapter.h"
#include "chip/VexaMCU.h"
#include "link/QzUSBAdapter2CAN_Interface.h"
#include "link/QzUSBAdapter2UART_Interface.h"
#include "operations/AppPaths.h"
#include "operations/CommunicationService.h"
#include "operations/ISPBridgeExecutor.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "platform/DataPath.h"
#include "platform/Sleep.h"
#include "platform/chipdb/VexaMCU_DLL.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "protocol/ProtocolGlobals.h"
#include "protocol/SPI_BLProtocol.h"
#include "tests/common/SimAdapterBus.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"
#include "tools/simchip/adapter_sim/SimAdapterSlaves.h"
#include "tools/simchip/adapter_sim/SimBusSlaves.h"

#if __has_include("protocol/IIC_BLProtocol.h")
// The I2C row of the channel table is compiled only where the I2C protocol header can be found.
// Without it the table ends with LIN, and the other tests are unaffected.
#define VEXA_TEST_ADAPTER_I2C 1
#endif

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using e2e::Report;
using e2e::describe;

using Bytes = std::vector<uint8_t>;
// The same serial is given to the simulated bus in SetUp and to the connection records in
// record(), so both sides have to use this constant. A name the bus does not know ends the connect
// at the link-open step, as the NOSUCH row shows.
constexpr const char* kSerial = "ISPB0001";
constexpr uint32_t kFlash = 0x08000000u;
// Eight bytes, which the full-ID channels need for a successful identification. A loader that
// hands over only four of them leaves the part undecided.
const Bytes kBitternId{0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68};  // VexaB103C8T6

// The sizes here are in bytes, while the connect report gives kilobytes: 64 * 1024 has to come
// back as 64 and 20 * 1024 as 20. Change the expected values of the channel test together with
// these.
SimChipConfig bittern()
{
    SimChipConfig cfg;
    cfg.id = kBitternId;
    cfg.flashSize = 64 * 1024;
    cfg.pageSize = 1024;
    cfg.sramSize = 20 * 1024;
    return cfg;
}

// One complete setup of bus, adapter, chip and service. The table tests call TearDown and SetUp
// themselves before a row, so that a row starts without the link, chip contents or global state of
// the one before. Both methods must therefore stay repeatable within one fixture object.
class AdapterEndToEnd : public ::testing::Test {
public:  // the rows of the tables reach in
    // The adapter, the data root and the chip database are in place before the service is created,
    // and the spy comes last because it needs the service's address. A failed ASSERT leaves SetUp
    // at once with the later pointers still empty; GoogleTest runs TearDown even then.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The hook is process-wide, as are the data root and the path overrides. TearDown puts
        // them back so that they do not reach the next test.
        Sleep::setHook([](int) {});
        adapter = m_bus.install(kSerial);
        ASSERT_NE(adapter, nullptr);
        DataPath::setRoot(QStringLiteral(VEXA_TEST_DATA_DIR));
        ASSERT_NE(VexaMCU_DLL_Init(), 0);
        // This global outlives the service. It is cleared at both ends so that a test stopped in
        // mid-operation does not leave its mark on the next one.
        g_OperationRunning = 0;
        AppPaths::setOverrides(dir.path(), dir.filePath("cfg"));
        chip = std::make_unique<SimTarget>(bittern());
        service = std::make_unique<CommunicationService>();
        spy = std::make_unique<QSignalSpy>(service.get(), &CommunicationService::emitOperationCompleteToUI);
    }

    // Works on a partly built or already emptied fixture: resetting an empty pointer does nothing
    // and serial is tested before use. This matters because GoogleTest calls it once more after
    // the table loops, and after the test that has destroyed the service by itself.
    void TearDown() override
    {
        spy.reset();
        service.reset();  // closes the link before the bus goes
        m_bus.uninstall();
        if (serial)
            serial->stop();
        uart.reset();
        serial.reset();
        // The serial loader was built on *chip, so the chip is released only after the loader has
        // been stopped and destroyed.
        chip.reset();
        AppPaths::setOverrides(QString(), QString());
        DataPath::setRoot(QString());
        Sleep::setHook({});
        g_OperationRunning = 0;
    }

    // Passes one request to the service and returns the reports that the spy's signal delivered
    // for it. The tests check exact counts, such as one report for a disconnect, so reports of an
    // earlier request must not appear in a later result.
    std::vector<Report> run(const std::function<void(CommunicationService&)>& request)
    {
        return e2e::runRequest(*service, *spy, request, 60000);
    }

    CommunicationParams record(int protocol) const { return e2e::adapterRecord(protocol, kSerial); }

    // The chip's serial boot loader on a pseudo-terminal, wired to the adapter's UART.
    void wireUart()
    {
        // The path of the pseudo-terminal is read only after start() has succeeded, and the
        // passthrough opens that path. The ASSERTs here leave only this helper, not the test that
        // called it, so the caller has to check for a fatal failure itself.
        serial = std::make_unique<SimSerialBootloader>(*chip);
        std::string err;
        ASSERT_TRUE(serial->start(&err)) << err;
        uart = std::make_shared<SimUartPassthrough>(serial->slavePath());
        ASSERT_TRUE(uart->isOpen());
        adapter->attach(VEXAUSBADAPTER_MODULE_UART, 0, uart);
    }

    // Gives null when the service's executor is of another type, which is why the tests assert on
    // it before the first use. The service itself must exist.
    ISPBridgeExecutor* executor() const { return dynamic_cast<ISPBridgeExecutor*>(service->executor()); }
    // The adapter library's global lock exists only while it is initialised.
    static bool libraryInitialised() { return FindHandle(nullptr, 0) != nullptr; }

    QTemporaryDir dir;
    SimAdapterBus m_bus;
    SimAdapterBackend& bus = m_bus.bus;
    std::shared_ptr<SimAdapterDevice> adapter;
    std::unique_ptr<SimTarget> chip;
    std::unique_ptr<SimSerialBootloader> serial;
    std::shared_ptr<SimUartPassthrough> uart;
    std::unique_ptr<CommunicationService> service;
    // Members are destroyed in reverse order, so the spy goes before the service, and the service
    // before the chip and the bus. Keep that order when adding a member.
    std::unique_ptr<QSignalSpy> spy;

private:
};

} // namespace

// Each channel: connect, download with verify, read back, disconnect; CAN and
// LIN leave the boot loader at its default rate.
TEST_F(AdapterEndToEnd, ConnectDownloadVerifyDisconnectOnEveryChannel)
{
    // One channel with its expectations. wire attaches the simulated chip and completes the
    // connection record before the connect. An empty afterDisconnect means there is nothing more
    // to check, and rows that leave out byPartNumber get false.
    struct Row {
        const char* what;
        int protocol;
        std::function<void(AdapterEndToEnd&, CommunicationParams&)> wire;
        int downloadSize;
        std::function<void(AdapterEndToEnd&)> afterDisconnect;
        // The LIN and the simulated I2C loaders give 4 ID bytes, too few for
        // the database: the user's part number is taken instead, as the page does.
        bool byPartNumber = false;
    };
    // Declared outside the table because the lambdas capture them by reference: wire stores the
    // slave here, and afterDisconnect later asks the same slave for its rate. They must live as
    // long as the rows.
    std::shared_ptr<SimCanSlave> can;
    std::shared_ptr<SimLinSlave> lin;
    const std::vector<Row> rows = {
        {"UART", LinkType::UART,
         [](AdapterEndToEnd& t, CommunicationParams& p) {
             t.wireUart();
             p.setValue("BaudRate", 115200L);
             p.setValue("DataBits", static_cast<unsigned char>(1));
             p.setValue("parity", static_cast<unsigned char>(2));
             p.setValue("nbStopBit", static_cast<unsigned char>(0));
             p.setValue("voltage", static_cast<unsigned short>(3));
             // A second per synchronisation try, so a loaded machine's late answer counts.
             p.setValue("timeout", 100000);
         },
         240, {}},
        {"SPI", LinkType::SPI,
         [](AdapterEndToEnd& t, CommunicationParams& p) {
             t.adapter->attach(VEXAUSBADAPTER_MODULE_SPI, 0, std::make_shared<SimSpiSlave>(*t.chip));
             // Not a whole number of seconds on purpose of the later check: 2500 / 1000 gives 2,
             // so the protocol must report 2000. A value passed through unchanged would show as
             // 2500.
             p.setValue("TimeOut", 2500);
         },
         240, {}},
        {"CAN at 500000", LinkType::CAN,
         [&can](AdapterEndToEnd& t, CommunicationParams& p) {
             can = std::make_shared<SimCanSlave>(*t.chip);
             t.adapter->attach(VEXAUSBADAPTER_MODULE_CANFD, 0, can);
             // Differs from the 125000 expected after the disconnect, so a slave left at the
             // working rate fails the row. The LIN row does the same with 38400 and 19200.
             p.setValue("BaudRate", 500000L);
             p.setValue("ResetSpeed", 1);
         },
         240, [&can](AdapterEndToEnd&) { EXPECT_EQ(can->rate(), 125000); }},
        {"LIN at 38400", LinkType::LIN,
         [&lin](AdapterEndToEnd& t, CommunicationParams& p) {
             lin = std::make_shared<SimLinSlave>(*t.chip);
             t.adapter->attach(VEXAUSBADAPTER_MODULE_LIN, 0, lin);
             p.setValue("BaudRate", 38400L);
             p.setValue("ResetSpeed", 1);
         },
         240, [&lin](AdapterEndToEnd&) { EXPECT_EQ(lin->rate(), 19200); }, true},
#ifdef VEXA_TEST_ADAPTER_I2C
        {"I2C", LinkType::I2C,
         [](AdapterEndToEnd& t, CommunicationParams& p) {
             t.adapter->attach(VEXAUSBADAPTER_MODULE_IIC, 0, std::make_shared<SimIicSlave>(*t.chip));
             p.setValue("voltage", static_cast<unsigned short>(3));
             p.setValue("clock", 100000L);
             p.setValue("slaveAddress", 0x38);
         },
         16, {}, true},
#endif
    };
    const QByteArray image = [] {
        QByteArray b = TestTools::randomBytes(3000, 21);
        // The last byte is fixed to something other than 0xFF, the usual value of erased flash, so
        // an image that loses its final byte cannot compare equal. The length leaves a remainder
        // for both download sizes: 3000 = 12 * 240 + 120 and 187 * 16 + 8.
        b[b.size() - 1] = 0x5A;
        return b;
    }();
    // The directory belongs to the fixture object and is not touched by TearDown, so the file
    // written once here serves all rows.
    const QString file = dir.filePath("image.bin");
    ASSERT_TRUE(TestTools::writeAll(file, image));

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        CommunicationParams p = record(row.protocol);
        row.wire(*this, p);
        // A failed ASSERT inside wireUart() returns only from that helper. Without this check the
        // row would go on to connect to a channel that was never wired.
        if (HasFatalFailure())
            return;

        std::vector<Report> r = run([&](CommunicationService& s) { s.requestConnect(p); });
        // With too short an ID the connect ends after the failed identification, two reports in
        // all, but the link stays open. The part number request then completes the connection, and
        // its reports replace those of the connect in r.
        if (row.byPartNumber) {
            ASSERT_EQ(r.size(), 2u) << describe(r);
            EXPECT_EQ(r[1].step, Step::Identify);
            EXPECT_FALSE(r[1].ok);
            CommunicationParams part;
            part.setValue("MCUPartNo", QStringLiteral("VexaB103C8T6"));
            r = run([&](CommunicationService& s) { s.requestMCUPartNoChanged(part); });
            ASSERT_FALSE(r.empty());
            EXPECT_EQ(r.back().task, Task::PartNoChanged);
        } else {
            ASSERT_EQ(r.size(), 3u) << describe(r);
            EXPECT_EQ(r[0].step, Step::CommandList) << describe(r);
            EXPECT_EQ(r[1].step, Step::Identify);
            EXPECT_TRUE(r[1].ok);
        }
        // From here both ways are checked alike: r.back() is the final report either of the
        // connect or of the part number request.
        EXPECT_EQ(r.back().step, Step::Final);
        ASSERT_TRUE(r.back().ok) << describe(r);
        EXPECT_EQ(r.back().message, QString::fromUtf8(Msg::InitFlashOk));
        EXPECT_EQ(r.back().result.getValue("FlashSize", 0), 64);
        EXPECT_EQ(r.back().result.getValue("SRAMSize", 0), 20);
        ASSERT_NE(executor(), nullptr);
        // Two independent views of the same fact: the executor's own record of holding the
        // library, and the library's global lock. Both must change together, here and after the
        // disconnect.
        EXPECT_TRUE(executor()->adapterLibraryHeld());
        EXPECT_TRUE(libraryInitialised());
        {
            // The braces limit this shared pointer to the checks, so the test does not keep the
            // chip model alive during the download and the disconnect.
            std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
            ASSERT_TRUE(m && m->blProtocol);
            EXPECT_EQ(m->params.partNo, QString("VexaB103C8T6"));
            EXPECT_EQ(m->blProtocol->downloadSize, row.downloadSize);
            // The cast succeeds only for the SPI protocol; the other rows skip the time-out check.
            if (auto* spi = dynamic_cast<SPI_BLProtocol*>(m->blProtocol.get())) {
                EXPECT_EQ(spi->ackTimeOutMs(), 2000) << "whole seconds of 2500 ms";
            }
        }

        CommunicationParams dl;
        dl.filePath = file;
        dl.setValue("DownloadAddress", static_cast<unsigned long>(kFlash));
        dl.setValue("EraseMode", QStringLiteral("NecessaryErase"));
        dl.setValue("Verify", 1);
        dl.setValue("JumpToRun", 0);
        r = run([&](CommunicationService& s) { s.requestDownload(dl); });
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back().task, Task::Download);
        EXPECT_EQ(r.back().step, Step::Final);
        EXPECT_TRUE(r.back().ok) << describe(r);
        // Read straight from the chip model, not through the link, so an error that writing and
        // verifying have in common would still show.
        const Bytes flash = chip->peek(kFlash, size_t(image.size()));
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(flash.data()), int(flash.size())), image);

        r = run([](CommunicationService& s) { s.requestDisconnect(); });
        ASSERT_EQ(r.size(), 1u) << describe(r);
        EXPECT_EQ(r[0].task, Task::Disconnect);
        EXPECT_EQ(r[0].step, Step::Sync);
        EXPECT_TRUE(r[0].ok);
        EXPECT_FALSE(executor()->adapterLibraryHeld());
        EXPECT_FALSE(libraryInitialised());
        if (row.afterDisconnect)
            row.afterDisconnect(*this);

        // Once disconnected, a second disconnect is refused with one report.
        r = run([](CommunicationService& s) { s.requestDisconnect(); });
        ASSERT_EQ(r.size(), 1u) << describe(r);
        EXPECT_FALSE(r[0].ok);
    }
}

// CAN already at the default rate: no speed command on disconnect; the
// voltage of the request reaches the CAN link.
TEST_F(AdapterEndToEnd, CanAtDefaultRateClosesWithoutASpeedCommand)
{
    auto can = std::make_shared<SimCanSlave>(*chip);
    adapter->attach(VEXAUSBADAPTER_MODULE_CANFD, 0, can);
    CommunicationParams p = record(LinkType::CAN);
    p.setValue("BaudRate", 125000L);
    p.setValue("voltage", static_cast<unsigned short>(4));
    std::vector<Report> r = run([&](CommunicationService& s) { s.requestConnect(p); });
    ASSERT_FALSE(r.empty());
    ASSERT_TRUE(r.back().ok) << describe(r);
    {
        std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        // Without a chip model or protocol the expression gives null, and the ASSERT below reports
        // it instead of the test crashing on the pointer.
        auto* link = m && m->blProtocol ? dynamic_cast<QzUSBAdapter2CAN_Interface*>(m->blProtocol->transport)
                                        : nullptr;
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->voltageCode(), 4);
    }
    // Marks where the connect's traffic ends, so the loop looks only at what the disconnect sent.
    // The rate alone would prove nothing: a command setting 125000 again would leave it at 125000.
    const size_t before = can->heard().size();
    r = run([](CommunicationService& s) { s.requestDisconnect(); });
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].ok);
    for (size_t i = before; i < can->heard().size(); ++i)
        EXPECT_NE(can->heard()[i].first, 0x03u) << "no speed command";
    EXPECT_EQ(can->rate(), 125000);
}

// Every failed connect releases the adapter library; so does the executor's
// end while a connection is held.
TEST_F(AdapterEndToEnd, FailedConnectsReleaseTheAdapterLibrary)
{
    // setup alters a record that starts out as a valid SPI one, so each row states just what makes
    // it fail. step and message describe the single report expected.
    struct Row {
        const char* what;
        std::function<void(AdapterEndToEnd&, CommunicationParams&)> setup;
        int step;
        const char* message;
    };
    const std::vector<Row> rows = {
        {"no chip behind the SPI channel",
         [](AdapterEndToEnd&, CommunicationParams& p) { p.protocol = LinkType::SPI; }, Step::LinkOpen, Msg::ConnectFailed},
        {"silent CAN chip",
         [](AdapterEndToEnd& t, CommunicationParams& p) {
             auto can = std::make_shared<SimCanSlave>(*t.chip);
             // The slave is attached but does not answer, so the link opens and the failure comes
             // one stage later than in the other rows: at Sync, not at LinkOpen.
             can->setSilent(true);
             t.adapter->attach(VEXAUSBADAPTER_MODULE_CANFD, 0, can);
             p.protocol = LinkType::CAN;
             p.setValue("BaudRate", 125000L);
         },
         Step::Sync, Msg::NoResponse},
        {"adapter not on the bus",
         [](AdapterEndToEnd&, CommunicationParams& p) {
             p.protocol = LinkType::UART;
             p.setValue("devicePath", QByteArray("NOSUCH"));
         },
         Step::LinkOpen, Msg::ConnectFailed},
        {"empty adapter name",
         [](AdapterEndToEnd&, CommunicationParams& p) {
             p.protocol = LinkType::LIN;
             p.setValue("devicePath", QByteArray());
         },
         Step::LinkOpen, Msg::ConnectFailed},
        {"a protocol the adapter does not carry",
         [](AdapterEndToEnd&, CommunicationParams& p) { p.protocol = 42; }, Step::LinkOpen, Msg::ConnectFailed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        // SetUp attaches nothing to the adapter, and the first row relies on that: its SPI channel
        // has no chip behind it.
        CommunicationParams p = record(LinkType::SPI);
        row.setup(*this, p);
        std::vector<Report> r = run([&](CommunicationService& s) { s.requestConnect(p); });
        ASSERT_EQ(r.size(), 1u) << describe(r);
        EXPECT_EQ(r[0].task, Task::Connect);
        EXPECT_EQ(r[0].step, row.step);
        EXPECT_FALSE(r[0].ok);
        EXPECT_EQ(r[0].message, QString::fromUtf8(row.message));
        ASSERT_NE(executor(), nullptr);
        // Checked before the disconnect request below, so the release has to come from the failed
        // connect itself.
        EXPECT_FALSE(executor()->adapterLibraryHeld());
        EXPECT_FALSE(libraryInitialised());
        // The page's disconnect after such a failure: one refusal.
        r = run([](CommunicationService& s) { s.requestDisconnect(); });
        ASSERT_EQ(r.size(), 1u) << describe(r);
        EXPECT_FALSE(r[0].ok);
    }

    // A held connection is released when the service replaces its executor.
    TearDown();
    // The rows above end without a connection, so a new fixture with a working SPI slave is needed
    // to have one held.
    SetUp();
    adapter->attach(VEXAUSBADAPTER_MODULE_SPI, 0, std::make_shared<SimSpiSlave>(*chip));
    std::vector<Report> r = run([&](CommunicationService& s) { s.requestConnect(record(LinkType::SPI)); });
    ASSERT_FALSE(r.empty());
    ASSERT_TRUE(r.back().ok) << describe(r);
    EXPECT_TRUE(libraryInitialised());
    // No disconnect is requested: destroying the service has to end the executor and release the
    // library. The last check uses a static function and so needs no service, and the TearDown
    // that follows finds both pointers empty.
    spy.reset();
    service.reset();
    EXPECT_FALSE(libraryInitialised());
}

// An erase the CAN boot loader does not carry: the user's report says which
// and why, and the chip keeps every byte.
TEST_F(AdapterEndToEnd, EraseTheLinkDoesNotCarryFailsWithItsReason)
{
    auto can = std::make_shared<SimCanSlave>(*chip);
    adapter->attach(VEXAUSBADAPTER_MODULE_CANFD, 0, can);
    CommunicationParams p = record(LinkType::CAN);
    p.setValue("BaudRate", 125000L);
    std::vector<Report> r = run([&](CommunicationService& s) { s.requestConnect(p); });
    ASSERT_FALSE(r.empty());
    ASSERT_TRUE(r.back().ok) << describe(r);
    // One whole page of zeros. Erased flash normally reads 0xFF, so a single erased byte would
    // break the comparison at the end.
    const Bytes old(1024, 0x00);
    ASSERT_TRUE(chip->poke(kFlash, old));
    const size_t heard = can->heard().size();

    CommunicationParams erase;
    erase.setValue("EraseMode", QStringLiteral("Bank1Erase"));
    // Started by emitting the service's signal directly, where the other tests call a request
    // method; the result is still collected by run().
    r = run([&](CommunicationService& s) { emit s.startErase(erase); });
    ASSERT_EQ(r.size(), 1u) << describe(r);
    EXPECT_EQ(r[0].task, Task::Erase);
    EXPECT_FALSE(r[0].ok);
    // The user's message has two lines: the general failure text first, then the reason from the
    // protocol.
    EXPECT_EQ(r[0].message, QString::fromUtf8(Msg::Bank1EraseFailed) + "\nBank 1 erase is not available over CAN");
    // An equal count shows that the erase was refused before any frame left for the chip, not
    // rejected by the boot loader.
    EXPECT_EQ(can->heard().size(), heard) << "nothing went to the chip";
    EXPECT_EQ(chip->peek(kFlash, old.size()), old);
}
