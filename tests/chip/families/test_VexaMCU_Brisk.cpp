// The Brisk chip family (series 40, VexaM432KCU6: 256 KB in 2 KB pages): the
// Alvar option bytes with the ordinary protection commands, and read
// protection and write unprotection over DFU as edits of a fresh image.
#include "FamilyChipSupport.h"
#include "chip/families/VexaMCU_Brisk.h"

using namespace family;

namespace {

constexpr const char* kPart = "VexaM432KCU6";
// The low byte is the security code and bit 15 is the boot lock, set here.
constexpr uint32_t kOptr = 0x0C8FF0AAu;
// A WRP word has its first page in the low byte and its last page in bits 16 to 23. First 0xFF
// with last 0 is an empty range.
constexpr uint32_t kWrpOff = 0x000000FFu;

} // namespace

TEST(BriskChip, ImageToFieldsAreasAndPageFlags)
{
    struct Case {
        const char* what;
        // The status decides read protection after a read in this family. The optr word keeps code
        // 0xAA in all cases, yet status 0x22 yields a protected chip.
        uint32_t status, wrp0, wrp1;
        int readProtected;
        std::vector<int> locked;
    };
    // WRP pages are 4 KB and the map's pages are 2 KB, so WRP page n covers map pages 2n and 2n +
    // 1. Page 0x3F gives 126 and 127; pages 0 to 1 give 0 to 3.
    const std::vector<Case> cases = {
        {"no protection", 0x20, kWrpOff, kWrpOff, 0, {}},
        {"WRP1 over the last 4 KB page", 0x20, kWrpOff, 0x003F003Fu, 0, {126, 127}},
        {"read-protected, WRP0 pages 0 to 1", 0x22, 0x00010000u, kWrpOff, 1, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFamilyChip<VexaMCU_Brisk> f(kPart);
        f.chipHolds(c.status, mainBlock(kOptr, c.wrp0, c.wrp1), extraBlock(256));
        ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1);
        f.mcu.Qz_BL_UpdatePageProtection();
        // 256 KB in pages of 2 KB.
        ASSERT_EQ(f.mcu.pageMap->pages.size(), 128);
        EXPECT_EQ(lockedPages(f.mcu), c.locked);
        EXPECT_EQ(f.mcu.readProtected, c.readProtected);
        // The second argument is the readable flag expected on every page, so a read-protected
        // chip must have no readable page at all, locked or not.
        EXPECT_TRUE(allReadable(f.mcu, c.readProtected ? 0 : 1));
    }
}

TEST(BriskChip, UsbEditsWriteExactBytesOfAFreshImage)
{
    struct Case {
        const char* what;
        int link;
        uint32_t optr, wrp0, wrp1;
        // A callable, so that three different methods can share one table and one set of checks.
        std::function<int(VexaMCU_Brisk&)> op;
        int result;
        std::vector<Bytes> written;  // main blocks written
    };
    const auto protect = [](VexaMCU_Brisk& m) { return m.Qz_BL_ReadoutProtect(); };
    const auto unprotect = [](VexaMCU_Brisk& m) { return m.Qz_BL_ReadoutUnprotect(); };
    const auto writeUnprotect = [](VexaMCU_Brisk& m) { return m.Qz_BL_WriteUnprotect(); };
    // Switching a range off sets its first page to 0xFF and its last to 0 and keeps the other
    // bytes: 0xAB030002 becomes 0xAB0000FF. The word 0x00040005 counts as off already, since its
    // first page 5 lies past its last page 4, so nothing is written and the result is still 1.
    // Read-out unprotection turns 0xF0BB into 0x70AA, which changes the code and clears bit 15.
    const std::vector<Case> cases = {
        {"read-out protection: code 0xAF, boot lock kept", LinkType::DFU, kOptr, kWrpOff, kWrpOff, protect, 1,
         {mainBlock(0x0C8FF0AFu, kWrpOff, kWrpOff)}},
        {"read-out unprotection: code 0xAA, boot lock cleared", LinkType::DFU, 0x0C8FF0BBu, kWrpOff, kWrpOff,
         unprotect, 1, {mainBlock(0x0C8F70AAu, kWrpOff, kWrpOff)}},
        {"read-out unprotection over HID IAP", LinkType::HIDIap, 0x0C8FF0BBu, kWrpOff, kWrpOff, unprotect, 1,
         {mainBlock(0x0C8F70AAu, kWrpOff, kWrpOff)}},
        {"write unprotection switches both ranges off", LinkType::DFU, kOptr, 0xAB030002u, 0x003F0030u,
         writeUnprotect, 1, {mainBlock(kOptr, 0xAB0000FFu, 0x000000FFu)}},
        {"write unprotection with nothing protected writes nothing", LinkType::DFU, kOptr, kWrpOff, 0x00040005u,
         writeUnprotect, 1, {}},
        {"no read-out protection over HID IAP", LinkType::HIDIap, kOptr, kWrpOff, kWrpOff, protect, 0, {}},
        {"no write unprotection over HID IAP", LinkType::HIDIap, kOptr, 0x00030002u, kWrpOff, writeUnprotect, 0, {}},
        {"nothing over I2C", LinkType::I2C, kOptr, 0x00030002u, kWrpOff, writeUnprotect, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFamilyChip<VexaMCU_Brisk> f(kPart, c.link);
        // The model first learns an unprotected image. An edit made from that old image would show
        // up as wrong bytes in the write.
        f.chipHolds(0x20, mainBlock(kOptr, kWrpOff, kWrpOff), extraBlock(256));
        f.readOptionBytes();
        // The chip changed since the last read: the edit must start from what it holds now.
        f.chipHolds(0x20, mainBlock(c.optr, c.wrp0, c.wrp1), extraBlock(256));
        EXPECT_EQ(c.op(f.mcu), c.result);
        std::vector<Bytes> written;
        for (const FakeCall& w : f.writes()) {
            // The edits go to the main block only; a write to the extra block would fail here.
            EXPECT_EQ(w.address, kMain);
            written.push_back(w.data);
        }
        EXPECT_EQ(written, c.written);
        if (c.result == 0) {
            EXPECT_TRUE(f.writes().empty());
        }
    }

    // After the write unprotection every page is writable again.
    FakeFamilyChip<VexaMCU_Brisk> f(kPart, LinkType::DFU);
    f.chipHolds(0x20, mainBlock(kOptr, 0x00030002u, kWrpOff), extraBlock(256));
    f.readOptionBytes();
    // WRP pages 2 to 3 are map pages 4 to 7. Asserting the lock first gives the empty list below a
    // meaning.
    ASSERT_EQ(lockedPages(f.mcu), (std::vector<int>{4, 5, 6, 7}));
    ASSERT_EQ(f.mcu.Qz_BL_WriteUnprotect(), 1);
    // There is no new read before this update, so the unprotect itself has to leave the model with
    // the new areas.
    f.mcu.Qz_BL_UpdatePageProtection();
    EXPECT_TRUE(lockedPages(f.mcu).empty());
}

TEST(BriskChip, TwoAcknowledgeProtectionAgainstTheSimulatedChip)
{
    SerialFamilyChip<VexaMCU_Brisk> s(kPart);
    // The test stands for the two-acknowledge form of the commands; with the other setting it
    // would pass or fail for a different reason.
    ASSERT_FALSE(s.config.singleAckProtection);
    // A fatal assertion inside a helper only leaves the helper. This wrapper ends the test as
    // well, so the lines below do not run on a chip that never connected.
    ASSERT_NO_FATAL_FAILURE(s.connect());
    OPBMap image = *s.mcu.optionBytes;
    // Byte 8 is the first page and byte 10 the last, the low bytes of the two halves of the WRP0
    // word.
    image[kMain].data[8] = 0;   // WRP0 pages 0 to 1
    image[kMain].data[10] = 1;
    ASSERT_EQ(s.mcu.Qz_BL_SetOptionBytes(&image, 0), 1);
    EXPECT_EQ(s.sleeps.pauses, (std::vector<int>{1500, 1500})) << "a pause after each block";
    ASSERT_NO_FATAL_FAILURE(s.refresh());
    EXPECT_EQ(lockedPages(s.mcu), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(s.target->optionBytes(kExtra), blockBytes(*s.mcu.optionBytes, kExtra)) << "factory bytes untouched";

    ASSERT_EQ(s.mcu.Qz_BL_WriteUnprotect(), 1);
    ASSERT_NO_FATAL_FAILURE(s.refresh());
    EXPECT_TRUE(lockedPages(s.mcu).empty());

    const Bytes data(64, 0x12);
    // Known data is put into flash before protecting, because taking the read protection away must
    // erase it. Without it, flash that was blank from the start would pass the last check.
    ASSERT_TRUE(s.target->poke(kFlash, data));
    ASSERT_EQ(s.mcu.Qz_BL_ReadoutProtect(), 1);
    EXPECT_TRUE(s.target->isReadProtected());
    ASSERT_EQ(s.mcu.Qz_BL_ReadoutUnprotect(), 1);
    EXPECT_FALSE(s.target->isReadProtected());
    EXPECT_TRUE(s.target->isErased(kFlash, 64));
}
