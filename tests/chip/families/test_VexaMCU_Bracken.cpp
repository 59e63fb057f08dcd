// The Bracken chip family (series 38, CNVM and two ECNVM banks): option
// bytes and OTP blocks, the write-protection pairs over DFU, the full erase,
// packet sizes, and page protection by region.
#include "FamilyChipSupport.h"
#include "chip/families/VexaMCU_Bracken.h"
#include "regmodel/families/RegisterInfo_Bracken.h"

using namespace family;

namespace {

constexpr const char* kPart = "VexaC581VGT6";  // 1 MB flash in two banks, 128 KB CNVM
// These three addresses rise in the order kOtp0, kOption, kOtpCopy, and that is the order in which
// the whole image is read and written below.
constexpr uint32_t kOption = 0x5200201Cu;
constexpr uint32_t kOtpCopy = 0x5200220Cu;
constexpr uint32_t kOtp0 = 0x1FFF02C0u;
// The security code sits in bits 8 to 15, here 0xAA, which the tests treat as unprotected. A
// readout unprotect therefore has to turn 0x0000BBD0 back into exactly this word.
constexpr uint32_t kOptsr = 0x0000AAD0u;
// An area word holds its first unit in the low half and its last unit in the high half. Here the
// first is 0x1FF and the last 0, so the range is empty, and no region enable bit is set either.
constexpr uint32_t kAreaOff = 0x000001FFu;
// A set bit means unprotected. Flash group n is bit n and CNVM group n is bit 16 + n, so
// protecting a group clears its bit.
constexpr uint32_t kWpOff = 0x00FFFFFFu;  // sixteen flash groups, eight CNVM groups
// Each enable bit ties an area word to one region, and the same three positions serve both the
// DCRP and the secure-area word.
constexpr uint32_t kCnvmEn = 1u << 28, kBank0En = 1u << 29, kBank1En = 1u << 30;

// Keeps the transfer sizes it is given, as the serial protocol does.
struct SizedProtocol : FakeProtocol {
    SizedProtocol(int down, int up) : FakeProtocol(down, up) {}
    void SetDownloadSize(int bytes) override { downloadSize = bytes; }
    void SetUploadSize(int bytes) override { uploadSize = bytes; }
};

// Builds the 64-byte option block with the four words under test at bytes 0, 4, 8 and 12, and 0xFF
// in the rest. The defaults describe an unprotected chip, so a test passes only the words it wants
// to differ.
Bytes optionBlock(uint32_t optsr = kOptsr, uint32_t dcrpr = kAreaOff, uint32_t scrr = kAreaOff, uint32_t wpr = kWpOff)
{
    Bytes b(64, 0xFF);
    putWord(b, 0, optsr);
    putWord(b, 4, dcrpr);
    putWord(b, 8, scrr);
    putWord(b, 12, wpr);
    return b;
}

struct Chip : FakeFamilyChip<VexaMCU_Bracken> {
    explicit Chip(int link = LinkType::UART) : FakeFamilyChip<VexaMCU_Bracken>(kPart, link) { mcu.linkType = link; }
    // Loads the fake chip's memory with every block that an option-byte read fetches. It does not
    // read them into the model; a test must still do that or call a method that reads for itself.
    void holds(const Bytes& option, const Bytes& otpCopy = Bytes(32, 0x00))
    {
        proto->poke(kOption, option);
        proto->poke(kOtpCopy, otpCopy);
        // Each OTP block gets its own fill, 0xF0 to 0xF3, so data sent to the wrong block fails
        // the comparison.
        for (uint32_t i = 0; i < 4; ++i)
            proto->poke(kOtp0 + 0x20 * i, Bytes(32, uint8_t(0xF0 + i)));
    }
    // Takes the 32-bit word at byte 12 of the first write, the place where optionBlock puts wpr.
    // At least one write must have been recorded, so callers assert the number of writes first.
    uint32_t wprWritten() const
    {
        const FakeCall w = writes().at(0);
        return extractBits(w.data.data(), int(w.data.size()), 12, 0, 32);
    }
};

} // namespace

TEST(BrackenChip, ConstantsAndTheOtpBlockList)
{
    // The counter lives outside the inner scope because it is checked after the model, and the
    // protocol it owns, are gone.
    int destroyed = 0;
    {
        VexaMCU_Bracken m;
        EXPECT_EQ(m.sramBase, 0x24000000u);
        EXPECT_EQ(m.flashSizeRegister, 0x1FF0F7E0u);
        EXPECT_EQ(m.sramSizeRegister, 0x1FF0F7E2u);
        EXPECT_EQ(m.optionByteBase, 0x5200201Cu);
        // The list is 186 blocks spaced 0x20 apart plus one separate block at the end. Index 185
        // is therefore 0x1FFF02C0 + 0x1720 = 0x1FFF19E0, and only the last entry leaves that run.
        ASSERT_EQ(m.otpBlocks.size(), 187);
        EXPECT_EQ(m.otpBlocks.first(), 0x1FFF02C0u);
        EXPECT_EQ(m.otpBlocks.at(185), 0x1FFF02C0u + 185u * 0x20u);
        EXPECT_EQ(m.otpBlocks.last(), 0x5200220Cu);
        EXPECT_NE(dynamic_cast<RegisterInfo_Bracken*>(m.registerInfo.get()), nullptr);
        // The model takes ownership here. A count of exactly 1 after the scope shows that the
        // protocol is deleted once, neither leaked nor deleted twice.
        m.blProtocol.reset(new FakeProtocol(240, 240, &destroyed));
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(BrackenChip, OptionBytesReadAndWrittenByRange)
{
    Chip probe;
    probe.holds(optionBlock());
    ASSERT_EQ(probe.mcu.Qz_BL_GetOptionBytes(0), 1);
    // The read goes through the blocks in ascending address order, so the option block comes
    // between the fourth OTP block and kOtpCopy.
    EXPECT_EQ(probe.proto->calls,
              (std::vector<FakeCall>{{"ReadBlock", kOtp0, 32}, {"ReadBlock", kOtp0 + 0x20, 32},
                                     {"ReadBlock", kOtp0 + 0x40, 32}, {"ReadBlock", kOtp0 + 0x60, 32},
                                     {"ReadBlock", kOption, 64}, {"ReadBlock", kOtpCopy, 32}}));
    EXPECT_EQ(probe.mcu.securityField.name, QString("SPC[7:0]"));
    EXPECT_EQ(probe.mcu.securityField.value, 0xAAu);

    struct Case {
        const char* what;
        // 0 asks for every block, 1 for the option bytes, 2 for eFuse and 3 for OTP.
        int range;
        // Cuts the image down to the option block, so that an OTP request finds nothing to write.
        bool onlyOption;
        int result;
        std::vector<FakeCall> calls;
        int pauses;
    };
    // Only range 0 reconnects and pauses, once after each of its six blocks. The narrower ranges
    // just write, and a request that matches no block returns 0 instead of passing as done.
    const std::vector<Case> cases = {
        {"every block", 0, false, 1,
         {{"WriteBlock", kOtp0, 32}, {"Connect"}, {"WriteBlock", kOtp0 + 0x20, 32}, {"Connect"},
          {"WriteBlock", kOtp0 + 0x40, 32}, {"Connect"}, {"WriteBlock", kOtp0 + 0x60, 32}, {"Connect"},
          {"WriteBlock", kOption, 64}, {"Connect"}, {"WriteBlock", kOtpCopy, 32}, {"Connect"}},
         6},
        {"option bytes", 1, false, 1, {{"WriteBlock", kOption, 64}}, 0},
        {"OTP blocks in list order", 3, false, 1,
         {{"WriteBlock", kOtp0, 32}, {"WriteBlock", kOtp0 + 0x20, 32}, {"WriteBlock", kOtp0 + 0x40, 32},
          {"WriteBlock", kOtp0 + 0x60, 32}, {"WriteBlock", kOtpCopy, 32}},
         0},
        {"OTP with no OTP block in the image", 3, true, 0, {}, 0},
        {"eFuse is not a range of this family", 2, false, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Chip f;
        f.holds(optionBlock());
        // The expected calls hold no reads, so this helper has to leave the call log empty after
        // its own read.
        f.readOptionBytes();
        OPBMap image = *f.mcu.optionBytes;
        // The image now differs from what the chip holds, so the data check below proves that the
        // caller's image is sent and not the bytes read earlier.
        image[kOtp0].data[0] = 0x00;
        // The right-hand side is built in full, including the lookup of the option block, before
        // the old map is replaced.
        if (c.onlyOption)
            image = OPBMap{{kOption, image[kOption]}};
        EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, c.range), c.result);
        EXPECT_EQ(f.proto->calls, c.calls);
        EXPECT_EQ(int(f.sleeps.pauses.size()), c.pauses);
        for (const FakeCall& w : f.writes())
            EXPECT_EQ(w.data, blockBytes(image, w.address));
    }
    // A failing OTP block stops the walk.
    Chip f;
    f.holds(optionBlock());
    f.readOptionBytes();
    // The condition looks at the address alone, so it would fail a read of that block too. That is
    // why it is installed only after the option bytes have been read.
    f.proto->answer = [](const FakeCall& c) { return uchar(c.address == kOtp0 + 0x20 ? 20 : 0); };
    OPBMap image = *f.mcu.optionBytes;
    EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, 3), 0);
    // The refused write is logged as well: kOtp0 succeeded, kOtp0 + 0x20 failed, and the three
    // blocks after it were not tried.
    EXPECT_EQ(f.writes().size(), 2u);
}

TEST(BrackenChip, WriteProtectionOverDfuEditsTheImage)
{
    struct Case {
        const char* what;
        bool cnvm;
        std::vector<uint8_t> list;
        int result;
        uint32_t written;  // WPR word written; 0: nothing written
    };
    // Groups 3 and 7 clear mask 0x88, so the low byte 0xFF becomes 0x77. CNVM groups 0 and 5 clear
    // bits 16 and 21, which turns the third byte into 0xDE. One unknown group refuses the whole
    // list: {3, 40} does not protect group 3 either.
    const std::vector<Case> cases = {
        {"flash groups 3 and 7", false, {3, 7}, 1, 0x00FFFF77u},
        {"a group without a field", false, {3, 40}, 0, 0},
        {"an empty list rewrites the block", false, {}, 1, kWpOff},
        {"CNVM groups 0 and 5", true, {0, 5}, 1, 0x00DEFFFFu},
        {"a CNVM group without a field", true, {8}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Chip f(LinkType::DFU);
        f.holds(optionBlock());
        f.readOptionBytes();
        const OPBMap before = *f.mcu.optionBytes;
        // For the empty list data() may be null, so the methods have to go by the count and not
        // touch the pointer.
        const int r = c.cnvm ? f.mcu.Qz_BL_WriteProtectCNVM(uint8_t(c.list.size()), c.list.data())
                             : f.mcu.Qz_BL_WriteProtect(uint8_t(c.list.size()), c.list.data());
        EXPECT_EQ(r, c.result);
        if (c.written) {
            // This has to stop the test on a mismatch, since wprWritten reads the first recorded
            // write.
            ASSERT_EQ(f.writes().size(), 1u);
            EXPECT_EQ(f.writes()[0].address, kOption);
            EXPECT_EQ(f.wprWritten(), c.written);
        } else {
            EXPECT_TRUE(f.writes().empty());
            // A refused list must leave the model's own image as it was; otherwise a half-made
            // edit would go out with the next write.
            EXPECT_EQ(blockBytes(*f.mcu.optionBytes, kOption), blockBytes(before, kOption));
        }
    }
    // Other links: the boot-loader commands over UART, nothing over CAN.
    Chip uart(LinkType::UART);
    const uint8_t groups[] = {1, 2};
    EXPECT_EQ(uart.mcu.Qz_BL_WriteProtect(2, groups), 1);
    EXPECT_EQ(uart.mcu.Qz_BL_WriteProtectCNVM(2, groups), 1);
    EXPECT_EQ(uart.proto->ops(), (std::vector<std::string>{"WriteProtect", "WriteProtectCNVM"}));
    Chip can(LinkType::CAN);
    EXPECT_EQ(can.mcu.Qz_BL_WriteProtect(2, groups), 0);
    EXPECT_EQ(can.mcu.Qz_BL_WriteProtectCNVM(2, groups), 0);
    EXPECT_EQ(can.mcu.Qz_BL_WriteUnprotect(), 0);
    EXPECT_EQ(can.mcu.Qz_BL_WriteUnprotectCNVM(), 0);
    EXPECT_TRUE(can.proto->calls.empty());
}

TEST(BrackenChip, WriteUnprotectOverDfuKeepsTheOtherKind)
{
    // Both kinds start out protected, so a method that sets the whole word to kWpOff would fail.
    // The flash case may set only bits 0 to 15, the CNVM case only bits 16 to 23.
    const uint32_t protectedWp = 0x00F0FF00u;  // flash groups 0-7 and CNVM groups 0-3 protected
    Chip flash(LinkType::DFU);
    flash.holds(optionBlock(kOptsr, kAreaOff, kAreaOff, protectedWp));
    flash.readOptionBytes();
    ASSERT_EQ(flash.mcu.Qz_BL_WriteUnprotect(), 1);
    ASSERT_EQ(flash.writes().size(), 1u);
    EXPECT_EQ(flash.wprWritten(), 0x00F0FFFFu);

    // A second chip, because the first one's image has already been changed by its unprotect.
    Chip cnvm(LinkType::DFU);
    cnvm.holds(optionBlock(kOptsr, kAreaOff, kAreaOff, protectedWp));
    cnvm.readOptionBytes();
    ASSERT_EQ(cnvm.mcu.Qz_BL_WriteUnprotectCNVM(), 1);
    ASSERT_EQ(cnvm.writes().size(), 1u);
    EXPECT_EQ(cnvm.wprWritten(), 0x00FFFF00u);
}

TEST(BrackenChip, FullEraseAndPacketSizes)
{
    // The erase is the same single command on all three links, CAN included, although CAN refuses
    // the protection commands tested above.
    for (const int link : {int(LinkType::UART), int(LinkType::DFU), int(LinkType::CAN)}) {
        SCOPED_TRACE(link);
        Chip f(link);
        EXPECT_EQ(f.mcu.Qz_BL_FullErase(), 1);
        EXPECT_EQ(f.proto->calls, (std::vector<FakeCall>{{"MassErase", 0, 38}}));
        EXPECT_EQ(f.mcu.errorFlag.load(), 0);
    }
    Chip refused(LinkType::DFU);
    refused.proto->answer = [](const FakeCall&) { return uchar(20); };
    EXPECT_EQ(refused.mcu.Qz_BL_FullErase(), 0);
    // A refused erase is reported twice, by the return value 0 and by the error flag, so a caller
    // that watches only one of them still learns of it.
    EXPECT_EQ(refused.mcu.errorFlag.load(), 1);

    struct Case {
        int link, down, up;
    };
    // Both sizes start at 100, so a 100 in the table means that the method left that size alone:
    // UART sets both, DFU only the download size, I2C neither.
    for (const Case& c : {Case{LinkType::UART, 256, 256}, Case{LinkType::DFU, 256, 100}, Case{LinkType::I2C, 100, 100}}) {
        SCOPED_TRACE(c.link);
        VexaMCU_Bracken m;
        // The model owns the protocol; the raw pointer is kept to read the sizes and is valid only
        // until m ends with this pass of the loop.
        auto* proto = new SizedProtocol(100, 100);
        m.blProtocol.reset(proto);
        m.Qz_BL_SetPacketSize(c.link);
        EXPECT_EQ(proto->downloadSize, c.down);
        EXPECT_EQ(proto->uploadSize, c.up);
    }
}

TEST(BrackenChip, PageFlagsFollowTheRegionAreas)
{
    struct Case {
        const char* what;
        Bytes option, otpCopy;
        // Page keys from the map built below. A locked page cannot be written and an unreadable
        // one cannot be read; the two lists differ for write protection and for read protection.
        std::vector<int> locked, unreadable;
    };
    const uint32_t scr = 1u << 20;
    // Area units are 4 KB counted from the start of the region: 0x10 to 0x1F in bank 1 covers
    // 0x10000 to 0x1FFFF, which is page 5. Equal first and last units stand for the whole region,
    // so 3 and 3 lock both CNVM pages, not just the one holding unit 3. In the last case the code
    // is still 0xAA, and bit 17 alone makes every page unreadable.
    const std::vector<Case> cases = {
        {"nothing protected", optionBlock(), Bytes(32, 0), {}, {}},
        {"equal DCRP fields with the CNVM enable: all CNVM", optionBlock(kOptsr, 0x00030003u | kCnvmEn),
         Bytes(32, 0), {0, 1}, {0, 1}},
        {"DCRP over the second bank-1 page", optionBlock(kOptsr, 0x001F0010u | kBank1En), Bytes(32, 0), {5}, {5}},
        {"secure area over the first bank-0 page", optionBlock(kOptsr | scr, kAreaOff, 0x000F0000u | kBank0En),
         Bytes(32, 0), {2}, {2}},
        {"write-protected group 0 stays readable", optionBlock(kOptsr, kAreaOff, kAreaOff, 0x00FFFFFEu),
         Bytes(32, 0), {2}, {}},
        {"read-protected by SPC_L", optionBlock(kOptsr | 0x20000u), Bytes(32, 0), {}, {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Chip f;
        // A 4 MB + 512 KB part: CNVM at 0x08000000, bank 0 at 0x08400000, bank 1 at 0x08300000.
        f.mcu.params.flashSizeKB = 4096;
        f.mcu.params.rramSize = 512;
        // The register model gets the changed sizes before it loads its description; loading first
        // would leave it working from the 1 MB part.
        f.mcu.registerInfo->setMcuParams(f.mcu.params);
        ASSERT_EQ(f.mcu.registerInfo->loadXml(), 1);
        // The pages made for the 1 MB part do not fit the new addresses, so six hand-made ones
        // replace them.
        f.mcu.pageMap->pages.clear();
        const auto page = [](uint32_t start, uint32_t size, int bank, const char* type) {
            FlashPage p;
            p.start = start;
            // The end address is inclusive: 0x4000 bytes from 0x08000000 end at 0x08003FFF.
            p.end = start + size - 1;
            p.size = size;
            p.bank = bank;
            p.type = QString::fromLatin1(type);
            return p;
        };
        f.mcu.pageMap->pages.insert(0, page(0x08000000u, 0x4000, 0, "CNVM"));
        f.mcu.pageMap->pages.insert(1, page(0x08004000u, 0x4000, 0, "CNVM"));
        // Keys 2 and 3 are bank 0 although it lies above bank 1 in this layout, so key order is
        // not address order.
        f.mcu.pageMap->pages.insert(2, page(0x08400000u, 0x10000, 0, "Flash"));
        f.mcu.pageMap->pages.insert(3, page(0x08410000u, 0x10000, 0, "Flash"));
        f.mcu.pageMap->pages.insert(4, page(0x08300000u, 0x10000, 1, "Flash"));
        f.mcu.pageMap->pages.insert(5, page(0x08310000u, 0x10000, 1, "Flash"));
        f.holds(c.option, c.otpCopy);
        ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1);
        // The evaluation has to come between the read and the flag update, because the update
        // marks pages unreadable from the result.
        f.mcu.Qz_BL_EvalReadProtection();
        f.mcu.Qz_BL_UpdatePageProtection();
        EXPECT_EQ(lockedPages(f.mcu), c.locked);
        std::vector<int> unreadable;
        for (auto it = f.mcu.pageMap->pages.constBegin(); it != f.mcu.pageMap->pages.constEnd(); ++it)
            if (!it->readable)
                unreadable.push_back(it.key());
        EXPECT_EQ(unreadable, c.unreadable);
    }
}

TEST(BrackenChip, ReadoutUnprotectOverDfuWritesTheUnprotectedLevel)
{
    Chip f(LinkType::DFU);
    // The chip holds code 0xBB and the test does no read of its own, so the unprotect must fetch
    // the image itself. Only the code byte may differ in what it writes back.
    f.holds(optionBlock(0x0000BBD0u));
    ASSERT_EQ(f.mcu.Qz_BL_ReadoutUnprotect(), 1);
    ASSERT_EQ(f.writes().size(), 1u);
    EXPECT_EQ(f.writes()[0].data, optionBlock());
    EXPECT_EQ(f.mcu.readProtected, 0);
    Chip lin(LinkType::LIN);
    EXPECT_EQ(lin.mcu.Qz_BL_ReadoutUnprotect(), 0);
    EXPECT_TRUE(lin.proto->calls.empty());
}
