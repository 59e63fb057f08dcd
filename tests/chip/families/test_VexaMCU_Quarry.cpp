// The Quarry chip family (series 46, VexaJ460CBT6: 128 KB in 2 KB pages):
// the option-byte and OTP blocks read and written by mode, page flags from
// the WP areas and the locked secure blocks, read-protection removal over
// the USB links and the HID packet size.
#include "AreaChipSupport.h"
#include "chip/families/VexaMCU_Quarry.h"
#include "regmodel/families/RegisterInfo_Quarry.h"

using namespace areachip;

namespace {

// Exercises a chip whose protection comes from two separate blocks, the option bytes and the OTP
// block, each held by the fake protocol at its own address. A mode number picks which of them a
// read or write touches, and page flags combine the WP areas of the first with the lock masks of
// the second. Read protection is removed by a command or by a read, write and read again,
// depending on the link. The recorded calls show the blocks used and their order.
constexpr const char* kPart = "VexaJ460CBT6";
constexpr uint32_t kBase = 0x40022028u;
constexpr uint32_t kOtp = 0x1FFF6800u;

constexpr uint32_t area(uint32_t start, uint32_t end) { return start | (end << 16); }

Bytes shipped()
{
    // Five words fill the 20 bytes exactly: the code and four WP areas, each empty because its
    // start 0xFF is above its end 0.
    Bytes b(20, 0xFF);
    family::putWord(b, 0, 0xFFFFFFA5u);
    for (size_t off : {4, 8, 12, 16})
        family::putWord(b, off, area(0xFF, 0));
    return b;
}

// Secure block count and the two masks (write lock low, read lock high).
Bytes otp(uint32_t count, uint32_t locks)
{
    Bytes b(16, 0xFF);
    family::putWord(b, 0, count);
    family::putWord(b, 4, locks);
    return b;
}

// The base fixture sets up only the option-byte block; the OTP block is added here, before any
// test can read, so that a read of both blocks finds its content.
struct QuarryChip : AreaChip<VexaMCU_Quarry> {
    QuarryChip(const Bytes& main, const Bytes& otpBlock, int link = LinkType::UART)
        : AreaChip<VexaMCU_Quarry>(kPart, kBase, main, link)
    {
        proto->poke(kOtp, otpBlock);
    }
};

} // namespace

TEST(QuarryChip, ConstantsAndModel)
{
    VexaMCU_Quarry mcu;
    EXPECT_EQ(mcu.flashSizeRegister, 0x1FFFF7E0u);
    EXPECT_EQ(mcu.sramSizeRegister, 0x1FFFF7E2u);
    EXPECT_EQ(mcu.optionByteBase, kBase);
    EXPECT_EQ(mcu.otpBlockBase, kOtp);
    EXPECT_NE(dynamic_cast<RegisterInfo_Quarry*>(mcu.registerInfo.get()), nullptr);
}

TEST(QuarryChip, ImagesToPageFlags)
{
    struct Case {
        const char* what;
        Bytes main, otpBlock;
        Flags flags;
    };
    const Bytes s = shipped();
    const Bytes erased = otp(0xFFFFFFFFu, 0xFFFFFFFFu);
    // A WP unit is one whole page here, so units 1 to 2 are pages 1 and 2. A secure block is four
    // pages, and a cleared mask bit locks it: 0xFFFD in both halves clears bit 1, which makes
    // pages 4 to 7 neither writable nor readable.
    const std::vector<Case> cases = {
        {"as shipped", s, erased, {}},
        {"WP2 units 1 to 2", withWord(s, 12, area(1, 2)), erased, {{1, 2}, {}}},
        {"two blocks, masks open", s, otp(2, 0xFFFFFFFFu), {}},
        {"block 0 read-locked: readable no, writable yes", s, otp(1, 0xFFFEFFFFu), {{}, span(0, 3)}},
        {"block 1 read- and write-locked", s, otp(2, 0xFFFDFFFDu), {span(4, 7), span(4, 7)}},
        {"read-protected", withByte(s, 0, 0x00), erased, {{}, span(0, 63)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QuarryChip f(c.main, c.otpBlock);
        ASSERT_EQ(f.mcu.pageMap->pages.size(), 64);
        EXPECT_EQ(f.read(), c.flags);
    }
}

TEST(QuarryChip, ReadsAndWritesByMode)
{
    struct Case {
        int mode;
        std::vector<uint32_t> read;   // blocks the read asks for
        int setResult;
        std::vector<uint32_t> written;
    };
    // Mode 0 takes both blocks, OTP first, mode 1 the option bytes and mode 3 the OTP block. With
    // modes 2 and 7 a read succeeds without asking for anything, while a write fails.
    const std::vector<Case> cases = {
        {0, {kOtp, kBase}, 1, {kOtp, kBase}},
        {1, {kBase}, 1, {kBase}},
        {3, {kOtp}, 1, {kOtp}},
        {2, {}, 0, {}},
        {7, {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        QuarryChip f(shipped(), otp(2, 0xFFFFFFFFu));
        ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1);
        // Kept aside because the next read leaves only the blocks of its own mode in the chip's
        // map.
        const OPBMap whole = *f.mcu.optionBytes;
        f.proto->calls.clear();
        EXPECT_EQ(f.mcu.Qz_BL_GetOptionBytes(c.mode), 1);
        // Protection is 0 or 1 after a refresh, so a 7 that survives proves there was none. It is
        // set after the read so that only the write can change it.
        f.mcu.readProtected = 7;  // shows whether a write refreshed it
        std::vector<uint32_t> read;
        for (const FakeCall& call : f.proto->callsOf("ReadBlock"))
            read.push_back(call.address);
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(size_t(f.mcu.optionBytes->size()), c.read.size());

        // The image holds both blocks for each mode, so a failed write is due to the mode and not
        // to a missing block.
        OPBMap image = whole;
        EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, c.mode), c.setResult);
        std::vector<uint32_t> written;
        for (const FakeCall& call : f.proto->callsOf("WriteBlock"))
            written.push_back(call.address);
        EXPECT_EQ(written, c.written);
        const bool refreshed = std::find(c.written.begin(), c.written.end(), kBase) != c.written.end();
        EXPECT_EQ(f.mcu.readProtected, refreshed ? 0 : 7)
            << "only a write of the option-byte block refreshes the code";
    }
}

TEST(QuarryChip, WriteOfAMissingBlockIsAFailure)
{
    QuarryChip f(shipped(), otp(2, 0xFFFFFFFFu));
    ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1);
    // Each map lacks the block that its mode asks for below: mode 1 needs the option bytes, mode 3
    // the OTP block.
    OPBMap onlyOtp{{kOtp, (*f.mcu.optionBytes)[kOtp]}};
    OPBMap onlyMain{{kBase, (*f.mcu.optionBytes)[kBase]}};
    f.proto->calls.clear();
    EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(&onlyOtp, 1), 0);
    EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(&onlyMain, 3), 0);
    EXPECT_TRUE(f.writes().empty());
}

TEST(QuarryChip, UnprotectByLink)
{
    struct Case {
        int link;
        int result;
        std::vector<std::string> ops;
    };
    const std::vector<Case> cases = {
        {LinkType::UART, 1, {"ReadoutUnprotect"}},
        {LinkType::CAN, 1, {"ReadoutUnprotect"}},
        {LinkType::SPI, 0, {}},
        {LinkType::LIN, 0, {}},
        {LinkType::DFU, 1, {"ReadBlock", "WriteBlock", "ReadBlock"}},
        {LinkType::HIDIap, 1, {"ReadBlock", "WriteBlock", "ReadBlock"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        QuarryChip f(withByte(shipped(), 0, 0x00), otp(2, 0xFFFFFFFFu), c.link);
        ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1);
        // The read of both blocks above would otherwise stay in the record and shift the
        // operations and the reads checked below.
        f.proto->calls.clear();
        EXPECT_EQ(f.mcu.Qz_BL_ReadoutUnprotect(), c.result);
        EXPECT_EQ(f.proto->ops(), c.ops);
        // Only these two links go through the blocks; on the others there are no entries for the
        // indexing below.
        if (c.link == LinkType::DFU || c.link == LinkType::HIDIap) {
            const std::vector<FakeCall> reads = f.proto->callsOf("ReadBlock");
            EXPECT_EQ(reads[0].address, kBase) << "the option-byte block only";
            EXPECT_EQ(reads[1].address, kOtp) << "then the OTP block only";
            EXPECT_EQ(f.writes()[0].data, shipped()) << "0xA5 written into the code, the rest as read";
            EXPECT_EQ(f.mcu.readProtected, 0);
        }
    }
}

TEST(QuarryChip, UnprotectWithoutTheOptionBlockWritesNothing)
{
    QuarryChip f(withByte(shipped(), 0, 0x00), otp(2, 0xFFFFFFFFu), LinkType::DFU);
    // Only reads are refused, and a write would be accepted, so the empty list of writes shows
    // that the chip stops by itself when it has no block to change.
    f.proto->answer = [](const FakeCall& c) { return uchar(c.op == "ReadBlock" ? 20 : 0); };
    EXPECT_EQ(f.mcu.Qz_BL_ReadoutUnprotect(), 0);
    EXPECT_TRUE(f.writes().empty());
}

TEST(QuarryChip, HidPacketsAre48Bytes)
{
    for (int link : {LinkType::HIDIap, LinkType::UART, LinkType::DFU}) {
        SCOPED_TRACE(link);
        // A protocol that takes the sizes it is given.
        struct Sizes : FakeProtocol {
            void SetDownloadSize(int bytes) override { downloadSize = bytes; }
            void SetUploadSize(int bytes) override { uploadSize = bytes; }
        };
        VexaMCU_Quarry mcu;
        auto* sizes = new Sizes();
        mcu.blProtocol.reset(sizes);
        mcu.Qz_BL_SetPacketSize(link);
        // Download and upload get the same size; the serial and DFU links stand for the 240-byte
        // case.
        const int expected = link == LinkType::HIDIap ? 48 : 240;
        EXPECT_EQ(sizes->downloadSize, expected);
        EXPECT_EQ(sizes->uploadSize, expected);
    }
}

TEST(QuarryChip, DfuReadProtectionCheckReadsTheOptionBlock)
{
    // Over DFU the state is found by reading the option-byte block alone, and code 0x00 counts as
    // protected.
    QuarryChip f(withByte(shipped(), 0, 0x00), otp(0, 0), LinkType::DFU);
    EXPECT_EQ(f.mcu.Qz_BL_CheckReadProtection(), 1);
    EXPECT_EQ(f.proto->callsOf("ReadBlock"), (std::vector<FakeCall>{{"ReadBlock", kBase, 20}}));
    f.proto->answer = [](const FakeCall&) { return uchar(20); };
    // Clears the 1 left by the first check, so the answer below has to come from the failed read
    // and not from an old state.
    f.mcu.readProtected = 0;
    EXPECT_EQ(f.mcu.Qz_BL_CheckReadProtection(), 1) << "option bytes that cannot be read count as protected";
}
