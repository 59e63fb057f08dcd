// The simulated serial-to-I2C bridge, spoken to with hand-made bridge frames:
// how it frames replies, what answers when no chip does, and the I2C boot
// loader's own replies (GET and Get ID by version, the separately
// acknowledged Extended Erase count, Reset); also the simchip program's
// --link i2c.
#include "tests/simchip/HostSide.h"
#include "tools/simchip/SimI2CBridge.h"
#include "tools/simchip/SimTarget.h"

#include <gtest/gtest.h>

using namespace simtest;

namespace {

Bytes wr(const Bytes& data, bool oneByte = false)
{
    Bytes f{'S', 0x70};
    if (!oneByte)
        f.push_back(uint8_t(data.size() >> 8));
    f.push_back(uint8_t(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    f.push_back('P');
    return f;
}

Bytes rd(int n, bool oneByte = false)
{
    Bytes f{'S', 0x71};
    if (!oneByte)
        f.push_back(uint8_t(n >> 8));
    f.push_back(uint8_t(n));
    f.push_back('P');
    return f;
}

struct Served {
    explicit Served(SimChipConfig cfg = SimChipConfig(), bool oneByte = false) : chip(cfg), bridge(chip)
    {
        bridge.setSingleByteLength(oneByte);
        std::string err;
        started = bridge.start(&err);
        EXPECT_TRUE(started) << err;
    }
    // Sends the frames and reads what a read of n asks for.
    Bytes ask(const Bytes& frames, size_t n, Host& host)
    {
        host.send(frames);
        return host.recv(n);
    }
    SimTarget chip;
    SimI2CBridge bridge;
    bool started = false;
};

} // namespace

TEST(SimI2CBridge, GetAndGetIdFollowTheVersion)
{
    struct Case {
        uint8_t version;
        Bytes get;  // after the ACK
        Bytes id;   // after the ACK
    };
    SimChipConfig cfg;
    cfg.id = {0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68};
    cfg.commands = {0x00, 0x06, 0x11};
    const std::vector<Case> cases = {
        {0x22, {0x04, 0x22, 0x00, 0x06, 0x11, ACK}, {0x56, 0x03, 0x04, 0x01, ACK}},
        {0x24, {0x04, 0x24, 0x00, 0x06, 0x11, ACK}, {0x56, 0x03, 0x04, 0x01, ACK}},
        {0x31, {0x03, 0x31, 0x00, 0x06, 0x11, ACK}, {0x08, 0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68, ACK}},
    };
    for (const Case& c : cases) {
        cfg.bootLoaderVersion = c.version;
        Served s(cfg);
        Host host(s.bridge.slavePath());
        ASSERT_TRUE(host.ok());
        EXPECT_EQ(s.ask(wr(cmd(0x00)) + rd(1) + rd(int(c.get.size())), 1 + c.get.size(), host), Bytes{ACK} + c.get)
            << int(c.version);
        EXPECT_EQ(s.ask(wr(cmd(0x06)) + rd(1 + int(c.id.size())), 1 + c.id.size(), host), Bytes{ACK} + c.id)
            << int(c.version);
    }
}

TEST(SimI2CBridge, ReadWriteAndTheSeparatelyAcknowledgedEraseCount)
{
    Served s;
    Host host(s.bridge.slavePath());
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(s.chip.poke(0x08000400, Bytes(1024, 0x00)));
    // Extended Erase of page 1: the count is acknowledged before the page list.
    EXPECT_EQ(s.ask(wr(cmd(0x44)) + rd(1) + wr({0x00, 0x00, 0x00}) + rd(1), 2, host), (Bytes{ACK, ACK}));
    EXPECT_EQ(s.ask(wr({0x00, 0x01, 0x01}) + rd(1), 1, host), Bytes{ACK});
    EXPECT_TRUE(s.chip.isErased(0x08000400, 1024));
    // Write 4 bytes, read them back.
    EXPECT_EQ(s.ask(wr(cmd(0x31)) + rd(1) + wr(addr(0x08000400)) + rd(1) + wr(block({1, 2, 3, 4})) + rd(1), 3, host),
              (Bytes{ACK, ACK, ACK}));
    EXPECT_EQ(s.ask(wr(cmd(0x11)) + rd(1) + wr(addr(0x08000400)) + rd(1) + wr({0x03}) + wr({0xFC}) + rd(5), 7, host),
              (Bytes{ACK, ACK, ACK, 1, 2, 3, 4}));
    // Reset answers ACK and the chip stays in its boot loader.
    EXPECT_EQ(s.ask(wr({0x22}) + wr({0xDD}) + rd(1), 1, host), Bytes{ACK});
    EXPECT_EQ(s.bridge.resetCount(), 1u);
    EXPECT_EQ(s.bridge.badFrames(), 0u);
}

TEST(SimI2CBridge, WhatAnswersWhenNoChipDoes)
{
    Served s;
    Host host(s.bridge.slavePath());
    ASSERT_TRUE(host.ok());
    // Nothing queued: the idle bus reads 0xFF.
    EXPECT_EQ(s.ask(rd(2), 2, host), (Bytes{0xFF, 0xFF}));
    // Another address: no chip answers, the write is lost.
    EXPECT_EQ(s.ask(Bytes{'S', 0x72, 0x00, 0x02, 0x11, 0xEE, 'P', 'S', 0x73, 0x00, 0x01, 'P'}, 1, host), Bytes{0xFF});
    EXPECT_EQ(s.bridge.commandCount(), 0u);
    s.bridge.setChipPresent(false);
    EXPECT_EQ(s.ask(wr(cmd(0x11)) + rd(1), 1, host), Bytes{0xFF});
    s.bridge.setChipPresent(true);
    // A frame without its stop byte is dropped, as are bytes outside frames.
    host.send(Bytes{0x00, 'S', 0x70, 0x00, 0x02, 0x11, 0xEE, 'X'});
    EXPECT_EQ(s.ask(rd(1), 1, host), Bytes{0xFF});
    EXPECT_EQ(s.bridge.badFrames(), 2u);
    // A bridge that says nothing.
    s.bridge.setBridgeSilent(true);
    host.send(rd(1));
    EXPECT_TRUE(host.quiet().empty());
    s.bridge.setBridgeSilent(false);
    // Faults: a refused command, a read cut short.
    s.bridge.nackNthCommand(1);
    EXPECT_EQ(s.ask(wr(cmd(0x11)) + rd(1), 1, host), Bytes{NACK});
    s.bridge.shortenNthRead(1, 1);
    host.send(wr(cmd(0x00)) + rd(4));
    EXPECT_EQ(host.recv(4, 300), Bytes{ACK});
}

// The faults of a faulty line, aimed at the nth command with a code: a stray
// byte before its first reply, a refusal, silence from then on, and a Get ID
// reply that does not end in ACK. Other commands are not touched.
TEST(SimI2CBridge, FaultsAtTheNthCommandWithACode)
{
    SimChipConfig cfg;
    cfg.id = {0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68};
    cfg.bootLoaderVersion = 0x31;
    const Bytes read4 = wr(cmd(0x11)) + rd(1) + wr({0x08, 0x00, 0x00, 0x00, 0x08}) + rd(1) + wr({0x03}) + wr({0xFC}) +
                        rd(1) + rd(4);
    {
        Served s(cfg);
        Host host(s.bridge.slavePath());
        ASSERT_TRUE(host.ok());
        s.bridge.strayBeforeNext(0x11, 0x42, 2);
        EXPECT_EQ(s.ask(wr(cmd(0x00)) + rd(1), 1, host), Bytes{ACK}) << "another code";
        EXPECT_EQ(s.ask(read4, 7, host), (Bytes{ACK, ACK, ACK, 0xFF, 0xFF, 0xFF, 0xFF})) << "the first read";
        EXPECT_EQ(s.ask(wr(cmd(0x11)) + rd(2), 2, host), (Bytes{0x42, ACK})) << "the second";
    }
    {
        Served s(cfg);
        Host host(s.bridge.slavePath());
        ASSERT_TRUE(host.ok());
        s.bridge.nackNext(0x11);
        EXPECT_EQ(s.ask(wr(cmd(0x11)) + rd(1), 1, host), Bytes{NACK});
        EXPECT_EQ(s.ask(read4, 7, host), (Bytes{ACK, ACK, ACK, 0xFF, 0xFF, 0xFF, 0xFF})) << "once only";
        s.bridge.fallSilentFromNext(0x11);
        EXPECT_EQ(s.ask(wr(cmd(0x11)) + rd(1), 1, host), Bytes{0xFF});
        EXPECT_EQ(s.ask(wr(cmd(0x00)) + rd(1), 1, host), Bytes{0xFF}) << "silent from then on";
    }
    {
        Served s(cfg);
        Host host(s.bridge.slavePath());
        ASSERT_TRUE(host.ok());
        s.bridge.garbleNextId();
        EXPECT_EQ(s.ask(wr(cmd(0x06)) + rd(11), 11, host),
                  (Bytes{ACK, 0x08, 0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68, 0x00}));
        EXPECT_EQ(s.ask(wr(cmd(0x06)) + rd(11), 11, host),
                  (Bytes{ACK, 0x08, 0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68, ACK})) << "once only";
    }
}

TEST(SimI2CBridge, OneByteLengthsAndTheProgram)
{
    Served s(SimChipConfig(), true);
    Host host(s.bridge.slavePath());
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(s.ask(wr(cmd(0x11), true) + rd(1, true), 1, host), Bytes{ACK});

    Program p({"--link", "i2c", "--bl-version", "31"});
    ASSERT_FALSE(p.firstLine.empty());
    Host programHost(p.firstLine);
    ASSERT_TRUE(programHost.ok());
    programHost.send(wr(cmd(0x00)) + rd(3));
    EXPECT_EQ(programHost.recv(3), (Bytes{ACK, 0x0C, 0x31}));
    EXPECT_EQ(p.finish(), 0);

    Program bad({"--link", "spi"});
    EXPECT_EQ(bad.finish(0), 2);
}
