// The simulated adapter's boot-loader slaves, driven with hand-made adapter
// requests: the SPI slave's busy filler, dummy byte and echo rule, and the
// I2C slave's framing.
#include "tools/simchip/SimTarget.h"
#include "tools/simchip/adapter_sim/SimAdapterSlaves.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One mode-0 write-read of the given MOSI bytes; the MISO bytes come back.
Bytes clock(SimSpiSlave& spi, const Bytes& mosi)
{
    SimAdapterRequest r;
    r.module = VEXAUSBADAPTER_MODULE_SPI;
    r.command = 0x03;
    r.payload = {static_cast<uint8_t>(mosi.size()), static_cast<uint8_t>(mosi.size() >> 8)};
    r.payload.insert(r.payload.end(), mosi.begin(), mosi.end());
    const SimAdapterReply reply = spi.handle(r);
    EXPECT_EQ(reply.status, 0u);
    return reply.data;
}

uint8_t poll(SimSpiSlave& spi) { return clock(spi, {0x00}).at(0); }

Bytes iic(SimIicSlave& slave, uint8_t command, Bytes payload, uint32_t* status)
{
    SimAdapterRequest r;
    r.module = VEXAUSBADAPTER_MODULE_IIC;
    r.command = command;
    r.payload = std::move(payload);
    const SimAdapterReply reply = slave.handle(r);
    *status = reply.status;
    return reply.data;
}

} // namespace

TEST(SimSpiSlave, BusyFillerThenAckAndTheEchoRule)
{
    SimTarget chip;
    SimSpiSlave spi(chip);
    spi.setBusyPolls(3);
    EXPECT_EQ(clock(spi, {0x5A}), (Bytes{SimSpiSlave::kIdle}));
    EXPECT_EQ(clock(spi, {0x00, 0x00, 0x00, 0x00}),
              (Bytes{SimSpiSlave::kFiller, SimSpiSlave::kFiller, SimSpiSlave::kFiller, 0x79}));
    clock(spi, {0x79});  // the host's acknowledge
    EXPECT_TRUE(spi.engine().synchronised());

    // Get ID: ACK, then the dummy byte before the count and the ID.
    spi.setBusyPolls(0);
    clock(spi, {0x5A, 0x06, 0xF9});
    EXPECT_EQ(poll(spi), 0x79);
    clock(spi, {0x79});
    const Bytes id = chip.id();
    Bytes want{SimBootEngine::DUMMY, static_cast<uint8_t>(id.size())};
    want.insert(want.end(), id.begin(), id.end());
    want.push_back(0x79);
    EXPECT_EQ(clock(spi, Bytes(want.size(), 0x00)), want);
    clock(spi, {0x79});
    EXPECT_EQ(spi.engine().echoErrors(), 0);

    // A wrong acknowledge abandons the command and is counted.
    clock(spi, {0x5A, 0x06, 0xF9});
    EXPECT_EQ(poll(spi), 0x79);
    clock(spi, {0x55});
    EXPECT_EQ(spi.engine().echoErrors(), 1);
    EXPECT_EQ(poll(spi), SimSpiSlave::kIdle);  // nothing was queued for it
}

TEST(SimSpiSlave, WriteLandsInFlashOnlyWithItsChecksum)
{
    SimTarget chip;
    SimSpiSlave spi(chip);
    spi.setBusyPolls(0);
    clock(spi, {0x5A});
    poll(spi);
    clock(spi, {0x79});
    auto step = [&](const Bytes& out) {
        clock(spi, out);
        const uint8_t a = poll(spi);
        if (a == 0x79)
            clock(spi, {0x79});
        return a;
    };
    EXPECT_EQ(step({0x5A, 0x31, 0xCE}), 0x79);
    EXPECT_EQ(step({0x08, 0x00, 0x00, 0x00, 0x08}), 0x79);
    EXPECT_EQ(step({0x01, 0xAB, 0xCD, 0x01 ^ 0xAB ^ 0xCD ^ 0xFF}), 0x1F);  // wrong checksum
    EXPECT_TRUE(chip.isErased(0x08000000u, 2));
    EXPECT_EQ(step({0x5A, 0x31, 0xCE}), 0x79);
    EXPECT_EQ(step({0x08, 0x00, 0x00, 0x00, 0x08}), 0x79);
    EXPECT_EQ(step({0x01, 0xAB, 0xCD, 0x01 ^ 0xAB ^ 0xCD}), 0x79);
    EXPECT_EQ(chip.peek(0x08000000u, 2), (Bytes{0xAB, 0xCD}));
}

TEST(SimIicSlave, AddressedTransactionsAndVersionedGet)
{
    SimChipConfig cfg;
    cfg.bootLoaderVersion = 0x22;
    SimTarget chip(cfg);
    SimIicSlave slave(chip);
    uint32_t status = 0;
    // Another slave address is not answered.
    iic(slave, 0x03, {0xE8, 0x03, 0, 0, 0x39, 0x00, 0x00, 0xFF}, &status);
    EXPECT_EQ(status, SimIicSlave::kAddressNack);
    // GET for version 0x22: N counts the version byte.
    iic(slave, 0x03, {0xE8, 0x03, 0, 0, 0x38, 0x00, 0x00, 0xFF}, &status);
    EXPECT_EQ(status, 0u);
    const size_t codes = cfg.commands.size();
    const Bytes head = iic(slave, 0x02, {0xE8, 0x03, 0, 0, 0x38, 0x00, 0x03, 0x00}, &status);
    EXPECT_EQ(head, (Bytes{0x79, static_cast<uint8_t>(codes + 1), 0x22}));
    const Bytes rest =
        iic(slave, 0x02, {0xE8, 0x03, 0, 0, 0x38, 0x00, static_cast<uint8_t>(codes + 1), 0x00}, &status);
    ASSERT_EQ(rest.size(), codes + 1);
    EXPECT_EQ(Bytes(rest.begin(), rest.end() - 1), cfg.commands);
    EXPECT_EQ(rest.back(), 0x79);
    // Nothing left to read: the read fails instead of inventing bytes.
    iic(slave, 0x02, {0xE8, 0x03, 0, 0, 0x38, 0x00, 0x01, 0x00}, &status);
    EXPECT_EQ(status, SimIicSlave::kNoData);
}
