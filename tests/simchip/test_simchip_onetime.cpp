// One-time programmable option blocks of the simulated chip: OTP bits only
// clear, eFuse bits only set, and a key slot takes one write and never reads
// back. A refused write changes nothing.
#include "tools/simchip/SimTarget.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlock = 0x40022814u;

SimTarget chipWith(SimOneTime kind, const Bytes& initial, uint32_t secretFrom = 0, uint32_t secretTo = 0)
{
    SimChipConfig cfg;
    SimOptionBlock b;
    b.address = kBlock;
    b.bytes = initial;
    b.oneTime = kind;
    b.secretFrom = secretFrom;
    b.secretTo = secretTo;
    cfg.extraOptionBlocks.push_back(b);
    return SimTarget(cfg);
}

Bytes hostRead(const SimTarget& t, uint32_t address, size_t n)
{
    Bytes out(n, 0xEE);
    EXPECT_EQ(t.hostRead(address, out.data(), n), SimAccess::Ok);
    return out;
}

} // namespace

TEST(SimOneTime, BitsOnlyGoOneWay)
{
    struct Case {
        const char* what;
        SimOneTime kind;
        Bytes initial, first, second;
        SimAccess secondResult;
        Bytes after;
    };
    const std::vector<Case> cases = {
        {"OTP clears bits", SimOneTime::ClearBits, {0xFF, 0xFF}, {0x12, 0xFF}, {0x02, 0xFF}, SimAccess::Ok, {0x02, 0xFF}},
        {"OTP refuses a bit back", SimOneTime::ClearBits, {0xFF, 0xFF}, {0x12, 0xFF}, {0x13, 0x00},
         SimAccess::WriteProtected, {0x12, 0xFF}},
        {"eFuse sets bits", SimOneTime::SetBits, {0x00, 0x00}, {0x01, 0x00}, {0x03, 0x80}, SimAccess::Ok, {0x03, 0x80}},
        {"eFuse refuses a bit back", SimOneTime::SetBits, {0x00, 0x00}, {0x01, 0x00}, {0x00, 0x80},
         SimAccess::WriteProtected, {0x01, 0x00}},
        {"plain blocks replace", SimOneTime::None, {0x00, 0x00}, {0x01, 0x00}, {0x00, 0x80}, SimAccess::Ok,
         {0x00, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimTarget t = chipWith(c.kind, c.initial);
        ASSERT_EQ(t.hostWrite(kBlock, c.first.data(), c.first.size()), SimAccess::Ok);
        EXPECT_EQ(hostRead(t, kBlock, 2), c.first);
        EXPECT_EQ(t.hostWrite(kBlock, c.second.data(), c.second.size()), c.secondResult);
        EXPECT_EQ(hostRead(t, kBlock, 2), c.after);
    }
}

TEST(SimOneTime, KeySlotTakesOneWriteAndNeverReadsBack)
{
    SimTarget t = chipWith(SimOneTime::SetBits, Bytes(32, 0x00), 16, 32);
    EXPECT_TRUE(t.secretSlot(kBlock).empty());

    Bytes block(32, 0x00);
    block[4] = 0x01;
    for (size_t i = 16; i < 32; ++i)
        block[i] = uint8_t(0xA0 + i);
    ASSERT_EQ(t.hostWrite(kBlock, block.data(), block.size()), SimAccess::Ok);
    EXPECT_EQ(t.secretSlot(kBlock), Bytes(block.begin() + 16, block.end()));
    Bytes expectedRead(32, 0x00);
    expectedRead[4] = 0x01;
    EXPECT_EQ(hostRead(t, kBlock, 32), expectedRead) << "the slot reads as zeros";

    // A second key is refused whole: the other bytes do not change either.
    Bytes again = block;
    again[5] = 0x02;
    again[20] ^= 0xFF;
    EXPECT_EQ(t.hostWrite(kBlock, again.data(), again.size()), SimAccess::WriteProtected);
    EXPECT_EQ(hostRead(t, kBlock, 32), expectedRead);
    EXPECT_EQ(t.secretSlot(kBlock), Bytes(block.begin() + 16, block.end()));

    // The block as read back (slot zeros) is still writable around the slot.
    Bytes edit = expectedRead;
    edit[5] = 0x02;
    ASSERT_EQ(t.hostWrite(kBlock, edit.data(), edit.size()), SimAccess::Ok);
    EXPECT_EQ(hostRead(t, kBlock, 32), edit);
    EXPECT_EQ(t.secretSlot(kBlock), Bytes(block.begin() + 16, block.end()));

    // A write of zeros alone leaves an unprogrammed slot unprogrammed.
    SimTarget fresh = chipWith(SimOneTime::None, Bytes(32, 0x00), 16, 32);
    const Bytes zeros(32, 0x00);
    ASSERT_EQ(fresh.hostWrite(kBlock, zeros.data(), zeros.size()), SimAccess::Ok);
    EXPECT_TRUE(fresh.secretSlot(kBlock).empty());
}

TEST(SimOneTime, ALockedFieldTakesNoWrite)
{
    // Field [0, 8) of the block is locked once the lock byte at offset 16 reads 0x00.
    SimChipConfig cfg;
    SimOptionBlock b;
    b.address = kBlock;
    b.bytes = Bytes(24, 0xFF);
    b.oneTime = SimOneTime::ClearBits;
    cfg.extraOptionBlocks.push_back(b);
    cfg.otpLocks.push_back(SimOtpLock{kBlock, kBlock + 8, kBlock + 16, {0x00}});
    SimTarget t(cfg);
    const Bytes clear{0x0F};
    const Bytes lock{0x00};
    ASSERT_EQ(t.hostWrite(kBlock + 1, clear.data(), 1), SimAccess::Ok);
    ASSERT_EQ(t.hostWrite(kBlock + 16, lock.data(), 1), SimAccess::Ok);
    struct Case {
        uint32_t offset;
        size_t length;
        SimAccess result;
    } cases[] = {
        {0, 1, SimAccess::WriteProtected},  // inside the field, though it only clears bits
        {7, 1, SimAccess::WriteProtected},
        {6, 4, SimAccess::WriteProtected},  // runs out of the field
        {8, 1, SimAccess::Ok},              // just past it
    };
    for (const Case& c : cases) {
        const Bytes zeros(c.length, 0x00);
        EXPECT_EQ(t.hostWrite(kBlock + c.offset, zeros.data(), zeros.size()), c.result) << c.offset;
    }
    EXPECT_EQ(hostRead(t, kBlock, 10), Bytes({0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF}));
}
