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
    chip = std::make_unique<SimTarget>(bittern(false));
    startSerialLoader();
    SimFault stray;
    stray.action = SimFaultAction::StrayByte;
    stray.commandCode = kRead;
    stray.nth = 0;  // every Read
    stray.bytes = {0x42};
    serial->addFault(stray);
    const std::vector<Report> r = run([&](CommunicationService& s) {
        s.requestConnect(serialRecord(LinkType::UART, serial->slavePath()));
    });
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
    };
}

TEST_P(OperationAfterALineFault, NextOperationSucceedsOnTheSameConnection)
{
    const AfterFault link = afterFaultLinks().at(GetParam());
    chip = std::make_unique<SimTarget>(bittern(false));
    chip->poke(kFlash, Bytes(64, 0x5A));
    const CommunicationParams p = link.wire(*this);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<Report> r = run([&](CommunicationService& s) { s.requestConnect(p); });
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
    chip = std::make_unique<SimTarget>(bittern(false));
    startSerialLoader();
    SimFault stray;
    stray.action = SimFaultAction::StrayByte;
    stray.commandCode = kRead;
    stray.nth = 2;  // the protection check's read is the first
    stray.bytes = {0x42};
    serial->addFault(stray);
    const std::vector<Report> r = run([&](CommunicationService& s) {
        s.requestConnect(serialRecord(LinkType::UART, serial->slavePath()));
    });
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().step, Step::GetOptionBytes) << describe(r);
    EXPECT_FALSE(r.back().ok);
    EXPECT_EQ(r.back().message.toStdString(), std::string(Msg::GetOptionBytesFailedConnect) +
                                                  "\nThe option-byte read got unexpected answer 0x42 to Read Memory.");
}
