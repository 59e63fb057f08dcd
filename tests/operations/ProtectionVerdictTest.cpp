// The connect's verdict on read protection, over every link that probes it by
// reading: the serial port, the serial-to-I2C bridge and the adapter's UART,
// I2C, SPI, CAN and LIN channels, each with a simulated chip. One table:
// {no fault, stray byte, silence, NACK, garbled ID} x {at the connect's own
// exchanges, on a read-protected chip, on an unprotected chip} -> the verdict.
// A chip is called read-protected only when it refused the reads; what the
// line did is reported as a link failure naming what came back.
#include "EndToEndReports.h"
#include "TestTools.h"
#include "adapter/AdapterBackend.h"
#include "adapter/VexaUSBAdapter.h"
#include "chip/VexaMCU.h"
#include "operations/AppPaths.h"
#include "operations/CommunicationService.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "platform/DataPath.h"
#include "platform/Sleep.h"
#include "platform/chipdb/VexaMCU_DLL.h"
#include "protocol/ProtocolGlobals.h"
#include "tests/common/SimAdapterBus.h"
#include "tests/common/TestTimeouts.h"
#include "tools/simchip/SimI2CBridge.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"
#include "tools/simchip/adapter_sim/SimAdapterSlaves.h"
#include "tools/simchip/adapter_sim/SimBusSlaves.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using e2e::Report;
using e2e::describe;
using Bytes = std::vector<uint8_t>;

constexpr const char* kSerial = "ISPB0002";
constexpr uint32_t kFlash = 0x08000000u;
const Bytes kBitternId{0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68};  // VexaB103C8T6
constexpr uint8_t kGetId = 0x06;
constexpr uint8_t kRead = 0x11;

enum class Fault { None, StrayByte, Silence, Nack, GarbledId };
// Where the fault strikes: the connect's own exchanges (synchronisation and
// Get ID) of an unprotected chip, or the protection check's first trial read.
enum class Column { Connect, ProtectedChip, UnprotectedChip };
enum class Verdict { Connected, Protected, LinkFailure, NoResponse, ChooseDevice, Other };

const char* name(Fault f)
{
    switch (f) {
    case Fault::None: return "no fault";
    case Fault::StrayByte: return "stray byte";
    case Fault::Silence: return "silence";
    case Fault::Nack: return "NACK";
    case Fault::GarbledId: return "garbled ID";
    }
    return "";
}

const char* name(Column c)
{
    switch (c) {
    case Column::Connect: return "connect";
    case Column::ProtectedChip: return "protected chip";
    case Column::UnprotectedChip: return "unprotected chip";
    }
    return "";
}

const char* name(Verdict v)
{
    switch (v) {
    case Verdict::Connected: return "connected";
    case Verdict::Protected: return "read-protected";
    case Verdict::LinkFailure: return "link failure";
    case Verdict::NoResponse: return "no response";
    case Verdict::ChooseDevice: return "choose the device";
    case Verdict::Other: return "another report";
    }
    return "";
}

// The verdict, the same on every link. At the connect's own exchanges a
// stray byte, a NACK or a garbled answer of Get ID is asked for once more;
// the garbled row garbles both answers, so the user is asked for the part.
struct Row {
    Fault fault;
    Column column;
    Verdict verdict;
};

const Row kTable[] = {
    {Fault::None, Column::ProtectedChip, Verdict::Protected},
    {Fault::None, Column::UnprotectedChip, Verdict::Connected},
    {Fault::StrayByte, Column::Connect, Verdict::Connected},
    {Fault::StrayByte, Column::ProtectedChip, Verdict::Protected},
    {Fault::StrayByte, Column::UnprotectedChip, Verdict::Connected},
    {Fault::Silence, Column::Connect, Verdict::NoResponse},
    {Fault::Silence, Column::ProtectedChip, Verdict::LinkFailure},
    {Fault::Silence, Column::UnprotectedChip, Verdict::LinkFailure},
    {Fault::Nack, Column::Connect, Verdict::Connected},
    {Fault::Nack, Column::ProtectedChip, Verdict::Protected},
    {Fault::Nack, Column::UnprotectedChip, Verdict::Connected},
    {Fault::GarbledId, Column::Connect, Verdict::ChooseDevice},
    {Fault::GarbledId, Column::ProtectedChip, Verdict::Protected},
    {Fault::GarbledId, Column::UnprotectedChip, Verdict::Connected},
};

SimChipConfig bittern(bool readProtected)
{
    SimChipConfig cfg;
    cfg.id = kBitternId;
    cfg.bootLoaderVersion = 0x31;  // the I2C loaders answer Get ID with a count
    cfg.flashSize = 64 * 1024;
    cfg.pageSize = 1024;
    cfg.sramSize = 20 * 1024;
    if (readProtected) {
        cfg.optionBytes[0] = 0x00;
        cfg.optionBytes[1] = 0xFF;
    }
    return cfg;
}

class ProtectionVerdicts;
// One link: wires the simulated chip to it and arms its faults.
struct Link {
    const char* name;
    std::function<CommunicationParams(ProtectionVerdicts&)> wire;
    std::function<void(ProtectionVerdicts&, Fault, Column)> arm;
    // The loader answers 4 ID bytes, too few for the database: the part
    // number is chosen by hand, and the check runs with that choice.
    bool byPartNumber = false;
};

class ProtectionVerdicts : public ::testing::Test {
public:  // the link rows reach in
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        Sleep::setHook([](int) {});
        adapter = m_bus.install(kSerial);
        ASSERT_NE(adapter, nullptr);
        DataPath::setRoot(QStringLiteral(VEXA_TEST_DATA_DIR));
        ASSERT_NE(VexaMCU_DLL_Init(), 0);
        g_OperationRunning = 0;
        AppPaths::setOverrides(dir.path(), dir.filePath("cfg"));
        service = std::make_unique<CommunicationService>();
        spy = std::make_unique<QSignalSpy>(service.get(), &CommunicationService::emitOperationCompleteToUI);
    }

    void TearDown() override
    {
        spy.reset();
        service.reset();
        m_bus.uninstall();
        uart.reset();
        can.reset();
        lin.reset();
        spi.reset();
        iic.reset();
        if (serial)
            serial->stop();
        serial.reset();
        bridge.reset();
        chip.reset();
        AppPaths::setOverrides(QString(), QString());
        DataPath::setRoot(QString());
        Sleep::setHook({});
        g_LinkType = LinkType::UART;
        g_OperationRunning = 0;
    }

    std::vector<Report> run(const std::function<void(CommunicationService&)>& request)
    {
        return e2e::runRequest(*service, *spy, request, 120000);
    }

    CommunicationParams adapterRecord(int protocol) const { return e2e::adapterRecord(protocol, kSerial); }

    CommunicationParams serialRecord(int protocol, const std::string& port) const
    {
        CommunicationParams p;
        p.protocol = protocol;
        p.interfaceType = InterfaceKind::Serial;
        p.setValue("portname", QString::fromStdString(port));
        p.setValue("BaudRate", 115200L);
        p.setValue("DataBits", 8);
        p.setValue("parity", 2);
        p.setValue("nbStopBit", 1.0);
        p.setValue("timeout", static_cast<unsigned long>(kTestTimeoutMs));
        p.setValue("BootOption", 0);
        return p;
    }

    void startSerialLoader()
    {
        serial = std::make_unique<SimSerialBootloader>(*chip);
        std::string err;
        ASSERT_TRUE(serial->start(&err)) << err;
    }

    // A serial connect to an open chip whose nth Read (0: every one) is
    // answered after a stray 0x42.
    std::vector<Report> connectWithStrayRead(int nth)
    {
        chip = std::make_unique<SimTarget>(bittern(false));
        startSerialLoader();
        SimFault stray;
        stray.action = SimFaultAction::StrayByte;
        stray.commandCode = kRead;
        stray.nth = nth;
        stray.bytes = {0x42};
        serial->addFault(stray);
        return run([&](CommunicationService& s) {
            s.requestConnect(serialRecord(LinkType::UART, serial->slavePath()));
        });
    }

    // The serial boot loader's knobs, on a pseudo-terminal or behind the adapter's UART.
    void armSerial(Fault f, Column c)
    {
        const int code = c == Column::Connect ? kGetId : kRead;
        SimFault fault;
        fault.commandCode = code;
        switch (f) {
        case Fault::None:
            return;
        case Fault::StrayByte:
            fault.action = SimFaultAction::StrayByte;
            break;
        case Fault::Silence:
            if (c == Column::Connect) {
                serial->fallSilentFromCommand(1);
                return;
            }
            fault.action = SimFaultAction::Silence;
            break;
        case Fault::Nack:
            fault.action = SimFaultAction::Nack;
            break;
        case Fault::GarbledId:
            fault.action = SimFaultAction::Garbage;
            fault.commandCode = kGetId;
            fault.step = SimStep::AfterData;
            if (c == Column::Connect)
                fault.nth = 0;  // every Get ID
            break;
        }
        serial->addFault(fault);
    }

    QTemporaryDir dir;
    SimAdapterBus m_bus;
    SimAdapterBackend& bus = m_bus.bus;
    std::shared_ptr<SimAdapterDevice> adapter;
    std::unique_ptr<SimTarget> chip;
    std::unique_ptr<SimSerialBootloader> serial;
    std::unique_ptr<SimI2CBridge> bridge;
    std::shared_ptr<SimUartPassthrough> uart;
    std::shared_ptr<SimIicSlave> iic;
    std::shared_ptr<SimSpiSlave> spi;
    std::shared_ptr<SimCanSlave> can;
    std::shared_ptr<SimLinSlave> lin;
    std::unique_ptr<CommunicationService> service;
    std::unique_ptr<QSignalSpy> spy;

private:
};

// The engine behind the adapter's SPI and I2C slaves; readsBefore Read
// commands come before the protection check's first.
void armEngine(SimBootEngine& engine, Fault f, Column c, int readsBefore)
{
    const int code = c == Column::Connect ? kGetId : kRead;
    const int nth = c == Column::Connect ? 1 : readsBefore + 1;
    switch (f) {
    case Fault::None:
        break;
    case Fault::StrayByte:
        engine.strayBeforeNext(code, 0x00, nth);
        break;
    case Fault::Silence:
        if (c == Column::Connect)
            engine.setSilent(true);
        else
            engine.fallSilentFromNext(code, nth);
        break;
    case Fault::Nack:
        engine.nackNext({code, 0, nth});
        break;
    case Fault::GarbledId:
        engine.garbleNextId(c == Column::Connect ? 1000 : 1);
        break;
    }
}

std::vector<Link> links()
{
    return {
        {"UART on the serial port",
         [](ProtectionVerdicts& t) {
             t.startSerialLoader();
             g_LinkType = LinkType::UART;
             return t.serialRecord(LinkType::UART, t.serial->slavePath());
         },
         [](ProtectionVerdicts& t, Fault f, Column c) { t.armSerial(f, c); }},
        {"I2C through the serial bridge",
         [](ProtectionVerdicts& t) {
             t.bridge = std::make_unique<SimI2CBridge>(*t.chip);
             std::string err;
             EXPECT_TRUE(t.bridge->start(&err)) << err;
             g_LinkType = LinkType::I2C;
             CommunicationParams p = t.serialRecord(LinkType::I2C, t.bridge->slavePath());
             // GET waits a hundredth of it: room for a loaded machine.
             p.setValue("timeout", 3000UL);
             p.setValue("DownloadSize", 16L);
             p.setValue("UploadSize", 16L);
             return p;
         },
         [](ProtectionVerdicts& t, Fault f, Column c) {
             // The synchronisation is a trial read: the check's first read is the second.
             const int code = c == Column::Connect ? kGetId : kRead;
             const int nth = c == Column::Connect ? 1 : 2;
             switch (f) {
             case Fault::None: break;
             case Fault::StrayByte: t.bridge->strayBeforeNext(code, 0x00, nth); break;
             case Fault::Silence:
                 if (c == Column::Connect)
                     t.bridge->setChipPresent(false);
                 else
                     t.bridge->fallSilentFromNext(code, nth);
                 break;
             case Fault::Nack: t.bridge->nackNext(code, nth); break;
             case Fault::GarbledId: t.bridge->garbleNextId(c == Column::Connect ? 1000 : 1); break;
             }
         }},
        {"UART through the adapter",
         [](ProtectionVerdicts& t) {
             t.startSerialLoader();
             t.uart = std::make_shared<SimUartPassthrough>(t.serial->slavePath());
             EXPECT_TRUE(t.uart->isOpen());
             t.adapter->attach(VEXAUSBADAPTER_MODULE_UART, 0, t.uart);
             g_LinkType = LinkType::UART;
             CommunicationParams p = t.adapterRecord(LinkType::UART);
             p.setValue("BaudRate", 115200L);
             p.setValue("DataBits", static_cast<unsigned char>(1));
             p.setValue("parity", static_cast<unsigned char>(2));
             p.setValue("nbStopBit", static_cast<unsigned char>(0));
             p.setValue("voltage", static_cast<unsigned short>(3));
             // Each synchronisation try waits a hundredth, through the adapter too.
             p.setValue("timeout", 3000);
             return p;
         },
         [](ProtectionVerdicts& t, Fault f, Column c) { t.armSerial(f, c); }},
        {"I2C through the adapter",
         [](ProtectionVerdicts& t) {
             t.iic = std::make_shared<SimIicSlave>(*t.chip);
             t.adapter->attach(VEXAUSBADAPTER_MODULE_IIC, 0, t.iic);
             g_LinkType = LinkType::I2C;
             CommunicationParams p = t.adapterRecord(LinkType::I2C);
             p.setValue("voltage", static_cast<unsigned short>(3));
             p.setValue("clock", 100000L);
             p.setValue("slaveAddress", 0x38);
             return p;
         },
         [](ProtectionVerdicts& t, Fault f, Column c) { armEngine(t.iic->engine(), f, c, 1); }},
        {"SPI through the adapter",
         [](ProtectionVerdicts& t) {
             t.spi = std::make_shared<SimSpiSlave>(*t.chip);
             t.adapter->attach(VEXAUSBADAPTER_MODULE_SPI, 0, t.spi);
             g_LinkType = LinkType::SPI;
             CommunicationParams p = t.adapterRecord(LinkType::SPI);
             p.setValue("TimeOut", 2000);
             return p;
         },
         [](ProtectionVerdicts& t, Fault f, Column c) { armEngine(t.spi->engine(), f, c, 0); }},
        {"CAN through the adapter",
         [](ProtectionVerdicts& t) {
             t.can = std::make_shared<SimCanSlave>(*t.chip);
             t.adapter->attach(VEXAUSBADAPTER_MODULE_CANFD, 0, t.can);
             g_LinkType = LinkType::CAN;
             CommunicationParams p = t.adapterRecord(LinkType::CAN);
             p.setValue("BaudRate", 500000L);
             return p;
         },
         [](ProtectionVerdicts& t, Fault f, Column c) {
             const int code = c == Column::Connect ? kGetId : kRead;
             switch (f) {
             case Fault::None: break;
             case Fault::StrayByte: t.can->strayBeforeNext(code); break;
             case Fault::Silence:
                 if (c == Column::Connect)
                     t.can->setSilent(true);
                 else
                     t.can->fallSilentFromNext(code);
                 break;
             case Fault::Nack: t.can->nackNext(code); break;
             case Fault::GarbledId: t.can->garbleNextId(c == Column::Connect ? 1000 : 1); break;
             }
         }},
        {"LIN through the adapter",
         [](ProtectionVerdicts& t) {
             t.lin = std::make_shared<SimLinSlave>(*t.chip);
             t.adapter->attach(VEXAUSBADAPTER_MODULE_LIN, 0, t.lin);
             g_LinkType = LinkType::LIN;
             CommunicationParams p = t.adapterRecord(LinkType::LIN);
             p.setValue("BaudRate", 38400L);
             return p;
         },
         [](ProtectionVerdicts& t, Fault f, Column c) {
             const int code = c == Column::Connect ? kGetId : kRead;
             switch (f) {
             case Fault::None: break;
             case Fault::StrayByte: t.lin->strayResponseNext(code); break;
             case Fault::Silence:
                 if (c == Column::Connect)
                     t.lin->setSilent(true);
                 else
                     t.lin->fallSilentFromNext(code);
                 break;
             case Fault::Nack: t.lin->nackNext(code); break;
             case Fault::GarbledId: t.lin->garbleNextId(c == Column::Connect ? 1000 : 1); break;
             }
         },
         true},
    };
}

// The verdict the reports give, and the text that says it.
Verdict verdictOf(const std::vector<Report>& r, QString* text)
{
    if (r.empty())
        return Verdict::Other;
    const Report& last = r.back();
    *text = last.message;
    if (last.ok && last.step == Step::Final)
        return Verdict::Connected;
    if (last.step == Step::ReadProtected && last.message == QString::fromUtf8(Msg::ReadProtected))
        return Verdict::Protected;
    if (last.step == Step::Identify && last.message == QString::fromUtf8(Msg::ChooseDevice))
        return Verdict::ChooseDevice;
    if (last.step == Step::Sync && last.message == QString::fromUtf8(Msg::NoResponse))
        return Verdict::NoResponse;
    if (last.step == Step::Reopen && last.message.startsWith(QString::fromUtf8(Msg::ConnectFailed) + "\n"))
        return Verdict::LinkFailure;
    return Verdict::Other;
}

} // namespace

// One table per link, each link a test of its own.
class ProtectionVerdictTable : public ProtectionVerdicts, public ::testing::WithParamInterface<size_t> {
};

TEST_P(ProtectionVerdictTable, OnlyTheChipsRefusalIsReadProtection)
{
    const Link link = links().at(GetParam());
    for (const Row& row : kTable) {
        const std::string what = std::string(link.name) + " / " + name(row.fault) + " / " + name(row.column);
        SCOPED_TRACE(what);
        TearDown();
        SetUp();
        const bool protectedChip = row.column == Column::ProtectedChip;
        chip = std::make_unique<SimTarget>(bittern(protectedChip));
        const Bytes before = chip->peek(kFlash, 1024);
        const CommunicationParams p = link.wire(*this);
        if (HasFatalFailure())
            return;
        link.arm(*this, row.fault, row.column);

        std::vector<Report> r = run([&](CommunicationService& s) { s.requestConnect(p); });
        QString text;
        Verdict got = verdictOf(r, &text);
        if (link.byPartNumber && got == Verdict::ChooseDevice && row.verdict != Verdict::ChooseDevice) {
            CommunicationParams part;
            part.setValue("MCUPartNo", QStringLiteral("VexaB103C8T6"));
            r = run([&](CommunicationService& s) { s.requestMCUPartNoChanged(part); });
            got = verdictOf(r, &text);
        }
        EXPECT_EQ(name(got), std::string(name(row.verdict))) << describe(r);
        for (const Report& x : r)
            EXPECT_TRUE(isKnownReport(x.task, x.step, x.ok, x.message)) << describe({x});
        if (row.verdict == Verdict::LinkFailure) {
            // The cause names what came back, and blames the line, not the chip.
            EXPECT_TRUE(text.contains("no answer")) << text.toStdString();
            EXPECT_TRUE(text.contains("the line failed")) << text.toStdString();
        }
        // Nothing was erased or changed on the way.
        EXPECT_EQ(chip->isReadProtected(), protectedChip);
        EXPECT_EQ(chip->peek(kFlash, 1024), before);
        // The page's disconnect after a failed connect finds the link to close.
        run([](CommunicationService& s) { s.requestDisconnect(); });
    }
}

INSTANTIATE_TEST_SUITE_P(EveryLink, ProtectionVerdictTable, ::testing::Range(size_t(0), links().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string n = links().at(info.param).name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// A serial chip already synchronised over UART, connected with "I2C" chosen:
// its boot loader answers 0x1F to every pair of bridge bytes it cannot parse.
// That is no I2C boot loader, let alone a read-protected one.
TEST_F(ProtectionVerdicts, SerialChipConnectedAsI2CIsNoChipNotAProtectedOne)
{
    chip = std::make_unique<SimTarget>(bittern(false));
    startSerialLoader();
    // Synchronised over UART first.
    std::vector<Report> r = run([&](CommunicationService& s) {
        s.requestConnect(serialRecord(LinkType::UART, serial->slavePath()));
    });
    ASSERT_FALSE(r.empty());
    ASSERT_TRUE(r.back().ok) << describe(r);
    run([](CommunicationService& s) { s.requestDisconnect(); });
    ASSERT_TRUE(serial->isSynchronised());

    g_LinkType = LinkType::I2C;
    CommunicationParams p = serialRecord(LinkType::I2C, serial->slavePath());
    p.setValue("timeout", 3000UL);
    r = run([&](CommunicationService& s) { s.requestConnect(p); });
    ASSERT_EQ(r.size(), 1u) << describe(r);
    EXPECT_EQ(r[0].step, Step::Sync);
    EXPECT_FALSE(r[0].ok);
    EXPECT_EQ(r[0].message, QString::fromUtf8(Msg::NoResponse));
    EXPECT_FALSE(chip->isReadProtected());
}

// The link failure names what came back: a stray byte before the answer to
// every trial read's command.
TEST_F(ProtectionVerdicts, LinkFailureNamesTheUnexpectedAnswer)
{
    const std::vector<Report> r = connectWithStrayRead(0);  // every Read
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().step, Step::Reopen) << describe(r);
    EXPECT_FALSE(r.back().ok);
    EXPECT_EQ(r.back().message.toStdString(),
              std::string(Msg::ConnectFailed) +
                  "\nThe read-protection check got unexpected answer 0x42 to Read Memory: the line failed, the "
                  "chip's protection is unknown.");
    EXPECT_FALSE(chip->isReadProtected());
}

// An operation that ends on a line fault (one stray byte before an answer)
// leaves the loader out of step; the next operation on the same connection
// brings it back first and then succeeds with the right data, on every link
// that can pick up a stray byte: upload, erase and download with verify.
struct AfterFault {
    const char* name;
    std::function<CommunicationParams(ProtectionVerdicts&)> wire;
    std::function<void(ProtectionVerdicts&, int code)> stray;  // before the next command with code
    bool byPartNumber = false;  // the part is chosen by hand after the connect
};

class OperationAfterALineFault : public ProtectionVerdicts, public ::testing::WithParamInterface<size_t> {
};

std::vector<AfterFault> afterFaultLinks()
{
    const auto serialStray = [](ProtectionVerdicts& t, int code) {
        SimFault f;
        f.action = SimFaultAction::StrayByte;
        f.commandCode = code;
        t.serial->addFault(f);
    };
    std::vector<Link> all = links();
    return {
        {"UART_on_the_serial_port", all[0].wire, serialStray},
        {"I2C_through_the_serial_bridge", all[1].wire,
         [](ProtectionVerdicts& t, int code) { t.bridge->strayBeforeNext(code); }},
        {"UART_through_the_adapter", all[2].wire, serialStray},
        {"I2C_through_the_adapter", all[3].wire,
         [](ProtectionVerdicts& t, int code) { t.iic->engine().strayBeforeNext(code); }},
        {"CAN_through_the_adapter", all[5].wire, [](ProtectionVerdicts& t, int code) { t.can->strayBeforeNext(code); }},
        // LIN's write goes by the address frame's identifier.
        {"LIN_through_the_adapter", all[6].wire,
         [](ProtectionVerdicts& t, int code) { t.lin->strayResponseNext(code == 0x31 ? 0xB1 : code); }, true},
    };
}

TEST_P(OperationAfterALineFault, NextOperationSucceedsOnTheSameConnection)
{
    const AfterFault link = afterFaultLinks().at(GetParam());
    // Whole-chip uploads over the adapter take one request per few bytes:
    // at a USB round trip each they alone would last half a minute.
    bus.setTransactionCost(std::chrono::microseconds(0));
    chip = std::make_unique<SimTarget>(bittern(false));
    chip->poke(kFlash, Bytes(64, 0x5A));
    const CommunicationParams p = link.wire(*this);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<Report> r = run([&](CommunicationService& s) { s.requestConnect(p); });
    if (link.byPartNumber && !r.empty() && r.back().step == Step::Identify) {
        CommunicationParams part;
        part.setValue("MCUPartNo", QStringLiteral("VexaB103C8T6"));
        r = run([&](CommunicationService& s) { s.requestMCUPartNoChanged(part); });
    }
    ASSERT_FALSE(r.empty());
    ASSERT_TRUE(r.back().ok) << describe(r);

    const auto upload = [&](const QString& path) {
        CommunicationParams u;
        u.setValue("UploadFilePath", path);
        u.setValue("UploadMode", QStringLiteral("FullChipUpload"));
        return run([&](CommunicationService& s) { s.requestUpload(u); });
    };
    const QString path = dir.filePath("up.bin");
    // The stray byte makes this upload fail...
    link.stray(*this, kRead);
    r = upload(path);
    ASSERT_FALSE(r.empty());
    EXPECT_FALSE(r.back().ok) << describe(r);
    // ... and the next one reads the whole flash right.
    r = upload(path);
    ASSERT_FALSE(r.empty());
    EXPECT_TRUE(r.back().ok) << describe(r);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray got = f.readAll();
    const Bytes flash = chip->peek(kFlash, 64 * 1024);
    ASSERT_EQ(size_t(got.size()), flash.size());
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), reinterpret_cast<const uint8_t*>(got.constData())));

    // A stray byte during a write, then an erase and a download with verify.
    const QByteArray image(1024, char(0x3C));
    const QString fw = dir.filePath("fw.bin");
    {
        QFile out(fw);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(image);
    }
    CommunicationParams d;
    d.filePath = fw;
    d.params.insert("DownloadAddress", QVariant::fromValue(0x08000000UL));
    d.setValue("EraseMode", QStringLiteral("NecessaryErase"));
    d.setValue("Verify", 1);
    link.stray(*this, 0x31);
    r = run([&](CommunicationService& s) { s.requestDownload(d); });
    ASSERT_FALSE(r.empty());
    EXPECT_FALSE(r.back().ok) << describe(r);
    CommunicationParams e;
    e.setValue("EraseMode", QStringLiteral("FullErase"));
    r = run([&](CommunicationService& s) { emit s.startErase(e); });
    ASSERT_FALSE(r.empty());
    EXPECT_TRUE(r.back().ok) << describe(r);
    EXPECT_EQ(chip->peek(kFlash, 16), Bytes(16, 0xFF));
    r = run([&](CommunicationService& s) { s.requestDownload(d); });
    ASSERT_FALSE(r.empty());
    EXPECT_TRUE(r.back().ok) << describe(r);
    EXPECT_EQ(chip->peek(kFlash, 1024), Bytes(1024, 0x3C));
    run([](CommunicationService& s) { s.requestDisconnect(); });
}

INSTANTIATE_TEST_SUITE_P(EveryLink, OperationAfterALineFault, ::testing::Range(size_t(0), afterFaultLinks().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(afterFaultLinks().at(info.param).name);
                         });

// A stray byte in the connect's option-byte read: the message names it.
TEST_F(ProtectionVerdicts, OptionByteReadFailureNamesWhatCameBack)
{
    const std::vector<Report> r = connectWithStrayRead(2);  // the protection check's read is the first
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().step, Step::GetOptionBytes) << describe(r);
    EXPECT_FALSE(r.back().ok);
    EXPECT_EQ(r.back().message.toStdString(), std::string(Msg::GetOptionBytesFailedConnect) +
                                                  "\nThe option-byte read got unexpected answer 0x42 to Read Memory.");
}

// ---- The wire of one clean connect, link by link ----
namespace {

std::string hex(const Bytes& b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

uint16_t le16At(const Bytes& p, size_t at) { return uint16_t(p[at] | p[at + 1] << 8); }

// What the host put on the wire, one entry a write, a read or a frame.
using Wire = std::vector<std::string>;

Wire adapterWire(const SimAdapterDevice& device, uint8_t module)
{
    Wire w;
    for (const SimAdapterRequest& r : device.requests()) {
        if (r.module != module)
            continue;
        const Bytes& p = r.payload;
        switch (module) {
        case VEXAUSBADAPTER_MODULE_IIC:
            if (r.command == 0x03 && p.size() >= 6)
                w.push_back("W " + hex(Bytes(p.begin() + 6, p.end())));
            else if (r.command == 0x02 && p.size() == 8)
                w.push_back("R " + std::to_string(le16At(p, 6)));
            break;
        case VEXAUSBADAPTER_MODULE_SPI:
            if (r.command == 0x03 && p.size() >= 2)
                w.push_back("X " + hex(Bytes(p.begin() + 2, p.end())) + " / " + std::to_string(le16At(p, 0)));
            break;
        case VEXAUSBADAPTER_MODULE_LIN:
            // The record in the protocol's order: type, identifier, data.
            if (r.command == 0x02 && p.size() == 20) {
                const size_t n = std::min<size_t>(p[6], 8);
                w.push_back((p[4] == 1 ? "P " : "H ") + hex({p[8]}) + " " +
                            (p[4] == 1 ? hex(Bytes(p.begin() + 9, p.begin() + 9 + long(n))) : std::to_string(n)));
            }
            break;
        default:
            break;
        }
    }
    return w;
}

} // namespace

// One clean connect of an unprotected chip, from the synchronisation to the
// option bytes, exactly as the protocols send it: nothing more on a line in
// step. Each row names its steps; a byte anywhere else fails it.
namespace {

constexpr uint32_t kOptionBytes = 0x1FFFF800u;  // the family's option-byte block, 16 bytes
const Bytes kCodes{0x00, 0x01, 0x06, 0x11, 0x21, 0x31, 0x43, 0x44, 0x63, 0x73, 0x82, 0x92};

// Bytes or wire entries, one run after another.
template <typename T>
std::vector<T> cat(std::initializer_list<std::vector<T>> parts)
{
    std::vector<T> out;
    for (const std::vector<T>& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes be32(uint32_t a) { return {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}; }
Bytes code(uint8_t c) { return {c, uint8_t(~c)}; }
Bytes addressWithXor(uint32_t a)
{
    Bytes b = be32(a);
    b.push_back(uint8_t(b[0] ^ b[1] ^ b[2] ^ b[3]));
    return b;
}

// The serial loader: command and complement, address and XOR, N - 1 and complement.
Bytes uartRead(uint32_t a, int n) { return cat({code(0x11), addressWithXor(a), code(uint8_t(n - 1))}); }

// I2C: the same frames as write transactions, each answer a read of its own;
// the count and its complement go as two writes.
std::string W(const Bytes& b) { return "W " + hex(b); }
std::string R(int n) { return "R " + std::to_string(n); }
Wire iicRead(uint32_t a, int n)
{
    return {W(code(0x11)), R(1), W(addressWithXor(a)), R(1), W({uint8_t(n - 1)}), W({uint8_t(~(n - 1))}),
            R(1), R(n)};
}
Wire iicGet() { return {W(code(0x00)), R(1), R(2), R(int(kCodes.size())), R(1)}; }
Wire iicGetId() { return {W(code(0x06)), R(1), R(1), R(8), R(1)}; }
Wire iicConnect()
{
    return cat({iicRead(kFlash, 4), iicGet(), iicGetId(), iicRead(kFlash, 4), iicRead(kOptionBytes, 16)});
}

// The bridge's frames of those transactions: 'S' 0x70/0x71, the length in
// two bytes (one on older bridges), the bytes of a write, 'P'.
std::string bridgeBytes(const Wire& iic, bool singleByteLength)
{
    Bytes out;
    for (const std::string& t : iic) {
        Bytes data;
        int n = 0;
        if (t[0] == 'W') {
            for (size_t i = 2; i + 1 < t.size(); i += 3)
                data.push_back(uint8_t(std::stoi(t.substr(i, 2), nullptr, 16)));
            n = int(data.size());
        } else {
            n = std::stoi(t.substr(2));
        }
        out.push_back('S');
        out.push_back(t[0] == 'W' ? 0x70 : 0x71);
        if (!singleByteLength)
            out.push_back(uint8_t(n >> 8));
        out.push_back(uint8_t(n));
        out.insert(out.end(), data.begin(), data.end());
        out.push_back('P');
    }
    return hex(out);
}

// SPI: one byte per exchange. Every frame starts with 0x5A; the host polls
// with 0x00 until the ACK (the simulated slave is busy for two polls) and
// returns it as 0x79; data replies open with a dummy byte.
std::string X(uint8_t mosi) { return "X " + hex({mosi}) + " / 1"; }
Wire spiBytes(const Bytes& b)
{
    Wire w;
    for (uint8_t x : b)
        w.push_back(X(x));
    return w;
}
Wire spiAck() { return spiBytes({0x00, 0x00, 0x00, 0x79}); }
Wire spiData(int n) { return spiBytes(Bytes(size_t(n) + 1, 0x00)); }
Wire spiFrame(const Bytes& b) { return cat({spiBytes(cat({{0x5A}, b})), spiAck()}); }
Wire spiRead(uint32_t a, int n)
{
    return cat({spiFrame(code(0x11)), spiBytes(addressWithXor(a)), spiAck(), spiBytes(code(uint8_t(n - 1))), spiAck(),
                spiData(n)});
}

// CAN: the identifier is the command, its data the parameters.
std::string F(uint8_t id, const Bytes& data) { return "F " + hex({id}) + (data.empty() ? "" : " " + hex(data)); }
std::string canRead(uint32_t a, int n) { return F(0x11, cat({be32(a), {uint8_t(n - 1)}})); }

// LIN: publish frames with their data, headers asking for n response bytes.
std::string P(uint8_t pid, const Bytes& data) { return "P " + hex({pid}) + " " + hex(data); }
std::string H(uint8_t pid, int n) { return "H " + hex({pid}) + " " + std::to_string(n); }
Wire linRead(uint32_t a, int n)
{
    Wire w{P(0x11, cat({be32(a), {uint8_t(n - 1)}})), H(0x11, 1)};
    for (int done = 0; done < n; done += 8)
        w.push_back(H(0x11, std::min(8, n - done)));
    w.push_back(H(0x11, 1));
    return w;
}

struct CleanConnect {
    const char* name;
    size_t link;  // into links()
    std::function<void(ProtectionVerdicts&, CommunicationParams&)> adjust;
    std::function<Wire(ProtectionVerdicts&)> wire;
    Wire expected;
};

Wire serialHeard(ProtectionVerdicts& t) { return {hex(t.serial->heard())}; }
Wire bridgeHeard(ProtectionVerdicts& t) { return {hex(t.bridge->heard())}; }
std::function<Wire(ProtectionVerdicts&)> onModule(uint8_t module)
{
    return [module](ProtectionVerdicts& t) { return adapterWire(*t.adapter, module); };
}

std::vector<CleanConnect> cleanConnects()
{
    const auto none = [](ProtectionVerdicts&, CommunicationParams&) {};
    // The protection check's read answered late, well within the time-out:
    // the connect waits, and sends nothing more.
    const auto late = [](ProtectionVerdicts& t, CommunicationParams&) {
        SimFault f;
        f.action = SimFaultAction::Late;
        f.commandCode = kRead;
        f.delayMs = 700;
        t.serial->addFault(f);
    };
    const auto oldBridge = [](ProtectionVerdicts& t, CommunicationParams& p) {
        // An older bridge: restarted with one-byte lengths.
        t.bridge->stop();
        t.bridge->setSingleByteLength(true);
        std::string err;
        EXPECT_TRUE(t.bridge->start(&err)) << err;
        p.setValue("portname", QString::fromStdString(t.bridge->slavePath()));
        p.setValue("SingleByteLen", 1);
    };
    return {
        // Sync, GET (erase command listed?), Get ID, the protection check's
        // trial read, the option bytes.
        {"UART_on_the_serial_port", 0, none, serialHeard,
         {hex(cat({{0x7F}, code(0x00), code(0x06), uartRead(kFlash, 4), uartRead(kOptionBytes, 16)}))}},
        // The synchronisation is a trial read itself.
        {"I2C_through_the_serial_bridge", 1, none, bridgeHeard, {bridgeBytes(iicConnect(), false)}},
        {"I2C_through_an_older_serial_bridge", 1, oldBridge, bridgeHeard, {bridgeBytes(iicConnect(), true)}},
        // The adapter executor reads the command list before it asks about the erase command.
        {"UART_through_the_adapter", 2, none, serialHeard,
         {hex(cat({{0x7F}, code(0x00), code(0x00), code(0x06), uartRead(kFlash, 4), uartRead(kOptionBytes, 16)}))}},
        {"UART_on_the_serial_port_with_a_late_answer", 0, late, serialHeard,
         {hex(cat({{0x7F}, code(0x00), code(0x06), uartRead(kFlash, 4), uartRead(kOptionBytes, 16)}))}},
        {"UART_through_the_adapter_with_a_late_answer", 2, late, serialHeard,
         {hex(cat({{0x7F}, code(0x00), code(0x00), code(0x06), uartRead(kFlash, 4), uartRead(kOptionBytes, 16)}))}},
        {"I2C_through_the_adapter", 3, none, onModule(VEXAUSBADAPTER_MODULE_IIC), iicConnect()},
        {"SPI_through_the_adapter", 4, none, onModule(VEXAUSBADAPTER_MODULE_SPI),
         cat({spiBytes({0x5A}), spiAck(), spiFrame(code(0x00)), spiData(2 + int(kCodes.size())), spiAck(),
              spiFrame(code(0x06)), spiData(1 + 8), spiAck(), spiRead(kFlash, 4), spiAck(),
              spiRead(kOptionBytes, 16), spiAck()})},
        // Sync, the rate (500 kbit/s, code 3), GET inside Get ID, Get ID, the reads.
        {"CAN_through_the_adapter", 5, none,
         [](ProtectionVerdicts& t) {
             Wire w;
             for (const auto& f : t.can->heard())
                 w.push_back(F(uint8_t(f.first), f.second));
             return w;
         },
         {F(0x79, {}), F(0x03, {0x03}), F(0x00, {0x00}), F(0x06, {0x00}), canRead(kFlash, 4),
          canRead(kOptionBytes, 16)}},
        // Sync, the rate (38400) and its two ACKs, Get ID (four bytes: the
        // part is chosen by hand), the reads.
        {"LIN_through_the_adapter", 6, none, onModule(VEXAUSBADAPTER_MODULE_LIN),
         cat({{P(0xF5, Bytes(8, 0x00)), H(0xF5, 1), P(0x03, be32(38400)), H(0x03, 1), H(0x03, 1), P(0x06, {0x00}),
               H(0x06, 1), H(0x06, 4), H(0x06, 1)},
              linRead(kFlash, 4), linRead(kOptionBytes, 16)})},
    };
}

class CleanConnectWire : public ProtectionVerdicts, public ::testing::WithParamInterface<size_t> {
};

} // namespace

TEST_P(CleanConnectWire, IsExactlyWhatEachStepSends)
{
    const CleanConnect row = cleanConnects().at(GetParam());
    const Link link = links().at(row.link);
    chip = std::make_unique<SimTarget>(bittern(false));
    CommunicationParams p = link.wire(*this);
    ASSERT_FALSE(HasFatalFailure());
    row.adjust(*this, p);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<Report> r = run([&](CommunicationService& s) { s.requestConnect(p); });
    if (link.byPartNumber && !r.empty() && r.back().step == Step::Identify && !r.back().ok) {
        CommunicationParams part;
        part.setValue("MCUPartNo", QStringLiteral("VexaB103C8T6"));
        r = run([&](CommunicationService& s) { s.requestMCUPartNoChanged(part); });
    }
    ASSERT_FALSE(r.empty());
    EXPECT_TRUE(r.back().ok) << describe(r);
    EXPECT_EQ(row.wire(*this), row.expected);
    run([](CommunicationService& s) { s.requestDisconnect(); });
}

INSTANTIATE_TEST_SUITE_P(EveryLink, CleanConnectWire, ::testing::Range(size_t(0), cleanConnects().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(cleanConnects().at(info.param).name);
                         });

// An answer the serial loader sends twice (an echo, a retransmission) is a
// line fault, never a success with the wrong data: an operation that reports
// success did what it says, and the same operation once more succeeds. Each
// reply of a read and of an erase, on a fresh connection.
struct Repeated {
    const char* name;
    int code;
    SimStep step;
};

const Repeated kRepeated[] = {
    {"read_command_answer", kRead, SimStep::AfterCommand},
    {"read_address_answer", kRead, SimStep::AfterAddress},
    {"read_data", kRead, SimStep::AfterData},
    {"erase_command_answer", 0x44, SimStep::AfterCommand},
    {"erase_closing_answer", 0x44, SimStep::AfterData},
};

class RepeatedAnswer : public ProtectionVerdicts, public ::testing::WithParamInterface<size_t> {
};

TEST_P(RepeatedAnswer, NeverGivesAFalseSuccess)
{
    const Link link = links().at(GetParam() == 0 ? 0 : 2);
    for (const Repeated& row : kRepeated) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        chip = std::make_unique<SimTarget>(bittern(false));
        chip->poke(kFlash, Bytes(64, 0x5A));
        const CommunicationParams p = link.wire(*this);
        ASSERT_FALSE(HasFatalFailure());
        std::vector<Report> r = run([&](CommunicationService& s) { s.requestConnect(p); });
        ASSERT_FALSE(r.empty());
        ASSERT_TRUE(r.back().ok) << describe(r);
        SimFault f;
        f.action = SimFaultAction::Repeat;
        f.step = row.step;
        f.commandCode = row.code;
        serial->addFault(f);
        if (row.code == kRead) {
            const QString path = dir.filePath("up.bin");
            const auto upload = [&]() {
                QFile::remove(path);
                CommunicationParams u;
                u.setValue("UploadFilePath", path);
                u.setValue("UploadMode", QStringLiteral("FullChipUpload"));
                const std::vector<Report> got = run([&](CommunicationService& s) { s.requestUpload(u); });
                if (got.empty() || !got.back().ok)
                    return false;
                QFile file(path);
                EXPECT_TRUE(file.open(QIODevice::ReadOnly));
                const QByteArray bytes = file.readAll();
                const Bytes flash = chip->peek(kFlash, 64 * 1024);
                EXPECT_TRUE(size_t(bytes.size()) == flash.size() &&
                            std::equal(flash.begin(), flash.end(), reinterpret_cast<const uint8_t*>(bytes.constData())))
                    << "an upload reported done with other bytes than the chip's";
                return true;
            };
            upload();
            EXPECT_TRUE(upload());
        } else {
            CommunicationParams e;
            e.setValue("EraseMode", QStringLiteral("FullErase"));
            r = run([&](CommunicationService& s) { emit s.startErase(e); });
            if (!r.empty() && r.back().ok) {
                EXPECT_EQ(chip->peek(kFlash, 64), Bytes(64, 0xFF)) << "an erase reported done left the flash";
            }
            chip->poke(kFlash, Bytes(64, 0x5A));
            r = run([&](CommunicationService& s) { emit s.startErase(e); });
            ASSERT_FALSE(r.empty());
            EXPECT_TRUE(r.back().ok) << describe(r);
            EXPECT_EQ(chip->peek(kFlash, 64), Bytes(64, 0xFF));
        }
        run([](CommunicationService& s) { s.requestDisconnect(); });
    }
}

INSTANTIATE_TEST_SUITE_P(SerialLoader, RepeatedAnswer, ::testing::Range(size_t(0), size_t(2)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(info.param == 0 ? "UART_on_the_serial_port" : "UART_through_the_adapter");
                         });

// The loader answers the synchronisation late, after the host has sent the
// sync byte again: it takes the extra 0x7F bytes as command bytes, in pairs
// it refuses and perhaps one left over. The connect still identifies the
// chip at the first Get ID, whatever the number of extra bytes.
class LateSync : public ProtectionVerdicts, public ::testing::WithParamInterface<size_t> {
};

TEST_P(LateSync, ConnectsInStep)
{
    const Link link = links().at(GetParam() == 0 ? 0 : 2);
    for (int delayMs : {45, 75, 105, 135, 165, 195}) {
        SCOPED_TRACE(delayMs);
        TearDown();
        SetUp();
        chip = std::make_unique<SimTarget>(bittern(false));
        const CommunicationParams p = link.wire(*this);
        ASSERT_FALSE(HasFatalFailure());
        SimFault f;
        f.action = SimFaultAction::Late;
        f.commandCode = 0x7F;
        f.delayMs = delayMs;
        serial->addFault(f);
        const std::vector<Report> r = run([&](CommunicationService& s) { s.requestConnect(p); });
        ASSERT_FALSE(r.empty());
        EXPECT_TRUE(r.back().ok) << describe(r);
        const Bytes wire = serial->heard();
        const Bytes getId = code(0x06);
        EXPECT_EQ(std::count_if(wire.begin(), wire.end() - 1,
                                [&](const uint8_t& b) { return b == getId[0] && (&b)[1] == getId[1]; }),
                  1)
            << "Get ID was asked more than once: " << hex(wire);
        run([](CommunicationService& s) { s.requestDisconnect(); });
    }
}

INSTANTIATE_TEST_SUITE_P(SerialLoader, LateSync, ::testing::Range(size_t(0), size_t(2)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(info.param == 0 ? "UART_on_the_serial_port" : "UART_through_the_adapter");
                         });
