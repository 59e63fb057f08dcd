// The Eskar chip family (series 27; VexaT405VET6 512 KB and VexaT405RGT6
// 1 MB in 16/64/128 KB sectors): option-byte reads with the DRP rule on every
// part, the writes by link and apply range with the eFuse block at
// 0x40023E08, read protection, and the simulated chip.
#include "SectorChipSupport.h"
#include "chip/families/VexaMCU_Eskar.h"

using namespace sector;
using family::FakeFamilyChip;
using family::lockedPages;

namespace {

constexpr uint32_t kEfuse = 0x40023E08u;

// Bytes 1 and 2 hold 0x34 and 0x12, low byte first, so the USER_KEY field of EFUSE0 decodes to
// 0x1234. Byte 0 lies outside the key and is the one the write tests change.
Bytes efuseBlock() { return {0x01, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00}; }

// Fills all three blocks before a read. Only the security code and wp0 vary between cases; the
// second block and the eFuse block stay fixed.
void holdsImage(FakeFamilyChip<VexaMCU_Eskar>& f, uint8_t spc, uint16_t wp0)
{
    f.proto->poke(kMain, mainBlock(spc, wp0));
    f.proto->poke(kSecond, secondBlock(0xFFFF));
    f.proto->poke(kEfuse, efuseBlock());
}

} // namespace

// Each case takes an image through three steps: the read decodes the fields, the update turns them
// into page flags, and the evaluation judges the security code. Bit 15 of wp0 sets the meaning of
// the sector bits: when it is clear, a 0 bit locks its sector; when it is set, a 1 bit locks the
// sector and makes it unreadable.
TEST(EskarChip, ConstantsAndImageToFieldsAreasAndPageFlags)
{
    struct Case {
        const char* what;
        const char* part;
        uint8_t spc;
        uint16_t wp0;
        int pages;
        int evaluated;
        std::vector<int> locked, unreadable;
    };
    // 0x00BE has bits 0 and 6 clear, so sectors 0 and 6 are locked. 0x8003 has bit 15 set, so its
    // set bits 0 and 1 lock and hide sectors 0 and 1. With twelve sectors, 0x07FF locks sector 11
    // by its clear bit 11, while 0x8800 locks and hides the same sector by a set bit 11.
    const std::vector<Case> cases = {
        {"512 KB, nothing protected", "VexaT405VET6", 0xAA, 0x00FF, 8, 0, {}, {}},
        {"512 KB, sectors 0 and 6", "VexaT405VET6", 0xAA, 0x00BE, 8, 0, {0, 6}, {}},
        {"512 KB, DRP: set bits protect and hide", "VexaT405VET6", 0xAA, 0x8003, 8, 0, {0, 1}, {0, 1}},
        {"1 MB layout has twelve sectors", "VexaT405RGT6", 0xAA, 0x07FF, 12, 0, {11}, {}},
        {"1 MB, DRP", "VexaT405RGT6", 0xBB, 0x8800, 12, 1, {11}, {11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFamilyChip<VexaMCU_Eskar> f(c.part);
        EXPECT_EQ(f.mcu.flashSizeRegister, 0x1FFF7A22u);
        EXPECT_EQ(f.mcu.sramSizeRegister, 0x1FFF7A20u);
        EXPECT_EQ(f.mcu.optionByteBase, kMain);
        EXPECT_EQ(f.mcu.efuseBlockBase, kEfuse);
        EXPECT_EQ(f.mcu.secondBlockBase, kSecond);
        f.mcu.linkType = LinkType::UART;
        holdsImage(f, c.spc, c.wp0);
        ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1);
        // The order counts as well as the addresses: the second block is read before the main one,
        // and the eFuse block comes last.
        EXPECT_EQ(f.proto->calls, (std::vector<FakeCall>{{"ReadBlock", kSecond, 16}, {"ReadBlock", kMain, 16},
                                                         {"ReadBlock", kEfuse, 8}}));
        BitFieldItem key;
        f.mcu.registerInfo->getBitField(RegisterInfo::fieldKey("EFUSE0", "USER_KEY"), key);
        EXPECT_EQ(key.value, 0x1234u);
        // This must hold even for the code 0xBB, which the evaluation further down reports as
        // protected.
        EXPECT_EQ(f.mcu.readProtected, 0) << "the read leaves the flag alone";
        f.mcu.Qz_BL_UpdatePageProtection();
        ASSERT_EQ(f.mcu.pageMap->pages.size(), c.pages);
        EXPECT_EQ(lockedPages(f.mcu), c.locked);
        EXPECT_EQ(unreadablePages(f.mcu), c.unreadable);
        EXPECT_EQ(f.mcu.Qz_BL_EvalReadProtection(), c.evaluated);
        // Reading again gives the same flags: the rule never runs twice on one decode.
        ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1);
        f.mcu.Qz_BL_UpdatePageProtection();
        EXPECT_EQ(lockedPages(f.mcu), c.locked);
    }
}

TEST(EskarChip, OptionByteWritesByLinkAndRange)
{
    const FakeCall second{"WriteBlock", kSecond, 16}, main{"WriteBlock", kMain, 16}, efuse{"WriteBlock", kEfuse, 8},
        dfu{"WriteBlock", kMain, 32}, connect{"Connect"};
    struct Case {
        const char* what;
        int link;
        int range;
        bool dropEfuse;
        int result;
        std::vector<FakeCall> calls;
        std::vector<int> pauses;
    };
    // Over UART each block is a separate write, and in the wider ranges each step ends with a
    // pause of 1500 and a reconnect. DFU sends the main and second blocks as one 32-byte write. An
    // eFuse-only request is a bare write on both links. When DFU is asked for everything and the
    // eFuse block is absent, its write drops out but its pause and reconnect remain.
    const std::vector<Case> cases = {
        {"UART, everything", LinkType::UART, 0, false, 1, {second, connect, main, connect, efuse, connect},
         {1500, 1500, 1500}},
        {"UART, option bytes: the eFuse block stays", LinkType::UART, 1, false, 1, {second, connect, main, connect},
         {1500, 1500}},
        {"UART, eFuse only", LinkType::UART, 2, false, 1, {efuse}, {}},
        {"UART, eFuse asked but absent: nothing, and no success", LinkType::UART, 2, true, 0, {}, {}},
        {"UART, OTP: nothing", LinkType::UART, 3, false, 0, {}, {}},
        {"DFU, everything", LinkType::DFU, 0, false, 1, {dfu, connect, efuse, connect}, {1500, 1500}},
        {"DFU, everything without eFuse", LinkType::DFU, 0, true, 1, {dfu, connect, connect}, {1500, 1500}},
        {"DFU, option bytes", LinkType::DFU, 1, false, 1, {dfu}, {}},
        {"DFU, eFuse only", LinkType::DFU, 2, false, 1, {efuse}, {}},
        {"DFU, OTP: nothing", LinkType::DFU, 3, false, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFamilyChip<VexaMCU_Eskar> f("VexaT405VET6");
        f.mcu.linkType = c.link;
        holdsImage(f, 0xAA, 0x00FF);
        // The expected calls list no reads, so the comparison relies on this helper leaving the
        // call log empty.
        f.readOptionBytes();
        OPBMap image = *f.mcu.optionBytes;
        // Both bytes now differ from what the fake chip holds (0xFF and 0x01), so sending the old
        // image instead of the edited one would fail the data check.
        image[kMain].data[8] = 0x7F;
        image[kEfuse].data[0] = 0x03;
        if (c.dropEfuse)
            image.remove(kEfuse);
        EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, c.range), c.result);
        EXPECT_EQ(f.proto->calls, c.calls);
        EXPECT_EQ(f.sleeps.pauses, c.pauses);
        // The 32-byte write must carry the main block first and the second block after it. Any
        // other write is matched with the image block of its own address.
        for (const FakeCall& w : f.writes()) {
            if (w.length == 32)
                EXPECT_EQ(w.data, joined(family::blockBytes(image, kMain), 16, family::blockBytes(image, kSecond), 16));
            else
                EXPECT_EQ(w.data, family::blockBytes(image, w.address));
        }
    }
}

// UART and I2C send the unprotect command, DFU rewrites the option bytes with the code 0xAA, and
// CAN and SPI return 0 without touching the chip.
TEST(EskarChip, ReadProtectionCodeAndUnprotectByLink)
{
    for (const int link : {int(LinkType::UART), int(LinkType::I2C), int(LinkType::DFU), int(LinkType::CAN),
                           int(LinkType::SPI)}) {
        SCOPED_TRACE(link);
        FakeFamilyChip<VexaMCU_Eskar> f("VexaT405VET6");
        f.mcu.linkType = link;
        // 0xA5 is not this family's open code, so the 0xAA expected in the DFU write must come
        // from the edit, while wp0 stays 0x00FF.
        holdsImage(f, 0xA5, 0x00FF);
        const bool command = link == LinkType::UART || link == LinkType::I2C;
        const bool edit = link == LinkType::DFU;
        EXPECT_EQ(f.mcu.Qz_BL_ReadoutUnprotect(), command || edit ? 1 : 0);
        if (command)
            EXPECT_EQ(f.proto->ops(), (std::vector<std::string>{"ReadoutUnprotect"}));
        else if (edit)
            EXPECT_EQ(f.writes().at(0).data, joined(mainBlock(0xAA, 0x00FF), 16, secondBlock(0xFFFF), 16));
        else
            EXPECT_TRUE(f.proto->calls.empty());
    }
}

TEST(EskarChip, ProtectionAndEfuseAgainstTheSimulatedChip)
{
    family::SerialFamilyChip<VexaMCU_Eskar> s("VexaT405VET6");
    // An ASSERT inside a helper only leaves that helper. This wrapper ends the whole test, so
    // nothing below runs on a failed connection.
    ASSERT_NO_FATAL_FAILURE(s.connect());
    int kb = 0;
    ASSERT_EQ(s.mcu.Qz_BL_GetFlashSize(&kb), 1);
    EXPECT_EQ(kb, 512);
    EXPECT_EQ(s.mcu.securityField.value, 0xAAu);
    EXPECT_EQ(s.mcu.Qz_BL_EvalReadProtection(), 0);
    ASSERT_EQ(s.mcu.pageMap->pages.size(), 8);
    EXPECT_TRUE(lockedPages(s.mcu).empty());

    // The eFuse request writes the eFuse word and nothing else.
    OPBMap image = *s.mcu.optionBytes;
    image[kEfuse].data[0] = 0x02;
    image[kMain].data[8] = 0x00;
    ASSERT_EQ(s.mcu.Qz_BL_SetOptionBytes(&image, 2), 1);
    EXPECT_EQ(s.target->optionBytes(kEfuse).at(0), 0x02);
    EXPECT_EQ(s.target->optionBytes(kMain).at(8), 0xFF);

    // The option-byte request leaves the eFuse word alone.
    image[kEfuse].data[0] = 0x03;
    // 0xFE clears bit 0, which locks sector 0 once the chip is read again. The eFuse byte in the
    // image is 0x03 here, so the 0x02 still on the chip shows that range 1 skipped it.
    image[kMain].data[8] = 0xFE;
    ASSERT_EQ(s.mcu.Qz_BL_SetOptionBytes(&image, 1), 1);
    EXPECT_EQ(s.target->optionBytes(kEfuse).at(0), 0x02);
    EXPECT_EQ(s.target->optionBytes(kMain).at(8), 0xFE);
    ASSERT_NO_FATAL_FAILURE(s.refresh());
    EXPECT_EQ(lockedPages(s.mcu), (std::vector<int>{0}));

    ASSERT_EQ(s.mcu.Qz_BL_ReadoutProtect(), 1);
    EXPECT_TRUE(s.target->isReadProtected());
    ASSERT_EQ(s.mcu.Qz_BL_ReadoutUnprotect(), 1);
    EXPECT_FALSE(s.target->isReadProtected());
}
