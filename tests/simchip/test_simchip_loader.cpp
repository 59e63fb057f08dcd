// The simulated chip's Xmodem loader mode and its OSPI flash, driven with
// hand-made frames over the pseudo-terminal.
#include "HostSide.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"

#include <openssl/evp.h>

using namespace simtest;

namespace {

constexpr uint8_t XACK = 0x06;
constexpr uint8_t XNAK = 0x15;

// The frame is type, sequence, inverted sequence, address low byte first, payload and one sum
// byte. Sequence 1 is followed by 0xFE, and n = 2048 gives 2056 bytes in all. data must not be
// longer than n, because the padding length is an unsigned subtraction that would wrap to a huge
// count.
Bytes loaderBlock(uint8_t type, uint8_t seq, uint32_t address, const Bytes& data, size_t n, int sumDelta = 0)
{
    Bytes b{type, seq, uint8_t(seq ^ 0xFF), uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16),
            uint8_t(address >> 24)};
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), n - data.size(), 0xFF);
    uint8_t sum = 0;
    // The sum starts at index 3, so it covers the address, data and padding but not the type or
    // sequence bytes, and it wraps at 256. A non-zero sumDelta spoils only this last byte.
    for (size_t i = 3; i < b.size(); ++i)
        sum = uint8_t(sum + b[i]);
    b.push_back(uint8_t(sum + sumDelta));
    return b;
}

// Synchronises, then starts the loader with Go 0x20002000.
void enterLoader(Host& h, SimSerialBootloader& bl)
{
    // An ASSERT leaves only this helper, not the test that called it, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE. The 0x7F has to come first, as the Go command is sent to a boot
    // loader that is already synchronised.
    ASSERT_EQ(h.xfer({0x7F}, 1), Bytes{ACK});
    ASSERT_EQ(h.steps({cmd(0x21), addr(0x20002000)}), (Bytes{ACK, ACK}));
    ASSERT_TRUE(bl.loaderRunning());
}

} // namespace

TEST(SimLoader, SpeaksTheLoaderProtocolUntilReset)
{
    SimTarget chip;
    SimSerialBootloader bl(chip);
    ASSERT_TRUE(bl.start());
    Host h(bl.slavePath());
    ASSERT_TRUE(h.ok());
    // Zeros over the first three 4 KB sectors make an erase visible, since erased flash reads
    // 0xFF, and show whether sector 0 was left alone.
    ASSERT_TRUE(chip.poke(0x08000000, Bytes(0x3000, 0x00)));
    ASSERT_NO_FATAL_FAILURE(enterLoader(h, bl));

    // This request is answered with the boot loader's ACK, while the loader commands after it
    // answer XACK or XNAK.
    EXPECT_EQ(h.xfer({0x75}, 1), Bytes{ACK});
    // Erase sectors 1 and 2; a start inside a sector is refused.
    EXPECT_EQ(h.xfer({0x17, 0x00, 0x00, 0x10, 0x00, 0x02, 0x00}, 1), Bytes{XACK});
    EXPECT_TRUE(chip.isErased(0x08001000, 0x2000));
    EXPECT_EQ(chip.peek(0x08000000, 4), Bytes(4, 0x00));
    EXPECT_EQ(h.xfer({0x17, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}, 1), Bytes{XNAK});
    EXPECT_EQ(h.xfer({0x17, 0x00, 0x00, 0x00, 0x10, 0x01, 0x00}, 1), Bytes{XNAK}) << "past the end of flash";

    EXPECT_EQ(h.xfer({0x07, 0x08}, 1), Bytes{XACK});
    EXPECT_EQ(bl.loader().frameSize(), 2048);
    const Bytes data{1, 2, 3, 4, 5};
    // The refused block does not use up sequence 1: the same block with a correct sum is accepted
    // next.
    EXPECT_EQ(h.xfer(loaderBlock(0x02, 1, 0x08001000, data, 2048, 1), 1), Bytes{XNAK}) << "bad checksum";
    EXPECT_EQ(h.xfer(loaderBlock(0x02, 1, 0x08001000, data, 2048), 1), Bytes{XACK});
    EXPECT_EQ(chip.peek(0x08001000, 6), (Bytes{1, 2, 3, 4, 5, 0xFF}));
    // A host that missed an acknowledge sends its block again, so a repeat is acknowledged but not
    // written a second time, and the count below stays at 1.
    EXPECT_EQ(h.xfer(loaderBlock(0x02, 1, 0x08001000, data, 2048), 1), Bytes{XACK}) << "a repeat";
    EXPECT_EQ(bl.loader().blocksWritten(), 1);
    // Sequence 2 is due here. Refusing 3 leaves the expected number unchanged, so the next line
    // still gets through with 2.
    EXPECT_EQ(h.xfer(loaderBlock(0x01, 3, 0x08001800, data, 128), 1), Bytes{XNAK}) << "a block skipped";
    EXPECT_EQ(h.xfer(loaderBlock(0x01, 2, 0x08001800, data, 128), 1), Bytes{XACK});
    // Sequence and checksum are both right in this block, which leaves the address as the only
    // ground for refusal.
    EXPECT_EQ(h.xfer(loaderBlock(0x02, 3, 0x30000000, data, 2048), 1), Bytes{XNAK}) << "no memory there";

    // Digest of the first 8 bytes at 0x08001000.
    Bytes want(32);
    unsigned int len = 0;
    // The expected digest is computed from what the chip really holds: the five data bytes
    // followed by three 0xFF.
    const Bytes region = chip.peek(0x08001000, 8);
    ASSERT_EQ(EVP_Digest(region.data(), region.size(), want.data(), &len, EVP_sha256(), nullptr), 1);
    // The address travels low byte first, 00 10 00 08 for 0x08001000, and the closing 2 covers the
    // 8 bytes hashed above.
    EXPECT_EQ(h.xfer({0x21, 0x00, 0x10, 0x00, 0x08, 0x00, 0x00, 0x02}, 32), want);
    bl.loader().setWrongDigest(true);
    EXPECT_NE(h.xfer({0x21, 0x00, 0x10, 0x00, 0x08, 0x00, 0x00, 0x02}, 32), want);
    EXPECT_EQ(h.xfer({0x04}, 1), Bytes{XACK});
    // No reply is read for this message, so the test polls the loader's recorded result for up to
    // two seconds instead.
    h.send({0x22, 0x01});
    const int64_t until = nowMs() + 2000;
    while (bl.loader().verifyResult() != 1 && nowMs() < until)
        h.quiet(5);
    EXPECT_EQ(bl.loader().verifyResult(), 1);

    // A reset ends the loader and brings back the boot loader, which has to be synchronised with
    // 0x7F again.
    bl.reset();
    EXPECT_FALSE(bl.loaderRunning());
    EXPECT_EQ(h.xfer({0x7F}, 1), Bytes{ACK});
}

TEST(SimLoader, RateChangeRepacesAPacedLine)
{
    SimTarget chip;
    SimSerialBootloader bl(chip);
    ASSERT_TRUE(bl.start());
    // Setting a rate is what makes the line paced; the second chip below skips this call and its
    // rate stays 0.
    bl.setBaudRate(115200);
    Host h(bl.slavePath());
    ASSERT_NO_FATAL_FAILURE(enterLoader(h, bl));
    // The rate is sent low byte first: 00 10 0E 00 is 0x000E1000, or 921600.
    EXPECT_EQ(h.xfer({0x05, 0x00, 0x10, 0x0E, 0x00}, 1), Bytes{XACK});
    EXPECT_EQ(bl.loader().lineBaud(), 921600);
    // The acknowledge leaves at the old rate and the line is re-paced just
    // after it, so the host may see the acknowledge first.
    for (int waited = 0; bl.baudRate() != 921600 && waited < 2000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(bl.baudRate(), 921600);

    SimTarget other;
    SimSerialBootloader unpaced(other);
    ASSERT_TRUE(unpaced.start());
    Host h2(unpaced.slavePath());
    ASSERT_NO_FATAL_FAILURE(enterLoader(h2, unpaced));
    EXPECT_EQ(h2.xfer({0x05, 0x00, 0x10, 0x0E, 0x00}, 1), Bytes{XACK});
    EXPECT_EQ(unpaced.baudRate(), 0) << "an unpaced line stays unpaced";
}

TEST(SimOspi, CommandsAndWindowAccess)
{
    // The external-flash commands are not in the default command list, so each must be added
    // before the chip accepts it.
    SimChipConfig cfg;
    cfg.commands.push_back(0x08);
    cfg.commands.push_back(0x81);
    cfg.commands.push_back(0x84);
    SimTarget chip(cfg);
    SimSerialBootloader bl(chip);
    ASSERT_TRUE(bl.start());
    Host h(bl.slavePath());
    ASSERT_EQ(h.xfer({0x7F}, 1), Bytes{ACK});

    // Nothing reaches a window before its controller is configured.
    EXPECT_EQ(h.steps({cmd(0x11), addr(0x90000000)}), (Bytes{ACK, NACK}));
    // The last byte is the XOR of the three before it. Here 01 ^ 02 ^ 02 = 01 is correct, so the
    // refusal comes from the controller number in the third byte and not from the checksum.
    EXPECT_EQ(h.steps({cmd(0x08), {0x01, 0x02, 0x02, 0x01}}), (Bytes{ACK, NACK})) << "no OSPI2";
    EXPECT_EQ(h.steps({cmd(0x08), {0x01, 0x02, 0x00, 0x00}}), (Bytes{ACK, NACK})) << "bad XOR";
    // Controller 0 serves the window at 0x90000000 and controller 1 the one at 0x70000000. The XOR
    // is 01 ^ 02 ^ 00 = 03.
    EXPECT_EQ(h.steps({cmd(0x08), {0x01, 0x02, 0x00, 0x03}}), (Bytes{ACK, ACK}));
    EXPECT_TRUE(bl.ospi().configured(0));
    EXPECT_FALSE(bl.ospi().configured(1));
    EXPECT_EQ(h.steps({cmd(0x81), {0x0F, 0, 0, 0, 0, 0x0F}}), (Bytes{ACK, ACK}));
    // The pin bytes are recorded without their checksum, one entry for each accepted command.
    EXPECT_EQ(bl.ospi().pins(), (std::vector<Bytes>{{0x0F, 0, 0, 0, 0}}));

    bl.ospi().poke(0, 0x2000, Bytes(16, 0x00));
    // addr() is reused to send the sector index as a checksummed 32-bit number. Offset 0x2010 lies
    // in 4 KB sector 2, so index 3 contradicts the address and is refused only once both are
    // known.
    EXPECT_EQ(h.steps({cmd(0x84), addr(0x90002010), addr(3)}), (Bytes{ACK, ACK, NACK})) << "index of another sector";
    EXPECT_EQ(h.steps({cmd(0x84), addr(0x70002000)}), (Bytes{ACK, NACK})) << "window 1 not configured";
    // The address may point inside the sector: the erase still clears from the sector's start at
    // 0x2000, as the next line checks.
    EXPECT_EQ(h.steps({cmd(0x84), addr(0x90002010), addr(2)}), (Bytes{ACK, ACK, ACK}));
    EXPECT_EQ(bl.ospi().peek(0, 0x2000, 16), Bytes(16, 0xFF));

    // Write and read back in the window.
    EXPECT_EQ(h.steps({cmd(0x31), addr(0x90002000), block({0xDE, 0xAD, 0xBE, 0xEF})}), (Bytes{ACK, ACK, ACK}));
    // The count byte is the length less one, followed by its complement, so 0x03 asks for 4 bytes.
    // The final 5 is the last step's reply length: one ACK and those 4 bytes.
    EXPECT_EQ(h.steps({cmd(0x11), addr(0x90002000), {0x03, 0xFC}}, 5), (Bytes{ACK, ACK, ACK, 0xDE, 0xAD, 0xBE, 0xEF}));
    // The start address is still inside the flash and is acknowledged. Four bytes from there would
    // end at 0x90100001, which can be judged only after the count arrives.
    EXPECT_EQ(h.steps({cmd(0x11), addr(0x900FFFFE), {0x03, 0xFC}}), (Bytes{ACK, ACK, NACK})) << "past the flash's end";
}

TEST(SimLoader, ProgramServesTheOspiFlashOnRequest)
{
    Program p({"--ospi-kb", "64"});
    ASSERT_EQ(p.firstLine.rfind("/dev/", 0), 0u) << p.firstLine;
    {
        Host h(p.firstLine);
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(h.xfer({0x7F}, 1), Bytes{ACK});
        EXPECT_EQ(h.steps({cmd(0x08), {0x00, 0x00, 0x01, 0x01}}), (Bytes{ACK, ACK}));
        // 64 KB is 0x10000 bytes, so this reads the last four of the window, and the next read
        // starts at the first address beyond it.
        EXPECT_EQ(h.steps({cmd(0x11), addr(0x7000FFFC), {0x03, 0xFC}}, 5), (Bytes{ACK, ACK, ACK, 0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(h.steps({cmd(0x11), addr(0x70010000)}), (Bytes{ACK, NACK})) << "64 KB of external flash";
    }
    // The host object is gone by now, as its scope has closed. An interrupt counts as a normal end
    // with status 0, unlike the status 2 for a bad option below.
    EXPECT_EQ(p.finish(SIGINT), 0);

    Program plain({"--flash-kb", "16"});
    ASSERT_EQ(plain.firstLine.rfind("/dev/", 0), 0u) << plain.firstLine;
    {
        Host h(plain.firstLine);
        EXPECT_EQ(h.xfer({0x7F}, 1), Bytes{ACK});
        EXPECT_EQ(h.xfer(cmd(0x08), 1), Bytes{NACK}) << "no OSPI commands unless asked for";
    }
    EXPECT_EQ(plain.finish(SIGINT), 0);
    Program bad({"--ospi-kb", "0"});
    EXPECT_EQ(bad.finish(0), 2);
}
