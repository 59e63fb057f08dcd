// The simulated adapter's boot-loader slaves, driven with hand-made adapter
// requests: the SPI slave's busy filler, dummy byte and echo rule, the I2C
// slave's framing, and the faults of a faulty line.
#include "tools/simchip/SimTarget.h"
#include "tools/simchip/adapter_sim/SimAdapterSlaves.h"
#include "tools/simchip/adapter_sim/SimBusSlaves.h"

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

// A faulty line at the adapter's I2C slave, aimed at the nth command with a
// code: a stray byte before its first status, a refusal, a garbled Get ID
// count; a new write drops what the host left unread, a stray byte too.
TEST(SimIicSlave, FaultsAtTheNthCommandAndUnreadRepliesDropped)
{
    SimChipConfig cfg;
    cfg.bootLoaderVersion = 0x31;
    cfg.id = {0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68};
    SimTarget chip(cfg);
    SimIicSlave slave(chip);
    uint32_t status = 0;
    const auto write = [&](Bytes data) {
        Bytes p{0xE8, 0x03, 0, 0, 0x38, 0x00};
        p.insert(p.end(), data.begin(), data.end());
        iic(slave, 0x03, p, &status);
        EXPECT_EQ(status, 0u);
    };
    const auto read = [&](uint8_t n) { return iic(slave, 0x02, {0xE8, 0x03, 0, 0, 0x38, 0x00, n, 0x00}, &status); };

    slave.engine().strayBeforeNext(0x11, 0x42, 2);
    write({0x11, 0xEE});
    EXPECT_EQ(read(1), Bytes{0x79}) << "the first read";
    write({0x08, 0x00, 0x00, 0x00, 0x08});
    EXPECT_EQ(read(1), Bytes{0x79});
    write({0x00, 0xFF});
    EXPECT_EQ(read(1), Bytes{0x79});
    read(4);
    write({0x11, 0xEE});
    EXPECT_EQ(read(1), Bytes{0x42}) << "the second";
    // The ACK behind it goes with the next write, which the loader takes as
    // the address it waits for.
    write({0x08, 0x00, 0x00, 0x00, 0x08});
    EXPECT_EQ(read(1), Bytes{0x79});

    slave.engine().nackNext({0x06, 0, 1});
    write({0x00, 0xFF});  // ends the read above: a bad count complement
    read(1);
    write({0x06, 0xF9});
    EXPECT_EQ(read(1), Bytes{0x1F});

    slave.engine().garbleNextId();
    write({0x06, 0xF9});
    EXPECT_EQ(read(2), (Bytes{0x79, 0xFF}));
}

// CAN: a stray frame before the first answer of the nth command with an
// identifier, a refusal, a garbled Get ID, silence from then on.
TEST(SimBusSlaves, FaultsAtTheNthCommand)
{
    SimChipConfig cfg;
    cfg.id = {0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68};
    SimTarget chip(cfg);
    SimCanSlave can(chip);
    const auto configure = [&] {
        SimAdapterRequest r;
        r.module = VEXAUSBADAPTER_MODULE_CANFD;
        r.command = 0x01;
        r.payload = {1, 0, 0, 0, 1, 0, 0, 0x18, 0x03, 0x04, 0x0F, 3, 1, 1, 2};  // 125 kbit/s
        EXPECT_EQ(can.handle(r).status, 0u);
    };
    const auto send = [&](uint32_t id, Bytes data) {
        SimAdapterRequest r;
        r.module = VEXAUSBADAPTER_MODULE_CANFD;
        r.command = 0x04;
        r.payload = {static_cast<uint8_t>(id), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(data.size())};
        r.payload.insert(r.payload.end(), data.begin(), data.end());
        EXPECT_EQ(can.handle(r).status, 0u);
    };
    const auto answers = [&] {
        std::vector<Bytes> out;
        for (;;) {
            SimAdapterRequest r;
            r.module = VEXAUSBADAPTER_MODULE_CANFD;
            r.command = 0x0D;
            const SimAdapterReply reply = can.handle(r);
            if (reply.data.size() < 12)
                return out;
            out.emplace_back(reply.data.begin() + 12, reply.data.end());
        }
    };
    configure();
    can.strayBeforeNext(0x79, 0x42, 2);
    send(0x79, {});
    EXPECT_EQ(answers(), (std::vector<Bytes>{{0x79}}));
    send(0x79, {});
    EXPECT_EQ(answers(), (std::vector<Bytes>{{0x42}, {0x79}}));
    can.nackNext(0x06, 1);
    send(0x06, {0x00});
    EXPECT_EQ(answers(), (std::vector<Bytes>{{0x1F}}));
    can.garbleNextId();
    send(0x06, {0x00});
    const std::vector<Bytes> id = answers();
    ASSERT_EQ(id.size(), 4u);
    EXPECT_EQ(id[1], Bytes{0xFF});
    EXPECT_EQ(id[2], cfg.id);
    can.fallSilentFromNext(0x11);
    send(0x11, {0x08, 0x00, 0x00, 0x00, 0x03});
    send(0x79, {});
    EXPECT_TRUE(answers().empty());
}
