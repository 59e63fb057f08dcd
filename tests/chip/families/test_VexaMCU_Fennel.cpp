// The Fennel chip family (series 22; VexaO030F6P6 32 KB and VexaO030K8U6
// 64 KB in 1 KB pages): option bytes at 0x1FFFF800 laid out by flash size
// with a boot word at 0x40022068, the writes of both blocks in their order,
// read protection only by command, and the simulated chip.
#include "FamilyChipSupport.h"
#include "chip/families/VexaMCU_Fennel.h"
#include "regmodel/families/RegisterInfo_Fennel.h"

using family::Bytes;
using family::FakeFamilyChip;
using family::lockedPages;

namespace {

constexpr uint32_t kMain = 0x1FFFF800u;
constexpr uint32_t kWord = 0x40022068u;

// Byte 0 is the security code, and bytes 8 and 10 carry the write-protection bits, where a 0 bit
// locks four pages. The bytes between them stay 0xFF.
Bytes mainBlock(uint8_t spc, uint8_t wrp0, uint8_t wrp1)
{
    Bytes b(24, 0xFF);
    b[0] = spc;
    b[8] = wrp0;
    b[10] = wrp1;
    b[16] = 0x00;
    b[17] = 0x10;
    return b;
}

// Only bit 1 is clear in this word, so nBOOT0 can read as 0 only if the decoder takes that bit.
Bytes wordBlock() { return {0xFD, 0xFF, 0xFF, 0xFF}; }

} // namespace

// Page n belongs to group n / 4. The 32 KB part has eight groups and uses one protection byte; the
// 64 KB part needs the second byte for groups 8 and up.
TEST(FennelChip, ImageToFieldsAreasAndPageFlags)
{
    struct Case {
        const char* what;
        const char* part;
        uint8_t spc, wrp0, wrp1;
        int pages;
        int readProtected;
        std::vector<int> locked;
    };
    std::vector<int> group8{32, 33, 34, 35};
    // 0xFD clears bit 1 and locks pages 4 to 7; the second byte is 0x00 in that case and must be
    // ignored on the 32 KB part. On the 64 KB part, 0xFE in the second byte clears the bit of
    // group 8, which starts at page 32.
    const std::vector<Case> cases = {
        {"32 KB, nothing protected", "VexaO030F6P6", 0xA5, 0xFF, 0xFF, 32, 0, {}},
        {"32 KB, group 1", "VexaO030F6P6", 0xA5, 0xFD, 0x00, 32, 0, {4, 5, 6, 7}},
        {"0xAA is protected here", "VexaO030F6P6", 0xAA, 0xFF, 0xFF, 32, 1, {}},
        {"64 KB, group 8 in the second byte", "VexaO030K8U6", 0xA5, 0xFF, 0xFE, 64, 0, group8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFamilyChip<VexaMCU_Fennel> f(c.part);
        EXPECT_NE(dynamic_cast<RegisterInfo_Fennel*>(f.mcu.registerInfo.get()), nullptr);
        EXPECT_EQ(f.mcu.optionByteBase, kMain);
        EXPECT_EQ(f.mcu.flashSizeRegister, 0x1FFFF7E0u);
        EXPECT_EQ(f.mcu.sramSizeRegister, 0x1FFFF7E2u);
        f.mcu.linkType = LinkType::UART;
        f.proto->poke(kMain, mainBlock(c.spc, c.wrp0, c.wrp1));
        f.proto->poke(kWord, wordBlock());
        ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1);
        EXPECT_EQ(f.proto->calls, (std::vector<FakeCall>{{"ReadBlock", kMain, 24}, {"ReadBlock", kWord, 4}}));
        BitFieldItem boot;
        f.mcu.registerInfo->getBitField(RegisterInfo::fieldKey("OPTR2", "nBOOT0"), boot);
        EXPECT_EQ(boot.value, 0u);
        // Here the option-byte read itself sets the flag, before the page flags are updated. Any
        // code other than 0xA5 in these cases counts as protected.
        EXPECT_EQ(f.mcu.readProtected, c.readProtected);
        f.mcu.Qz_BL_UpdatePageProtection();
        ASSERT_EQ(f.mcu.pageMap->pages.size(), c.pages);
        EXPECT_EQ(lockedPages(f.mcu), c.locked);
        // Read protection covers the whole chip, so the expected page flag is the same for all
        // pages and flips with the security code.
        EXPECT_TRUE(family::allReadable(f.mcu, c.readProtected ? 0 : 1));
    }
}

// Over UART the two blocks are separate steps, each followed by a pause and a reconnect, and a
// missing block drops only its write. DFU needs both blocks, because it sends them as one image
// without a reconnect.
TEST(FennelChip, OptionByteWritesByLinkAndRange)
{
    const FakeCall word{"WriteBlock", kWord, 4}, main{"WriteBlock", kMain, 24}, connect{"Connect"};
    struct Case {
        const char* what;
        int link;
        int range;
        const char* image;  // "both", "main", "word", "extra" (both and another block), "none"
        int result;
        std::vector<FakeCall> calls;
        std::vector<int> pauses;
    };
    // With only the main block the UART calls are connect, main, connect: the word's write is gone
    // but its reconnect stays. With neither block nothing is sent and the result is 0. The DFU
    // length of 28 is the 24 option bytes plus the 4-byte word.
    const std::vector<Case> cases = {
        {"UART: the word first, then the option bytes", LinkType::UART, 0, "both", 1,
         {word, connect, main, connect}, {1500, 1500}},
        {"UART, option bytes: the same", LinkType::UART, 1, "both", 1, {word, connect, main, connect}, {1500, 1500}},
        {"UART: other blocks are never written", LinkType::UART, 0, "extra", 1, {word, connect, main, connect},
         {1500, 1500}},
        {"UART: the option bytes alone", LinkType::UART, 1, "main", 1, {connect, main, connect}, {1500, 1500}},
        {"UART: the word alone", LinkType::UART, 1, "word", 1, {word, connect, connect}, {1500, 1500}},
        {"UART: neither block", LinkType::UART, 1, "none", 0, {}, {}},
        {"UART, eFuse asked: none here, nothing written", LinkType::UART, 2, "both", 0, {}, {}},
        {"UART, OTP asked: nothing written", LinkType::UART, 3, "both", 0, {}, {}},
        {"DFU: one 28-byte image", LinkType::DFU, 1, "both", 1, {{"WriteBlock", kMain, 28}}, {}},
        {"DFU without the word: refused", LinkType::DFU, 1, "main", 0, {}, {}},
        {"DFU, OTP asked: nothing written", LinkType::DFU, 3, "both", 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFamilyChip<VexaMCU_Fennel> f("VexaO030K8U6");
        f.mcu.linkType = c.link;
        f.proto->poke(kMain, mainBlock(0xA5, 0xFF, 0xFF));
        f.proto->poke(kWord, wordBlock());
        f.readOptionBytes();
        OPBMap image = *f.mcu.optionBytes;
        // The chip starts at 0xA5, so a write of this block has to turn the read-protection flag
        // from 0 to 1, which the last check looks for.
        image[kMain].data[0] = 0x00;  // read-protect
        image[kWord].data[0] = 0xFF;
        const std::string kind = c.image;
        // The extra block sits at an address that is neither of the two known ones. It must cause
        // no additional write and no failure.
        if (kind == "extra")
            image.insert(0x1FFFF900u, image[kMain]);
        if (kind == "main" || kind == "none")
            image.remove(kWord);
        if (kind == "word" || kind == "none")
            image.remove(kMain);
        EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, c.range), c.result);
        EXPECT_EQ(f.proto->calls, c.calls);
        EXPECT_EQ(f.sleeps.pauses, c.pauses);
        for (const FakeCall& w : f.writes()) {
            // In the joined image the word follows directly after the option bytes, although the
            // two live at distant addresses on the chip.
            if (w.length == 28) {
                Bytes expected = family::blockBytes(image, kMain);
                const Bytes tail = family::blockBytes(image, kWord);
                expected.insert(expected.end(), tail.begin(), tail.end());
                EXPECT_EQ(w.data, expected);
            } else {
                EXPECT_EQ(w.data, family::blockBytes(image, w.address));
            }
        }
        // The code written decides the flag, 0xA5 being the unprotected one.
        const bool mainWritten = c.result == 1 && kind != "word";
        EXPECT_EQ(f.mcu.readProtected, mainWritten ? 1 : 0);
    }
}

// The command goes out over UART, I2C, CAN and LIN. On the other links the call returns 0 and
// sends nothing; DFU has no fallback through an option-byte write.
TEST(FennelChip, ReadoutUnprotectOnlyByCommand)
{
    struct Case {
        int link;
        int result;
    };
    for (const Case& c : {Case{LinkType::UART, 1}, Case{LinkType::I2C, 1}, Case{LinkType::CAN, 1},
                          Case{LinkType::LIN, 1}, Case{LinkType::DFU, 0}, Case{LinkType::HIDIap, 0},
                          Case{LinkType::SPI, 0}}) {
        SCOPED_TRACE(c.link);
        FakeFamilyChip<VexaMCU_Fennel> f("VexaO030K8U6");
        f.mcu.linkType = c.link;
        EXPECT_EQ(f.mcu.Qz_BL_ReadoutUnprotect(), c.result);
        EXPECT_EQ(f.proto->ops(), c.result ? std::vector<std::string>{"ReadoutUnprotect"} : std::vector<std::string>{});
    }
}

TEST(FennelChip, ProtectionAgainstTheSimulatedChip)
{
    family::SerialFamilyChip<VexaMCU_Fennel> s("VexaO030K8U6");
    ASSERT_NO_FATAL_FAILURE(s.connect());
    EXPECT_EQ(s.mcu.readProtected, 0);
    EXPECT_EQ(s.mcu.securityField.value, 0xA5u);
    ASSERT_EQ(s.mcu.pageMap->pages.size(), 64);

    OPBMap image = *s.mcu.optionBytes;
    image[kMain].data[8] = 0xFE;  // group 0: pages 0 to 3
    image[kWord].data[0] = 0xFC;
    // Range 1 includes the boot word, so one request changes both blocks.
    ASSERT_EQ(s.mcu.Qz_BL_SetOptionBytes(&image, 1), 1);
    EXPECT_EQ(s.target->optionBytes(kWord).at(0), 0xFC);
    // The page flags come from the last read, so the chip has to be read again before they show
    // the new protection.
    ASSERT_NO_FATAL_FAILURE(s.refresh());
    EXPECT_EQ(lockedPages(s.mcu), (std::vector<int>{0, 1, 2, 3}));
    const Bytes data(8, 0);
    EXPECT_EQ(s.target->hostWrite(family::kFlash, data.data(), data.size()), SimAccess::WriteProtected);
    // 0x1000 is 4 KB, the start of page 4 and the first address outside group 0. The zeros stored
    // here are needed again at the end of the test.
    EXPECT_EQ(s.target->hostWrite(family::kFlash + 0x1000, data.data(), data.size()), SimAccess::Ok);

    ASSERT_EQ(s.mcu.Qz_BL_WriteUnprotect(), 1);
    ASSERT_NO_FATAL_FAILURE(s.refresh());
    EXPECT_TRUE(lockedPages(s.mcu).empty());

    ASSERT_EQ(s.mcu.Qz_BL_ReadoutProtect(), 1);
    EXPECT_TRUE(s.target->isReadProtected());
    ASSERT_EQ(s.mcu.Qz_BL_ReadoutUnprotect(), 1);
    EXPECT_FALSE(s.target->isReadProtected());
    // Lifting read protection erases the flash, so the zeros written to page 4 earlier must be
    // gone.
    EXPECT_TRUE(s.target->isErased(family::kFlash + 0x1000, 8));
}
