// The simulated chip's serial boot loader, driven with hand-made host frames
// over a real pseudo-terminal.
#include "HostSide.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace simtest;

// Fixture with one simulated chip, its serial boot loader and a host on the loader's
// pseudo-terminal. Nothing is built until start(), so a test edits cfg first and then calls
// start() or startSynced(). The chip pointer gives a direct way into memory (poke, peek, isErased)
// beside the serial line, which lets a test set up and check contents without relying on the
// commands it tests. The members' order matters: host is destroyed first, then bl, then the target
// that bl was built on.
class SimChip : public ::testing::Test {
public: // the fault table reaches the helpers through lambdas
    // Has to return void, because the ASSERT_ macros leave the function with a plain return.
    void start()
    {
        // On a second call in one test the old target goes here, while the old loader built on it
        // lives until the next line. Tests that call start() in a loop therefore end each round
        // with bl->stop().
        chip.reset(new SimTarget(cfg));
        bl.reset(new SimSerialBootloader(*chip));
        std::string err;
        ASSERT_TRUE(bl->start(&err)) << err;
        host.reset(new Host(bl->slavePath()));
        ASSERT_TRUE(host->ok());
    }
    void startSynced()
    {
        start();
        ASSERT_EQ(host->xfer({0x7F}, 1), Bytes{ACK});
    }
    // Read Memory as the host frames it: {ACK, ACK, ACK, data} or the replies up to a refusal.
    Bytes read(uint32_t a, size_t len)
    {
        // The count byte is the length less one, followed by its complement: 4 bytes are asked for
        // with 0x03, 0xFC, and 256 with 0xFF, 0x00. So len has to be 1 to 256; a 0 would wrap to
        // 0xFF and ask for 256. The last step expects len + 1 bytes, the ACK and the data.
        return host->steps({cmd(0x11), addr(a), {uint8_t(len - 1), uint8_t((len - 1) ^ 0xFF)}}, len + 1);
    }
    Bytes readData(uint32_t a, size_t len)
    {
        const Bytes r = read(a, len);
        // The size is tested first, so the indexing below is never reached with a short reply. A
        // refusal such as {ACK, NACK} comes back as an empty result, which then fails the caller's
        // comparison with the data.
        if (r.size() != len + 3 || r[0] != ACK || r[1] != ACK || r[2] != ACK)
            return {};
        return Bytes(r.begin() + 3, r.end());
    }
    // Write Memory; the replies up to the first that is not ACK.
    Bytes write(uint32_t a, const Bytes& data) { return host->steps({cmd(0x31), addr(a), block(data)}); }
    // Sends the frame only if the command itself was acknowledged, and joins both answers. {NACK}
    // alone thus means the command was refused, and {ACK, NACK} that its frame was.
    Bytes twoStep(uint8_t code, const Bytes& rest, size_t lastLen = 1)
    {
        Bytes r = host->xfer(cmd(code), 1);
        if (r != Bytes{ACK})
            return r;
        return r + host->xfer(rest, lastLen);
    }

    SimChipConfig cfg;
    std::unique_ptr<SimTarget> chip;
    std::unique_ptr<SimSerialBootloader> bl;
    std::unique_ptr<Host> host;
};

const Bytes kAckAck{ACK, ACK};
const Bytes kAckAckAck{ACK, ACK, ACK};

// ---------------------------------------------------------------- basics

TEST_F(SimChip, SynchronisesOnlyOnSyncByteAndTakesLaterOnesAsCommandBytes)
{
    start();
    // The first two bytes are a complete Get command, code 0x00 and complement 0xFF, so even a
    // well-formed frame gets no answer before synchronisation.
    host->send({0x00, 0xFF, 0x11, 0x55});
    EXPECT_TRUE(host->quiet().empty()) << "bytes before the sync byte are ignored";
    EXPECT_FALSE(bl->isSynchronised());
    EXPECT_EQ(host->xfer({0x7F}, 1), Bytes{ACK});
    EXPECT_TRUE(bl->isSynchronised());
    // As a real loader: a lone 0x7F is a command code waiting for its
    // complement; the next byte completes a pair that is refused.
    host->send({0x7F});
    EXPECT_TRUE(host->quiet().empty()) << "a lone 0x7F is answered nothing";
    // The complement of 0x7F is 0x80, so a second 0x7F makes a bad pair. Later tests send this
    // pair to tell the states apart: a synchronised chip answers NACK, an unsynchronised one ACK.
    EXPECT_EQ(host->xfer({0x7F}, 1), Bytes{NACK});
    EXPECT_EQ(bl->baudRate(), 0) << "pacing is off by default";
}

TEST_F(SimChip, IdentificationRepliesAreExact)
{
    cfg.id = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    cfg.bootLoaderVersion = 0x31;
    // Also decides which codes the chip accepts: 0x43 is missing here and is refused below. The
    // Get reply counts these seven codes without the version byte, so it is ACK, 7, 0x31, the
    // codes and ACK, 11 bytes in all.
    cfg.commands = {0x00, 0x01, 0x06, 0x11, 0x21, 0x31, 0x44};
    startSynced();
    struct Case {
        Bytes frame;
        Bytes reply;
    } cases[] = {
        {cmd(0x00), {ACK, 7, 0x31, 0x00, 0x01, 0x06, 0x11, 0x21, 0x31, 0x44, ACK}},
        {cmd(0x01), {ACK, 0x31, 0x00, 0x00, ACK}},
        {cmd(0x06), {ACK, 8, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, ACK}},
        {cmd(0x43), {NACK}},             // not in this chip's list
        {cmd(0x02), {NACK}},             // Get ID is 0x06 on these boot loaders
        {{0x00, 0x00}, {NACK}},          // wrong complement
        {cmd(0x99), {NACK}},             // unknown
    };
    for (const Case& c : cases)
        EXPECT_EQ(host->xfer(c.frame, c.reply.size()), c.reply) << int(c.frame[0]);
    EXPECT_TRUE(host->quiet().empty());
}

TEST_F(SimChip, ReadsMemorySizeRegistersAndOptionBytes)
{
    cfg.flashSize = 64 * 1024;
    // A value whose two bytes differ, so that the register read below shows the byte order: 0x0200
    // arrives as 0x00, 0x02, after 64 KB as 0x40, 0x00.
    cfg.sramSizeKB = 0x0200;
    startSynced();
    ASSERT_TRUE(chip->poke(0x08000100, {1, 2, 3, 4, 5}));
    EXPECT_EQ(readData(0x08000100, 5), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(readData(0x1FFFF7E0, 4), (Bytes{0x40, 0x00, 0x00, 0x02})) << "flash KB then SRAM KB, little-endian";
    EXPECT_EQ(readData(0x1FFFF800, 2), (Bytes{0xA5, 0x5A}));
    // The longest read there is, ending exactly at the end of flash: 0x0800FF00 + 0x100 is
    // 0x08010000, the first address past 64 KB. It has to succeed, while the 32 bytes from
    // 0x0800FFF0 in the table below end 16 bytes too far and are refused.
    Bytes whole = readData(0x0800FF00, 256);
    ASSERT_EQ(whole.size(), 256u);
    EXPECT_EQ(whole, Bytes(256, 0xFF));

    struct Refusal {
        const char* what;
        Bytes addrFrame;
        // Left empty where the address is already refused; the loop then sends no third frame,
        // which the chip would otherwise take as the start of a new command.
        Bytes count;
        Bytes reply;
    } refusals[] = {
        {"unmapped", addr(0x30000000), {}, {ACK, NACK}},
        {"bad address checksum", Bytes{0x08, 0, 0, 0, 0x00}, {}, {ACK, NACK}},
        {"bad count complement", addr(0x08000000), {0x03, 0x00}, {ACK, ACK, NACK}},
        {"runs off the end of flash", addr(0x0800FFF0), {0x1F, 0xE0}, {ACK, ACK, NACK}},
    };
    for (const Refusal& r : refusals) {
        std::vector<Bytes> frames{cmd(0x11), r.addrFrame};
        if (!r.count.empty())
            frames.push_back(r.count);
        const Bytes got = host->steps(frames);
        EXPECT_EQ(got, r.reply) << r.what;
        EXPECT_TRUE(host->quiet(50).empty()) << r.what;
    }
}

// ---------------------------------------------------------------- write / erase

TEST_F(SimChip, FlashProgrammingOnlyClearsBitsSramStoresBytes)
{
    startSynced();
    EXPECT_EQ(write(0x08000000, {0xF0, 0xF0, 0xFF, 0x3C}), kAckAckAck);
    // Programming ANDs the new bytes into the old: 0xF0 & 0x0F = 0x00, 0xF0 & 0xFF = 0xF0, 0xFF &
    // 0x00 = 0x00, 0x3C & 0xFF = 0x3C. The same kind of overwrite in SRAM below simply keeps the
    // second value.
    EXPECT_EQ(write(0x08000000, {0x0F, 0xFF, 0x00, 0xFF}), kAckAckAck);
    EXPECT_EQ(chip->peek(0x08000000, 4), (Bytes{0x00, 0xF0, 0x00, 0x3C}));

    EXPECT_EQ(write(0x20000000, {0xF0, 0x0F, 0x00, 0x00}), kAckAckAck);
    EXPECT_EQ(write(0x20000000, {0x0F, 0xF0, 0x00, 0x00}), kAckAckAck);
    EXPECT_EQ(chip->peek(0x20000000, 2), (Bytes{0x0F, 0xF0}));

    // Odd, unaligned write across a page boundary, padded the way the host pads it.
    Bytes data{1, 2, 3, 4, 5};
    Bytes padded = data + Bytes{0xFF, 0xFF, 0xFF};
    // With 1024-byte pages, two of the eight bytes fall into page 0 and six into page 1. The 0xFF
    // padding clears no bits, so it leaves erased flash as it was.
    EXPECT_EQ(write(0x080003FE, padded), kAckAckAck);
    EXPECT_EQ(chip->peek(0x080003FE, 8), padded);
    EXPECT_EQ(readData(0x080003FE, 5), data);
}

TEST_F(SimChip, RefusedWritesChangeNothing)
{
    startSynced();
    // Bad checksum.
    Bytes frame = block({1, 2, 3, 4});
    // Spoils only the checksum at the end of the block; command and address stay right, hence two
    // ACKs before the NACK.
    frame.back() ^= 0x01;
    EXPECT_EQ(host->steps({cmd(0x31), addr(0x08000000), frame}),
              (Bytes{ACK, ACK, NACK}));
    // Start outside memory, and a block that runs off the end of flash.
    EXPECT_EQ(write(0x30000000, {1, 2, 3, 4}), (Bytes{ACK, NACK}));
    // Flash is 128 KB here and ends at 0x08020000, so the first four bytes would fit and the last
    // four would not. The isErased check at 0x0801FFFC below proves that the fitting half is not
    // written either.
    EXPECT_EQ(write(0x0801FFFC, Bytes(8, 0)), (Bytes{ACK, ACK, NACK}));
    // The size registers are read-only.
    EXPECT_EQ(write(0x1FFFF7E0, {0, 0, 0, 0}), (Bytes{ACK, ACK, NACK}));
    EXPECT_TRUE(chip->isErased(0x08000000, 4));
    EXPECT_TRUE(chip->isErased(0x0801FFFC, 4));
    EXPECT_EQ(chip->peek(0x1FFFF7E0, 2), (Bytes{0x80, 0x00}));
}

TEST_F(SimChip, EveryEraseForm)
{
    cfg.bank0Pages = 64;
    cfg.regions = {{SimRegionKind::DataFlash, 0x08080000, 4096, 1024, 0xFF},
                   {SimRegionKind::Rram, 0x10000000, 2048, 512, 0xFF}};
    const uint32_t P = 1024, F = 0x08000000, D = 0x08080000, R = 0x10000000;
    // Zeroes flash, data flash and RRAM before each case, since erased bytes read 0xFF and an
    // erase of already blank memory would prove nothing.
    auto fill = [&] {
        chip->poke(F, Bytes(128 * P, 0x00));
        chip->poke(D, Bytes(4096, 0x00));
        chip->poke(R, Bytes(2048, 0x00));
    };
    auto pageErased = [&](uint32_t p) { return chip->isErased(F + p * P, P); };
    struct Case {
        const char* what;
        // For 0x43 the frame is the page count less one, the page numbers and the XOR of them all:
        // 0x01 ^ 0x09 ^ 0x05 = 0x0D. For 0x44 count and pages are 16 bits wide, high byte first,
        // and a first byte of 0xFF marks a special erase, as in 0xFF ^ 0xFB = 0x04.
        Bytes frame; // after the command's ACK
        std::vector<uint32_t> erased;
        std::vector<uint32_t> kept;
        bool dataFlash, rram;
    } cases[] = {
        {"0x43 mass", Bytes{0xFF, 0x00}, {0, 64, 127}, {}, false, false},
        {"0x43 pages 5 and 9", Bytes{0x01, 0x09, 0x05, 0x0D}, {5, 9}, {4, 6, 8, 10}, false, false},
        {"0x44 page 0x0041", Bytes{0x00, 0x00, 0x00, 0x41, 0x41}, {65}, {64, 66}, false, false},
        {"0x44 mass", Bytes{0xFF, 0xFF, 0x00}, {0, 127}, {}, false, false},
        {"0x44 bank 0", Bytes{0xFF, 0xFE, 0x01}, {0, 63}, {64, 127}, false, false},
        {"0x44 bank 1", Bytes{0xFF, 0xFD, 0x02}, {64, 127}, {0, 63}, false, false},
        {"0x44 full RRAM", Bytes{0xFF, 0xFC, 0x03}, {}, {0, 127}, false, true},
        {"0x44 all flash", Bytes{0xFF, 0xFB, 0x04}, {0, 127}, {}, true, false},
        {"0x44 data flash", Bytes{0xFF, 0xFA, 0x05}, {}, {0, 127}, true, false},
    };
    startSynced();
    for (const Case& c : cases) {
        fill();
        // The command code is taken from the label's fourth character, so each label in the table
        // has to begin with 0x43 or 0x44.
        const uint8_t code = c.what[3] == '3' ? 0x43 : 0x44;
        EXPECT_EQ(twoStep(code, c.frame), kAckAck) << c.what;
        for (uint32_t p : c.erased)
            EXPECT_TRUE(pageErased(p)) << c.what << " page " << p;
        for (uint32_t p : c.kept)
            EXPECT_FALSE(pageErased(p)) << c.what << " page " << p;
        EXPECT_EQ(chip->isErased(D, 4096), c.dataFlash) << c.what;
        EXPECT_EQ(chip->isErased(R, 2048), c.rram) << c.what;
    }

    // Refusals leave everything as it was.
    struct Refusal {
        const char* what;
        uint8_t code;
        Bytes frame;
    } refusals[] = {
        {"page out of range", 0x44, Bytes{0x00, 0x01, 0x00, 0x05, 0x00, 0x80, 0x84}},
        {"bad checksum", 0x43, Bytes{0x00, 0x05, 0x04}},
        {"mass erase with a bad second byte", 0x43, Bytes{0xFF, 0x01}},
        {"reserved special code", 0x44, Bytes{0xFF, 0xF5, 0x0A}},
    };
    // The out-of-range case lists page 5, which exists, and page 128, which does not. Page 5 has
    // to survive, so the whole list is checked before a page is erased. The reserved code carries
    // a right checksum, 0xFF ^ 0xF5 = 0x0A, and is refused for the code itself.
    for (const Refusal& r : refusals) {
        fill();
        EXPECT_EQ(twoStep(r.code, r.frame), (Bytes{ACK, NACK})) << r.what;
        EXPECT_FALSE(pageErased(5)) << r.what;
    }
}

TEST_F(SimChip, SpecialErasesWithoutTheMemoryAreRefused)
{
    startSynced(); // one bank, no data flash, no RRAM
    // The checksums are right (0xFF ^ 0xFD = 0x02), so these refusals come from the missing bank
    // or memory and not from a damaged frame.
    EXPECT_EQ(twoStep(0x44, {0xFF, 0xFD, 0x02}), (Bytes{ACK, NACK}));
    EXPECT_EQ(twoStep(0x44, {0xFF, 0xFC, 0x03}), (Bytes{ACK, NACK}));
    EXPECT_EQ(twoStep(0x44, {0xFF, 0xFA, 0x05}), (Bytes{ACK, NACK}));
    EXPECT_EQ(twoStep(0x44, {0xFF, 0xFE, 0x01}), kAckAck) << "bank 0 is the whole flash";
}

// ---------------------------------------------------------------- protection

TEST_F(SimChip, ReadoutProtectRefusesAccessAndUnprotectMassErases)
{
    startSynced();
    ASSERT_TRUE(chip->poke(0x08000000, {0x11, 0x22}));
    EXPECT_EQ(host->xfer(cmd(0x82), 2), kAckAck);
    EXPECT_TRUE(chip->isReadProtected());
    EXPECT_EQ(chip->optionBytes(0x1FFFF800)[0], 0x00);
    EXPECT_EQ(chip->optionBytes(0x1FFFF800)[1], 0xFF);

    // Each of these is refused at the command byte, before an address or data is taken, so one
    // NACK is the whole answer. 0x92 is absent because it is the way out of protection and is
    // accepted below.
    for (uint8_t refused : {0x11, 0x31, 0x21, 0x43, 0x44, 0x63, 0x73, 0x82})
        EXPECT_EQ(host->xfer(cmd(refused), 1), Bytes{NACK}) << int(refused);
    EXPECT_EQ(host->xfer(cmd(0x06), 11).size(), 11u) << "Get ID still answers";
    EXPECT_TRUE(host->quiet(50).empty());

    EXPECT_EQ(host->xfer(cmd(0x92), 2), kAckAck);
    EXPECT_FALSE(chip->isReadProtected());
    EXPECT_EQ(chip->optionBytes(0x1FFFF800)[0], 0xA5);
    EXPECT_EQ(chip->optionBytes(0x1FFFF800)[1], 0x5A);
    EXPECT_EQ(readData(0x08000000, 2), (Bytes{0xFF, 0xFF})) << "unprotect mass-erased the flash";
}

TEST_F(SimChip, SingleAckChipsAnswerProtectionCommandsOnce)
{
    cfg.singleAckProtection = true;
    startSynced();
    // The order matters: 0x82 turns readout protection on, and 0x73 is refused while it is on, so
    // 0x92 has to come between them. The quiet check after each ACK is what would catch a second
    // one.
    for (uint8_t code : {0x82, 0x92, 0x73}) {
        EXPECT_EQ(host->xfer(cmd(code), 1), Bytes{ACK}) << int(code);
        EXPECT_TRUE(host->quiet(100).empty()) << int(code);
    }
    EXPECT_FALSE(chip->isReadProtected());
}

TEST_F(SimChip, WriteProtectionRefusesWritesAndErasesOfItsPages)
{
    startSynced(); // 4 pages per WRP bit
    // Protect groups 1 and 9: pages 4-7 and 36-39.
    EXPECT_EQ(twoStep(0x63, block({1, 9})), kAckAck);
    EXPECT_TRUE(chip->isPageWriteProtected(4));
    EXPECT_TRUE(chip->isPageWriteProtected(39));
    EXPECT_FALSE(chip->isPageWriteProtected(3));
    // Group 1 is bit 1 of the first WRP byte and group 9 is bit 1 of the second, since 9 = 8 + 1.
    // Clearing bit 1 of 0xFF gives 0xFD, and its complement is 0x02.
    EXPECT_EQ(readData(0x1FFFF808, 4), (Bytes{0xFD, 0x02, 0xFD, 0x02})) << "WRP bits clear, complements follow";

    EXPECT_EQ(write(0x08000000 + 4 * 1024, {0, 0, 0, 0}), (Bytes{ACK, ACK, NACK}));
    // The first four bytes belong to page 3, which is not protected, yet they must not be written
    // either; the next check covers both halves.
    EXPECT_EQ(write(0x08000000 + 4 * 1024 - 4, Bytes(8, 0)), (Bytes{ACK, ACK, NACK})) << "straddles into page 4";
    EXPECT_TRUE(chip->isErased(0x08000000 + 4 * 1024 - 4, 8));
    EXPECT_EQ(twoStep(0x44, {0x00, 0x00, 0x00, 0x05, 0x05}), (Bytes{ACK, NACK}));
    EXPECT_EQ(twoStep(0x44, {0xFF, 0xFF, 0x00}), (Bytes{ACK, NACK})) << "mass erase refused over protected pages";
    EXPECT_EQ(write(0x08000000, {0, 0, 0, 0}), kAckAckAck);

    // The 128 pages at four per bit make groups 0 to 31, so 32 is the first number without a bit.
    EXPECT_EQ(twoStep(0x63, block({32})), (Bytes{ACK, NACK})) << "group beyond the WRP bytes";
    EXPECT_EQ(host->xfer(cmd(0x73), 2), kAckAck);
    EXPECT_FALSE(chip->isPageWriteProtected(4));
    EXPECT_EQ(write(0x08000000 + 4 * 1024, {0, 0, 0, 0}), kAckAckAck);
}

TEST_F(SimChip, CnvmProtectionCoversTheRramPages)
{
    cfg.regions = {{SimRegionKind::Rram, 0x10000000, 2048, 512, 0xFF}};
    cfg.cnvmWrpOffsets = {4};
    // Codes outside cfg.commands are refused, so the commands that set and clear this protection
    // are added before the start.
    cfg.commands.push_back(0x65);
    cfg.commands.push_back(0x75);
    startSynced();
    EXPECT_EQ(twoStep(0x65, block({2})), kAckAck);
    // Group 2 covers the 512-byte page at 0x10000400, while the page at the start of the RRAM
    // stays writable.
    EXPECT_EQ(write(0x10000000 + 2 * 512, {1, 2, 3, 4}), (Bytes{ACK, ACK, NACK}));
    EXPECT_EQ(write(0x10000000, {1, 2, 3, 4}), kAckAckAck);
    // Would show any AND with the old contents: 5 & 1 is 1 and 8 & 4 is 0, but the bytes read back
    // are 5 to 8.
    EXPECT_EQ(write(0x10000000, {5, 6, 7, 8}), kAckAckAck);
    EXPECT_EQ(chip->peek(0x10000000, 4), (Bytes{5, 6, 7, 8})) << "RRAM stores bytes as written";
    EXPECT_EQ(host->xfer(cmd(0x75), 2), kAckAck);
    EXPECT_EQ(write(0x10000000 + 2 * 512, {1, 2, 3, 4}), kAckAckAck);
}

TEST_F(SimChip, OptionByteWritesTakeEffectOnTheNextRead)
{
    startSynced();
    // The whole 16-byte block is read, changed and written back, so the bytes the test does not
    // mean to touch, the 0xA5, 0x5A pair at the front among them, keep their values. Offset 8 is
    // the WRP byte at 0x1FFFF808.
    Bytes ob = readData(0x1FFFF800, 16);
    ASSERT_EQ(ob.size(), 16u);
    ob[8] = 0xFE; // WRP0 bit 0: pages 0-3
    ob[9] = 0x01;
    EXPECT_EQ(write(0x1FFFF800, ob), kAckAckAck);
    EXPECT_EQ(readData(0x1FFFF800, 16), ob);
    EXPECT_TRUE(chip->isPageWriteProtected(0));
    EXPECT_EQ(write(0x08000000, {0, 0, 0, 0}), (Bytes{ACK, ACK, NACK}));

    ob[0] = 0xAF; // any SPC value but the unprotected one protects
    EXPECT_EQ(write(0x1FFFF800, ob), kAckAckAck);
    EXPECT_TRUE(chip->isReadProtected());
    // The refusal comes at the command byte, so the new protection already applies without a reset
    // in between.
    EXPECT_EQ(host->xfer(cmd(0x11), 1), Bytes{NACK});
}

// ---------------------------------------------------------------- go / reset

TEST_F(SimChip, GoLeavesTheBootLoaderUntilReset)
{
    startSynced();
    // The refused jump leaves the loader running and synchronised, otherwise the second Go could
    // not be acknowledged.
    EXPECT_EQ(twoStep(0x21, addr(0x30000000)), (Bytes{ACK, NACK})) << "no code there";
    EXPECT_EQ(twoStep(0x21, addr(0x08000400)), kAckAck);
    EXPECT_TRUE(bl->hasJumped());
    EXPECT_EQ(bl->jumpAddress(), 0x08000400u);
    host->send({0x7F});
    host->send(cmd(0x00));
    EXPECT_TRUE(host->quiet().empty());

    bl->reset();
    EXPECT_FALSE(bl->hasJumped());
    EXPECT_TRUE(bl->inBootLoader());
    EXPECT_EQ(host->xfer({0x7F}, 1), Bytes{ACK});

    bl->reset(false); // boot pin low: the application runs
    host->send({0x7F});
    EXPECT_TRUE(host->quiet().empty());
}

TEST_F(SimChip, ResetAbandonsAHalfReceivedFrame)
{
    startSynced();
    host->send(cmd(0x31));
    EXPECT_EQ(host->recv(1), Bytes{ACK});
    host->send({0x08, 0x00}); // half an address
    // Without the reset the loader would still be waiting for address bytes and would swallow the
    // next 0x7F as one of them instead of answering it as a sync byte.
    bl->reset();
    EXPECT_FALSE(bl->isSynchronised());
    EXPECT_EQ(host->xfer({0x7F}, 1), Bytes{ACK});
    EXPECT_EQ(host->xfer(cmd(0x01), 5).size(), 5u);
}

// ---------------------------------------------------------------- faults

TEST_F(SimChip, NackAtEachStepOfEachCommand)
{
    struct Case {
        const char* what;
        SimFault fault;
        // Takes the fixture as an argument because the table is built before any chip exists; each
        // entry runs only after startSynced() has made the chip and host of its round. The number
        // of ACKs before the NACK in the expected reply shows which step refused.
        std::function<Bytes(SimChip&)> exchange;
        Bytes expected;
    };
    auto fault = [](int code, SimStep step) {
        SimFault f;
        f.commandCode = code;
        f.step = step;
        return f;
    };
    const std::vector<Case> cases = {
        {"get / command", fault(0x00, SimStep::AfterCommand), [](SimChip& t) { return t.host->xfer(cmd(0x00), 1); }, {NACK}},
        {"get id / data", fault(0x06, SimStep::AfterData), [](SimChip& t) { return t.host->xfer(cmd(0x06), 2); }, {ACK, NACK}},
        {"read / command", fault(0x11, SimStep::AfterCommand), [](SimChip& t) { return t.read(0x08000000, 4); }, {NACK}},
        {"read / address", fault(0x11, SimStep::AfterAddress), [](SimChip& t) { return t.read(0x08000000, 4); }, {ACK, NACK}},
        {"read / data", fault(0x11, SimStep::AfterData), [](SimChip& t) { return t.read(0x08000000, 4); }, {ACK, ACK, NACK}},
        {"write / address", fault(0x31, SimStep::AfterAddress), [](SimChip& t) { return t.write(0x08000000, {0, 0, 0, 0}); }, {ACK, NACK}},
        {"write / data", fault(0x31, SimStep::AfterData), [](SimChip& t) { return t.write(0x08000000, {0, 0, 0, 0}); }, {ACK, ACK, NACK}},
        {"erase / data", fault(0x44, SimStep::AfterData), [](SimChip& t) { return t.twoStep(0x44, {0xFF, 0xFF, 0x00}); }, {ACK, NACK}},
        {"go / address", fault(0x21, SimStep::AfterAddress), [](SimChip& t) { return t.twoStep(0x21, addr(0x08000000)); }, {ACK, NACK}},
        {"readout protect / second ack", fault(0x82, SimStep::AfterData), [](SimChip& t) { return t.host->xfer(cmd(0x82), 2); }, {ACK, NACK}},
        {"write protect / data", fault(0x63, SimStep::AfterData), [](SimChip& t) { return t.twoStep(0x63, block({0})); }, {ACK, NACK}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startSynced();
        // Nonzero, non-blank contents, so that both a write of zeros and an erase that went
        // through despite the NACK would be seen.
        chip->poke(0x08000000, {1, 2, 3, 4});
        bl->addFault(c.fault);
        EXPECT_EQ(c.exchange(*this), c.expected);
        EXPECT_TRUE(host->quiet(50).empty());
        // Nothing changed, and the next command of the same kind goes through.
        EXPECT_EQ(chip->peek(0x08000000, 4), (Bytes{1, 2, 3, 4}));
        EXPECT_FALSE(chip->isReadProtected());
        EXPECT_FALSE(chip->isPageWriteProtected(0));
        EXPECT_FALSE(bl->hasJumped());
        // For the three read faults this is the very command that was refused, so it also proves
        // that a fault is used up once it has fired.
        EXPECT_EQ(readData(0x08000000, 4), (Bytes{1, 2, 3, 4}));
        bl->stop();
    }
}

TEST_F(SimChip, NthCommandCountsFromWhenTheFaultIsAdded)
{
    startSynced();
    bl->nackNthCommand(2);
    EXPECT_EQ(host->xfer(cmd(0x01), 5).size(), 5u);
    EXPECT_EQ(host->xfer(cmd(0x01), 1), Bytes{NACK});
    EXPECT_EQ(host->xfer(cmd(0x01), 5).size(), 5u) << "fires once";

    SimFault f; // the second Write Memory only
    f.commandCode = 0x31;
    f.nth = 2;
    f.step = SimStep::AfterData;
    bl->addFault(f);
    EXPECT_EQ(write(0x08000000, {0, 0, 0, 0}), kAckAckAck);
    // A command of another code in between: the fault counts only 0x31, so the next Write Memory
    // is still the second and is the one refused.
    EXPECT_EQ(host->xfer(cmd(0x01), 5).size(), 5u);
    EXPECT_EQ(write(0x08000004, {0, 0, 0, 0}), (Bytes{ACK, ACK, NACK}));
    EXPECT_EQ(write(0x08000008, {0, 0, 0, 0}), kAckAckAck);
    EXPECT_TRUE(chip->isErased(0x08000004, 4));
}

TEST_F(SimChip, FallsSilentFromCommandNUntilCleared)
{
    startSynced();
    bl->fallSilentFromCommand(2);
    EXPECT_EQ(host->xfer(cmd(0x01), 5).size(), 5u);
    host->send(cmd(0x01));
    EXPECT_TRUE(host->quiet().empty());
    host->send({0x7F});
    EXPECT_TRUE(host->quiet().empty());
    bl->clearFaults();
    // An unsynchronised chip would have answered the first 0x7F with ACK, so NACK proves that the
    // silence did not cost the synchronisation.
    EXPECT_EQ(host->xfer({0x7F, 0x7F}, 1), Bytes{NACK}) << "still synchronised";

    SimFault f; // silent half-way through a Read reply
    f.action = SimFaultAction::Silence;
    f.commandCode = 0x11;
    f.step = SimStep::AfterData;
    // Counts the bytes of this step's reply with its ACK: ACK and two data bytes go out of 17.
    // Together with the ACKs for command and address the host gets five bytes.
    f.keepBytes = 3;
    bl->addFault(f);
    host->replyTimeoutMs = 200; // the rest never comes
    EXPECT_EQ(read(0x08000000, 16), (Bytes{ACK, ACK, ACK, 0xFF, 0xFF}));
    bl->reset();
    EXPECT_EQ(host->xfer({0x7F}, 1), Bytes{ACK});
}

TEST_F(SimChip, StrayBytesAndGarbage)
{
    start();
    SimFault stray;
    stray.action = SimFaultAction::StrayByte;
    stray.commandCode = 0x7F;
    bl->addFault(stray);
    // The sync byte is matched like a command code. With no bytes set in the fault the stray byte
    // is 0x00, and the true ACK still follows it.
    EXPECT_EQ(host->xfer({0x7F}, 2), (Bytes{0x00, ACK}));
    EXPECT_TRUE(bl->isSynchronised());

    SimFault strayRead = stray;
    strayRead.commandCode = 0x11;
    strayRead.step = SimStep::AfterAddress;
    strayRead.bytes = {0x42};
    bl->addFault(strayRead);
    EXPECT_EQ(host->xfer(cmd(0x11), 1), Bytes{ACK});
    EXPECT_EQ(host->xfer(addr(0x08000000), 2), (Bytes{0x42, ACK}));
    // A count of 0x00 asks for one byte, which is 0xFF from blank flash.
    EXPECT_EQ(host->xfer({0x00, 0xFF}, 2), (Bytes{ACK, 0xFF})) << "the command went on";

    SimFault garbage;
    garbage.action = SimFaultAction::Garbage;
    garbage.commandCode = 0x06;
    garbage.bytes = {0x13, 0x37};
    bl->addFault(garbage);
    // Garbage takes the place of the reply, where a stray byte only goes ahead of it: no ACK,
    // count or ID follows. The next Get ID is answered in full again.
    EXPECT_EQ(host->xfer(cmd(0x06), 2), (Bytes{0x13, 0x37}));
    EXPECT_TRUE(host->quiet(50).empty());
    EXPECT_EQ(host->xfer(cmd(0x06), 11).size(), 11u);
}

TEST_F(SimChip, GarbageInsteadOfTheSyncAckLeavesTheChipUnsynchronised)
{
    start();
    SimFault garbage;
    garbage.action = SimFaultAction::Garbage;
    garbage.commandCode = 0x7F;
    bl->addFault(garbage);
    // A fault without bytes of its own sends these three. The chip did not take the sync byte, so
    // the host has to send 0x7F again.
    EXPECT_EQ(host->xfer({0x7F}, 3), (Bytes{0xA5, 0x5A, 0xC3}));
    EXPECT_FALSE(bl->isSynchronised());
    EXPECT_EQ(host->xfer({0x7F}, 1), Bytes{ACK});
}

TEST_F(SimChip, DropLineMidTransfer)
{
    // The bytes sent before the break reach the host however late it reads
    // them; only then does it see the line gone.
    Bytes data(256);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + 1);
    for (int hostPauseMs : {0, 350}) {
        SCOPED_TRACE(hostPauseMs);
        startSynced();
        ASSERT_TRUE(chip->poke(0x08000000, data));
        SimFault drop;
        drop.action = SimFaultAction::DropLine;
        drop.commandCode = 0x11;
        drop.step = SimStep::AfterData;
        // Includes the ACK, so the host gets that and 99 data bytes out of the 257 it waits for.
        drop.keepBytes = 100;
        bl->addFault(drop);
        EXPECT_EQ(host->xfer(cmd(0x11), 1), Bytes{ACK});
        EXPECT_EQ(host->xfer(addr(0x08000000), 1), Bytes{ACK});
        host->send({0xFF, 0x00});
        if (hostPauseMs)
            usleep(useconds_t(hostPauseMs) * 1000);
        const Bytes r = host->recv(257);
        ASSERT_EQ(r.size(), 100u) << "the reply cut short after its first 100 bytes";
        EXPECT_EQ(r[0], ACK);
        EXPECT_EQ(Bytes(r.begin() + 1, r.end()), Bytes(data.begin(), data.begin() + 99));
        // The end of the line is only noticed while reading, so one more read is needed before eof
        // can be checked.
        host->recv(1, 500);
        EXPECT_TRUE(host->eof) << "the host sees the line gone";
        EXPECT_TRUE(bl->lineDropped());
        bl->reset(); // must not hang with the line gone
        bl->stop();
    }
}

// ---------------------------------------------------------------- pacing / lifecycle

TEST_F(SimChip, PacedLineStillCarriesEveryByte)
{
    startSynced();
    bl->setBaudRate(921600);
    EXPECT_EQ(bl->baudRate(), 921600);
    Bytes data(256);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i);
    EXPECT_EQ(write(0x08000000, data), kAckAckAck);
    EXPECT_EQ(readData(0x08000000, 256), data);
    bl->setBaudRate(0);
    EXPECT_EQ(readData(0x08000000, 4), (Bytes{0, 1, 2, 3}));
}

TEST_F(SimChip, StopNeverHangs)
{
    // Not yet opened by any host.
    {
        SimTarget t;
        SimSerialBootloader b(t);
        ASSERT_TRUE(b.start());
        b.stop();
        b.stop();
        EXPECT_FALSE(b.isRunning());
        // Left running on purpose: b is declared after t, so it is destroyed first, and its
        // destructor has to end a running loader by itself.
        ASSERT_TRUE(b.start()) << "restartable";
    }
    // Mid-way through a slow paced reply the host never reads, mid-frame input.
    startSynced();
    bl->setBaudRate(300);
    host->send(cmd(0x11));
    host->recv(1);
    host->send(addr(0x08000000));
    host->recv(1);
    // At ten bits or more per byte, 300 baud carries at most 30 bytes a second, so the reply would
    // take over eight seconds and stop() has to cut it short.
    host->send({0xFF, 0x00}); // 256 bytes at 300 baud: seconds of reply
    host->send(cmd(0x31));
    bl->stop();
    EXPECT_FALSE(bl->isRunning());
}

TEST_F(SimChip, HostMayCloseAndReopenTheLine)
{
    startSynced();
    // Closed explicitly because the next line constructs the new Host before it destroys the old
    // one; without this both would hold the line open and it would never be closed.
    host->close();
    host.reset(new Host(bl->slavePath()));
    ASSERT_TRUE(host->ok());
    EXPECT_EQ(host->xfer({0x7F, 0x7F}, 1), Bytes{NACK}) << "still synchronised: nothing reset the chip";
    EXPECT_EQ(host->xfer(cmd(0x01), 5).size(), 5u);
}

TEST_F(SimChip, SeveralChipsAtOnce)
{
    SimChipConfig a, b;
    // IDs of different content and length, so an answer from the wrong chip cannot pass for the
    // right one.
    a.id = {0xAA};
    b.id = {0xBB, 0xCC};
    SimTarget ta(a), tb(b);
    SimSerialBootloader ba(ta), bb(tb);
    ASSERT_TRUE(ba.start());
    ASSERT_TRUE(bb.start());
    ASSERT_NE(ba.slavePath(), bb.slavePath());
    Host ha(ba.slavePath()), hb(bb.slavePath());
    EXPECT_EQ(ha.xfer({0x7F}, 1), Bytes{ACK});
    EXPECT_EQ(hb.xfer({0x7F}, 1), Bytes{ACK});
    EXPECT_EQ(hb.xfer(cmd(0x06), 5), (Bytes{ACK, 2, 0xBB, 0xCC, ACK}));
    EXPECT_EQ(ha.xfer(cmd(0x06), 4), (Bytes{ACK, 1, 0xAA, ACK}));
}

// ---------------------------------------------------------------- the program

TEST(SimChipProgram, ServesAChipAndDumpsFlashWhenItEnds)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/simchip_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string dump = std::string(dir) + "/flash.bin";
    Program p({"--id", "0x0410", "--flash-kb", "16", "--sram-kb", "8", "--dump", dump});
    ASSERT_EQ(p.firstLine.rfind("/dev/", 0), 0u) << p.firstLine;
    {
        Host h(p.firstLine);
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(h.xfer({0x7F}, 1), Bytes{ACK});
        EXPECT_EQ(h.xfer(cmd(0x06), 5), (Bytes{ACK, 2, 0x04, 0x10, ACK}));
        EXPECT_EQ(h.steps({cmd(0x11), addr(0x1FFFF7E0), {0x03, 0xFC}}, 5),
                  (Bytes{ACK, ACK, ACK, 16, 0, 8, 0}));
        EXPECT_EQ(h.steps({cmd(0x31), addr(0x08000010), block({0xDE, 0xAD, 0xBE, 0xEF})}),
                  (Bytes{ACK, ACK, ACK}));
    }
    // The flash is dumped when the program ends, so the file may be opened only after this has
    // returned.
    EXPECT_EQ(p.finish(SIGINT), 0);
    FILE* f = fopen(dump.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Larger than the 16384 bytes expected, so a dump that is too long fails the size check
    // instead of being cut to fit.
    Bytes content(20000);
    content.resize(fread(content.data(), 1, content.size(), f));
    fclose(f);
    ASSERT_EQ(content.size(), 16u * 1024);
    EXPECT_EQ(Bytes(content.begin() + 0x10, content.begin() + 0x14), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(content[0], 0xFF);
    unlink(dump.c_str());
    // Succeeds only on an empty directory, so the dump is unlinked first.
    rmdir(dir);
}

TEST(SimChipProgram, RejectsBadOptions)
{
    const std::vector<std::vector<std::string>> bad = {
        {"--flash-kb", "12x"}, {"--id", "zz"}, {"--page-size", "0"}, {"--baud"},
        {"--flash-base", "-1"}, {"--bogus", "1"}, {"--flash-kb", "3", "--page-size", "2048"},
    };
    // A refused command line prints nothing where the device path would be and ends with status 2.
    // The last entry is made of two valid options that clash: 3 KB is not a whole number of
    // 2048-byte pages.
    for (const auto& args : bad) {
        Program p(args);
        EXPECT_TRUE(p.firstLine.empty());
        EXPECT_EQ(p.finish(0), 2) << args[0];
    }
    Program help({"--help"});
    EXPECT_EQ(help.firstLine.rfind("Usage:", 0), 0u);
    EXPECT_EQ(help.finish(0), 0);
}

} // namespace
