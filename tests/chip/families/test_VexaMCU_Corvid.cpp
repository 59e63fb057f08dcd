// The Corvid chip family (series 25, VexaR403CCT6: 256 KB in 2 KB pages,
// 10-bit WRP page fields): decode into page flags, the option-byte writes by
// range, the two meanings of the security code, and protection against the
// simulated chip.
#include "FamilyChipSupport.h"
#include "chip/families/VexaMCU_Corvid.h"

using namespace family;

namespace {

constexpr const char* kPart = "VexaR403CCT6";
// The low byte is the security code; 0xAA is the value a read takes as unprotected.
constexpr uint32_t kOptr = 0x0C8F70AAu;
// First page 0x3FF, all ten bits set, with last page 0: an empty range.
constexpr uint32_t kWrpOff = 0x000003FFu;

} // namespace

TEST(CorvidChip, ImageToFieldsAreasAndPageFlags)
{
    struct Case {
        const char* what;
        uint32_t optr, wrp0, wrp1;
        int readProtected;
        std::vector<int> locked;
    };
    // WRP pages are 4 KB, so pages 1 to 2 cover map pages 2 to 5. Page 0x100 starts at 1 MB, far
    // beyond this part's 256 KB, and locks nothing; cut to eight bits it would become page 0 and
    // wrongly lock map pages 0 and 1.
    const std::vector<Case> cases = {
        {"no protection", kOptr, kWrpOff, kWrpOff, 0, {}},
        {"code 0xA5 reads as protected", 0x0C8F70A5u, kWrpOff, kWrpOff, 1, {}},
        {"WRP0 pages 1 to 2", kOptr, 0x00020001u, kWrpOff, 0, {2, 3, 4, 5}},
        {"WRP1 past 8-bit page numbers does not wrap", kOptr, kWrpOff, 0x01000100u, 0, {}},
        {"WRP1 last page", kOptr, kWrpOff, 0x003F003Fu, 0, {126, 127}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFamilyChip<VexaMCU_Corvid> f(kPart);
        // The status is 0 in all cases, so the security code alone decides read protection here.
        f.chipHolds(0, mainBlock(c.optr, c.wrp0, c.wrp1), extraBlock(64));
        ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1);
        EXPECT_EQ(f.proto->calls, (std::vector<FakeCall>{{"ReadBlock", kMain, 32}, {"ReadBlock", kExtra, 64}}));
        EXPECT_EQ(f.mcu.securityField.name, QString("SPC"));
        f.mcu.Qz_BL_UpdatePageProtection();
        ASSERT_EQ(f.mcu.pageMap->pages.size(), 128);
        EXPECT_EQ(lockedPages(f.mcu), c.locked);
        // The read has set this flag itself; no separate evaluation is called.
        EXPECT_EQ(f.mcu.readProtected, c.readProtected);
        EXPECT_TRUE(allReadable(f.mcu, c.readProtected ? 0 : 1));
        int kb = 0;
        EXPECT_EQ(f.mcu.Qz_BL_GetSRAMSize(&kb), 1);
        EXPECT_EQ(kb, 64);
        EXPECT_TRUE(f.proto->callsOf("READ").empty()) << "sizes come from the chip database";
    }
}

TEST(CorvidChip, OptionByteWritesByRange)
{
    struct Case {
        const char* what;
        int range;
        bool dropBlocks;
        int result;
        std::vector<FakeCall> calls;
        std::vector<int> pauses;
    };
    // Range 0 reconnects and pauses after each block, while ranges 1 and 2 write their one block
    // and stop. A request that finds no block to write returns 0.
    const std::vector<Case> cases = {
        {"everything, whole blocks", 0, false, 1,
         {{"WriteBlock", kMain, 32}, {"Connect"}, {"WriteBlock", kExtra, 64}, {"Connect"}}, {1500, 1500}},
        {"option bytes", 1, false, 1, {{"WriteBlock", kMain, 32}}, {}},
        {"eFuse", 2, false, 1, {{"WriteBlock", kExtra, 64}}, {}},
        {"OTP: nothing", 3, false, 0, {}, {}},
        {"option bytes missing from the image", 1, true, 0, {}, {}},
        {"eFuse missing from the image", 2, true, 0, {}, {}},
        {"an empty image", 0, true, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFamilyChip<VexaMCU_Corvid> f(kPart);
        f.chipHolds(0, mainBlock(kOptr, kWrpOff, kWrpOff), extraBlock(64));
        f.readOptionBytes();
        OPBMap image = *f.mcu.optionBytes;
        // One changed byte in each block lets the data check tell the caller's image from the
        // bytes that were read. The expected lengths of 32 and 64 show that whole blocks go out
        // even for a change of one byte.
        image[kMain].data[8] = 0x07;
        image[kExtra].data[3] = 0x00;
        // Clearing has to follow the edits, since indexing a missing key would put the blocks back
        // into the map.
        if (c.dropBlocks)
            image.clear();
        EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, c.range), c.result);
        EXPECT_EQ(f.proto->calls, c.calls);
        EXPECT_EQ(f.sleeps.pauses, c.pauses);
        for (const FakeCall& w : f.writes())
            EXPECT_EQ(w.data, blockBytes(image, w.address));
    }
}

TEST(CorvidChip, TheSecurityCodeMeansOneThingAfterAWriteAndAnotherAfterARead)
{
    // Among these codes only 0xA5 clears the flag after a write and only 0xAA clears it after a
    // read, so the two are exact opposites for both values. 0x00 counts as protected either way.
    struct Case {
        uint32_t code;
        int afterWrite, afterRead;
    };
    for (const Case& c : {Case{0xA5, 0, 1}, Case{0xAA, 1, 0}, Case{0x00, 1, 1}}) {
        SCOPED_TRACE(c.code);
        FakeFamilyChip<VexaMCU_Corvid> f(kPart);
        f.chipHolds(0, mainBlock(kOptr, kWrpOff, kWrpOff), extraBlock(64));
        f.readOptionBytes();
        OPBMap image = *f.mcu.optionBytes;
        image[kMain].data[0] = uint8_t(c.code);
        ASSERT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, 1), 1);
        EXPECT_EQ(f.mcu.readProtected, c.afterWrite);
        // The fake returns the block just written, so this read decodes the new code and not the
        // 0xAA loaded at the start.
        ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1);
        EXPECT_EQ(f.mcu.readProtected, c.afterRead);
    }
}

TEST(CorvidChip, ReadoutUnprotectByLink)
{
    // DFU: the code the next read takes as unprotected, in a freshly read image.
    FakeFamilyChip<VexaMCU_Corvid> dfu(kPart, LinkType::DFU);
    // WRP0 is protected as well, to show that the edit changes the code and leaves the write
    // protection alone.
    dfu.chipHolds(0, mainBlock(0x0C8F70BBu, 0x00020001u, kWrpOff), extraBlock(64));
    ASSERT_EQ(dfu.mcu.Qz_BL_ReadoutUnprotect(), 1);
    // Both blocks are read, but only the main one is written back.
    EXPECT_EQ(dfu.proto->ops(), (std::vector<std::string>{"ReadBlock", "ReadBlock", "WriteBlock"}));
    ASSERT_EQ(dfu.writes().size(), 1u);
    EXPECT_EQ(dfu.writes()[0].data, mainBlock(0x0C8F70AAu, 0x00020001u, kWrpOff));
    ASSERT_EQ(dfu.mcu.Qz_BL_GetOptionBytes(0), 1);
    EXPECT_EQ(dfu.mcu.readProtected, 0);

    // HID IAP is refused here, unlike in the Brisk family. A refusal must come before any traffic,
    // even before the read of the image.
    for (const int link : {int(LinkType::HIDIap), int(LinkType::I2C), int(LinkType::CAN)}) {
        SCOPED_TRACE(link);
        FakeFamilyChip<VexaMCU_Corvid> f(kPart, link);
        f.chipHolds(0, mainBlock(0x0C8F70BBu, kWrpOff, kWrpOff), extraBlock(64));
        EXPECT_EQ(f.mcu.Qz_BL_ReadoutUnprotect(), 0);
        EXPECT_TRUE(f.proto->calls.empty());
    }
}

TEST(CorvidChip, ProtectionAgainstTheSimulatedChip)
{
    SerialFamilyChip<VexaMCU_Corvid> s(kPart);
    ASSERT_NO_FATAL_FAILURE(s.connect());
    EXPECT_EQ(s.mcu.readProtected, 0);
    OPBMap image = *s.mcu.optionBytes;
    // The fields are little-endian halves of the WRP words, so bytes 8 and 9 give first page
    // 0x0100 and bytes 10 and 11 last page 0x0101.
    image[kMain].data[8] = 0x00;  // WRP0 pages 0x100 to 0x101: beyond 256 KB, no page locked
    image[kMain].data[9] = 0x01;
    image[kMain].data[10] = 0x01;
    image[kMain].data[11] = 0x01;
    image[kMain].data[12] = 0x02;  // WRP1 pages 2 to 3
    image[kMain].data[13] = 0x00;
    image[kMain].data[14] = 0x03;
    image[kMain].data[15] = 0x00;
    ASSERT_EQ(s.mcu.Qz_BL_SetOptionBytes(&image, 1), 1);
    ASSERT_NO_FATAL_FAILURE(s.refresh());
    EXPECT_EQ(lockedPages(s.mcu), (std::vector<int>{4, 5, 6, 7}));
    const Bytes data(8, 0);
    // The two writes bracket the end of the range: WRP page 2 starts at 0x2000, and 0x4000 is the
    // first byte after page 3.
    EXPECT_EQ(s.target->hostWrite(kFlash + 0x2000, data.data(), data.size()), SimAccess::WriteProtected);
    // This write succeeds and leaves eight zero bytes in flash. The erase check at the end of the
    // test depends on them.
    EXPECT_EQ(s.target->hostWrite(kFlash + 0x4000, data.data(), data.size()), SimAccess::Ok);

    ASSERT_EQ(s.mcu.Qz_BL_WriteUnprotect(), 1);
    ASSERT_NO_FATAL_FAILURE(s.refresh());
    EXPECT_TRUE(lockedPages(s.mcu).empty());

    ASSERT_EQ(s.mcu.Qz_BL_ReadoutProtect(), 1);
    EXPECT_TRUE(s.target->isReadProtected());
    // Removing the protection must also erase the flash, so the zeros written at 0x4000 have to be
    // gone afterwards.
    ASSERT_EQ(s.mcu.Qz_BL_ReadoutUnprotect(), 1);
    EXPECT_FALSE(s.target->isReadProtected());
    EXPECT_TRUE(s.target->isErased(kFlash + 0x4000, 8));
}
