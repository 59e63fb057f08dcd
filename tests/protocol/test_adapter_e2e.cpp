// The boot-loader protocols over the adapter links, end to end: the real
// adapter library on a simulated adapter bus, with a simulated chip behind
// the SPI slave, the I2C slave or the UART line.
#include "link/QzUSBAdapter2IIC_Interface.h"
#include "link/QzUSBAdapter2SPI_Interface.h"
#include "link/QzUSBAdapter2UART_Interface.h"
#include "platform/Sleep.h"
#include "protocol/ProtocolGlobals.h"
#include "protocol/SPI_BLProtocol.h"
#include "protocol/UART_BLProtocol.h"
#include "tests/common/SimAdapterBus.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"
#include "tools/simchip/adapter_sim/SimAdapterSlaves.h"

#include "adapter/AdapterBackend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kSerial = "E2E1";
constexpr uint32_t kFlash = 0x08000000u;

Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(gen());
    return b;
}

// Writes and reads in the protocol's chunk sizes, as the chip model does.
int writeAll(FuntionProtocolAbstract& p, uint32_t address, const Bytes& data)
{
    for (size_t done = 0; done < data.size();) {
        const int n = static_cast<int>(std::min<size_t>(p.downloadSize, data.size() - done));
        const int r = p.BL_WRITE(address + static_cast<uint32_t>(done), n, data.data() + done, 0);
        if (r != 0)
            return r;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int readAll(FuntionProtocolAbstract& p, uint32_t address, Bytes& out)
{
    for (size_t done = 0; done < out.size();) {
        const int n = static_cast<int>(std::min<size_t>(p.uploadSize, out.size() - done));
        const int r = p.BL_READ(address + static_cast<uint32_t>(done), n, out.data() + done);
        if (r != 0)
            return r;
        done += static_cast<size_t>(n);
    }
    return 0;
}

class AdapterE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        Sleep::setHook([](int) {});
        adapter = m_bus.install(kSerial);
        ASSERT_NE(adapter, nullptr);
        chip = std::make_unique<SimTarget>();
    }

    void TearDown() override
    {
        proto.reset();
        spi.reset();
        uart.reset();
        serial.reset();
        m_bus.uninstall();
        Sleep::setHook({});
    }

    // The SPI protocol on an open link to a synchronised chip.
    void startSpi(std::function<SimAdapterReply(const SimAdapterRequest&)> wrap = {})
    {
        spi = std::make_shared<SimSpiSlave>(*chip);
        if (wrap)
            adapter->attach(VEXAUSBADAPTER_MODULE_SPI, 0, std::move(wrap));
        else
            adapter->attach(VEXAUSBADAPTER_MODULE_SPI, 0, spi);
        auto* p = new SPI_BLProtocol(InterfaceKind::UsbAdapter);
        proto.reset(p);
        p->SetTimeOut(1000);
        p->transport->SetDeviceName({QString::fromLatin1(kSerial)});
        ASSERT_TRUE(p->transport->Open());
        ASSERT_EQ(p->BL_Connect(), 0);
    }

    // The serial protocol over the adapter's UART to a chip on a serial line.
    void startUart()
    {
        serial = std::make_unique<SimSerialBootloader>(*chip);
        std::string err;
        ASSERT_TRUE(serial->start(&err)) << err;
        uart = std::make_shared<SimUartPassthrough>(serial->slavePath());
        ASSERT_TRUE(uart->isOpen());
        adapter->attach(VEXAUSBADAPTER_MODULE_UART, 0, uart);
        proto = std::make_unique<UART_BLProtocol>(InterfaceKind::UsbAdapter);
        proto->transport->ConfigUART({QString::fromLatin1(kSerial)}, 0, 3, 9, 0, 2, 0, 115200);
        ASSERT_TRUE(proto->transport->Open());
        // Each synchronisation try waits a hundredth of the configured time-out:
        // a second per try, so a loaded machine's late answer is not left behind.
        // The configured value is the link's timeoutMs; SetTimeOut only moves the reads.
        proto->transport->timeoutMs = 100000;
        ASSERT_EQ(proto->BL_Connect(), 0);
        // As the executor configures it: a reply that does not come within a second is a failure.
        proto->transport->timeoutMs = 1000;
        proto->transport->SetTimeOut(1000);
    }

public:
    SimAdapterBus m_bus;
    SimAdapterBackend& bus = m_bus.bus;
    std::shared_ptr<SimAdapterDevice> adapter;
    std::unique_ptr<SimTarget> chip;
    std::shared_ptr<SimSpiSlave> spi;
    std::unique_ptr<SimSerialBootloader> serial;
    std::shared_ptr<SimUartPassthrough> uart;
    std::unique_ptr<FuntionProtocolAbstract> proto;

private:
};

} // namespace

TEST_F(AdapterE2E, SpiConnectIdentifyWriteReadEraseProtect)
{
    startSpi();
    EXPECT_TRUE(spi->configured());
    auto& p = static_cast<SPI_BLProtocol&>(*proto);
    EXPECT_EQ(p.BL_Connect(), 0);  // again: the chip is already synchronised
    ASSERT_EQ(p.BL_GetCommand(), 0);
    EXPECT_EQ(p.version(), chip->config().bootLoaderVersion);
    EXPECT_EQ(p.BL_CheckEraseCommand(), 1);
    uchar id[8] = {};
    ASSERT_EQ(p.BL_GetID(id), 0);
    EXPECT_EQ(Bytes(id, id + 8), chip->id());

    const Bytes image = randomBytes(1500, 7);
    ASSERT_EQ(writeAll(p, kFlash, image), 0);
    Bytes back(image.size());
    ASSERT_EQ(readAll(p, kFlash, back), 0);
    EXPECT_EQ(back, image);
    EXPECT_EQ(chip->peek(kFlash, image.size()), image);
    EXPECT_EQ(p.BL_CheckReadable(), 0);

    ASSERT_EQ(p.BL_ErasePage(kFlash, 0, 2), 0);
    EXPECT_TRUE(chip->isErased(kFlash, 1024));
    EXPECT_FALSE(chip->isErased(kFlash + 1024, 400));
    ASSERT_EQ(p.BL_MassErase(2), 0);
    EXPECT_TRUE(chip->isErased(kFlash, chip->config().flashSize));

    const uchar group = 0;
    ASSERT_EQ(p.BL_WriteProtect(1, &group), 0);
    EXPECT_TRUE(chip->isPageWriteProtected(0));
    EXPECT_NE(p.BL_WRITE(kFlash, 4, image.data(), 0), 0);
    ASSERT_EQ(p.BL_WriteUnprotect(), 0);
    EXPECT_FALSE(chip->isPageWriteProtected(0));

    ASSERT_EQ(p.BL_WRITE(kFlash, 16, image.data(), 0), 0);
    ASSERT_EQ(p.BL_ReadoutProtect(), 0);
    EXPECT_TRUE(chip->isReadProtected());
    EXPECT_EQ(p.BL_CheckReadable(), 1);
    ASSERT_EQ(p.BL_ReadoutUnprotect(), 0);
    EXPECT_FALSE(chip->isReadProtected());
    EXPECT_TRUE(chip->isErased(kFlash, 16));

    ASSERT_EQ(p.BL_JumpToRun(kFlash), 0);
    EXPECT_TRUE(spi->engine().jumped());
    EXPECT_EQ(spi->engine().jumpAddress(), kFlash);
    EXPECT_EQ(spi->engine().echoErrors(), 0);
}

// Each fault strikes a 16-byte write at the start of flash: the write fails,
// nothing reaches flash, and the host is back at once.
TEST_F(AdapterE2E, SpiFaultTable)
{
    struct Row {
        const char* name;
        std::function<void(AdapterE2E&)> arm;
    };
    // Exchanges of a 16-byte write up to its data phase: frame 3, ACK polls 3,
    // echo 1, address 5, ACK polls 3, echo 1; the data phase starts after 16.
    constexpr int kIntoData = 16 + 5;
    const std::vector<Row> rows = {
        {"busy too long", [](AdapterE2E& t) { t.spi->setBusyPolls(1LL << 40); }},
        {"wrong echo from the adapter",
         [](AdapterE2E& t) {
             SimAdapterReply bad = SimAdapterReply::ok({0x00});
             bad.echoCommand = 0x77;
             t.spi->replaceNth(kIntoData, bad);
         }},
        {"adapter error status", [](AdapterE2E& t) { t.spi->replaceNth(kIntoData, SimAdapterReply::error(0x42)); }},
        {"adapter gone", [](AdapterE2E& t) { t.bus.removeDevice(kSerial); }},
        {"chip refuses the data", [](AdapterE2E& t) { t.spi->engine().nackNext({0x31, 2}); }},
        {"chip falls silent", [](AdapterE2E& t) { t.spi->engine().setSilent(true); }},
    };
    const Bytes data = randomBytes(16, 3);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        startSpi();
        row.arm(*this);
        EXPECT_EQ(proto->BL_WRITE(kFlash, 16, data.data(), 0), 20);
        EXPECT_TRUE(chip->isErased(kFlash, 16));
    }
}

TEST_F(AdapterE2E, SpiAdapterGoneInTheMiddleOfAWrite)
{
    int requests = 0;
    startSpi([&](const SimAdapterRequest& r) {
        if (r.command == 0x03 && ++requests == 20)
            bus.removeDevice(kSerial);
        return spi->handle(r);
    });
    requests = 0;
    const Bytes data = randomBytes(240, 5);
    EXPECT_EQ(proto->BL_WRITE(kFlash, 240, data.data(), 0), 20);
    EXPECT_TRUE(chip->isErased(kFlash, 240));
}

TEST_F(AdapterE2E, SerialProtocolOverTheAdapterUart)
{
    startUart();
    EXPECT_EQ(uart->baudRate(), 115200u);
    auto& p = static_cast<UART_BLProtocol&>(*proto);
    uchar id[8] = {};
    ASSERT_EQ(p.BL_GetID(id), 0);
    const Bytes chipId = chip->id();
    ASSERT_GE(chipId.size(), 2u);
    EXPECT_EQ(Bytes(id, id + chipId.size()), chipId);
    EXPECT_EQ(p.BL_CheckEraseCommand(), 1);

    const Bytes image = randomBytes(1000, 11);
    ASSERT_EQ(writeAll(p, kFlash, image), 0);
    Bytes back(image.size());
    ASSERT_EQ(readAll(p, kFlash, back), 0);
    EXPECT_EQ(back, image);
    // Reads wait as long as the connection says, not a fixed 5 s.
    EXPECT_EQ(uart->lastReadTimeOutMs(), 1000u);

    ASSERT_EQ(p.BL_MassErase(2), 0);  // Extended Erase
    EXPECT_TRUE(chip->isErased(kFlash, chip->config().flashSize));
}

TEST_F(AdapterE2E, SerialOverUartFaultTable)
{
    struct Row {
        const char* name;
        std::function<void(AdapterE2E&)> arm;
    };
    const std::vector<Row> rows = {
        {"chip silent", [](AdapterE2E& t) { t.serial->fallSilentFromCommand(1); }},
        {"wrong echo from the adapter",
         [](AdapterE2E& t) {
             SimAdapterReply bad = SimAdapterReply::ok();
             bad.echoCommand = 0x77;
             t.uart->replaceNth(3, bad);  // the data frame's write
         }},
        {"adapter gone", [](AdapterE2E& t) { t.bus.removeDevice(kSerial); }},
        {"chip refuses the data",
         [](AdapterE2E& t) { t.serial->addFault({SimFaultAction::Nack, SimStep::AfterData, 0x31, 1, {}, 0}); }},
    };
    const Bytes data = randomBytes(16, 9);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        startUart();
        row.arm(*this);
        EXPECT_NE(proto->BL_WRITE(kFlash, 16, data.data(), 0), 0);
        EXPECT_TRUE(chip->isErased(kFlash, 16));
    }
}

// The I2C protocol class is not part of this build: the slave is driven
// through the I2C link the way that protocol reads 4 bytes.
TEST_F(AdapterE2E, IicSlaveAnswersThroughTheLink)
{
    chip->poke(kFlash, {0xDE, 0xAD, 0xBE, 0xEF});
    auto slave = std::make_shared<SimIicSlave>(*chip);
    adapter->attach(VEXAUSBADAPTER_MODULE_IIC, 0, slave);
    QzUSBAdapter2IIC_Interface link;
    link.ConfigIICEx({QString::fromLatin1(kSerial)}, 0, 3, 400000);
    ASSERT_TRUE(link.Open());
    EXPECT_TRUE(slave->configured());
    uchar b = 0;
    const uchar cmd[2] = {0x11, 0xEE};
    ASSERT_EQ(link.Write(2, cmd), 2);
    ASSERT_EQ(link.Read(1, &b), 1);
    EXPECT_EQ(b, 0x79);
    const uchar addr[5] = {0x08, 0x00, 0x00, 0x00, 0x08};
    ASSERT_EQ(link.Write(5, addr), 5);
    ASSERT_EQ(link.Read(1, &b), 1);
    EXPECT_EQ(b, 0x79);
    const uchar n1 = 0x03, c1 = 0xFC;
    ASSERT_EQ(link.Write(1, &n1), 1);
    ASSERT_EQ(link.Write(1, &c1), 1);
    uchar reply[5] = {};
    ASSERT_EQ(link.Read(5, reply), 5);
    EXPECT_EQ(Bytes(reply, reply + 5), (Bytes{0x79, 0xDE, 0xAD, 0xBE, 0xEF}));
    // Nothing more to say: the read fails rather than inventing bytes.
    EXPECT_EQ(link.Read(1, &b), -1);
    link.Close();
}
