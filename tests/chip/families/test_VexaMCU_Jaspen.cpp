// The Jaspen chip family (series 39, VexaZ103C8T6: 64 KB in 1 KB pages,
// option bytes at 0x40022018): 0xAA as the unprotected code, the 2 KB
// write-protection bits to page flags, read-out unprotection by link type
// and the option-byte write byte for byte.
#include "AreaChipSupport.h"
#include "chip/families/VexaMCU_Jaspen.h"
#include "regmodel/families/RegisterInfo_Jaspen.h"

using namespace areachip;

namespace {

// Checks how the chip turns two option words into a read-protection state and page flags, and how
// it changes them again. Reading fills the option-byte map, the security field and the protection
// state, and the later calls build on these. Unprotection either sends a command or rewrites the
// code in the block just read, depending on the link. The fake protocol records every operation
// and can refuse chosen ones, so a failure is judged by both the result and the calls made.
constexpr const char* kPart = "VexaZ103C8T6";
constexpr uint32_t kBase = 0x40022018u;

// OBR (code 0xAA) and WRPR as the chip ships them.
Bytes shipped(uint32_t obr = 0xFFFFFFAAu, uint32_t wrpr = 0xFFFFFFFFu)
{
    // Only the first two words are set; bytes 8 to 15 stay 0xFF.
    Bytes b(16, 0xFF);
    family::putWord(b, 0, obr);
    family::putWord(b, 4, wrpr);
    return b;
}

} // namespace

TEST(JaspenChip, ImagesToProtectionAndPageFlags)
{
    struct Case {
        const char* what;
        Bytes block;
        int readProtected;
        Flags flags;
    };
    // A cleared bit n locks pages 2n and 2n + 1. The low byte 0xDE is 1101 1110 in binary, so bits
    // 0 and 5 are clear and pages 0, 1, 10 and 11 are locked.
    const std::vector<Case> cases = {
        {"code AA: not protected", shipped(), 0, {}},
        {"code A5 protects on this family", shipped(0xFFFFFFA5u), 1, {{}, span(0, 63)}},
        {"WP[0] and WP[5]", shipped(0xFFFFFFAAu, 0xFFFFFFDEu), 0, {{0, 1, 10, 11}, {}}},
        {"WP[31] runs to the end", shipped(0xFFFFFFAAu, 0x7FFFFFFFu), 0, {{62, 63}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AreaChip<VexaMCU_Jaspen> f(kPart, kBase, c.block);
        EXPECT_EQ(f.mcu.optionByteBase, kBase);
        EXPECT_NE(dynamic_cast<RegisterInfo_Jaspen*>(f.mcu.registerInfo.get()), nullptr);
        // The read has to come before the two checks below, which look at the state it leaves in
        // the chip.
        EXPECT_EQ(f.read(), c.flags);
        EXPECT_EQ(f.mcu.readProtected, c.readProtected);
        EXPECT_EQ(f.mcu.securityField.name, QString("SPC"));
    }
}

TEST(JaspenChip, ReadoutUnprotectByLinkType)
{
    struct Case {
        int link;
        bool commandFails;
        int result;
        std::vector<std::string> ops;
    };
    // UART, I2C and CAN use the protocol's own command, DFU and HIDIap read the block and write it
    // back, and SPI and LIN fail without any call.
    const std::vector<Case> cases = {
        {LinkType::UART, false, 1, {"ReadoutUnprotect"}},
        {LinkType::I2C, false, 1, {"ReadoutUnprotect"}},
        {LinkType::CAN, true, 0, {"ReadoutUnprotect"}},
        {LinkType::SPI, false, 0, {}},
        {LinkType::LIN, false, 0, {}},
        {LinkType::DFU, false, 1, {"ReadBlock", "WriteBlock"}},
        {LinkType::HIDIap, false, 1, {"ReadBlock", "WriteBlock"}},
        {LinkType::HIDIap, true, 0, {"ReadBlock", "WriteBlock"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.link) + (c.commandFails ? " refused" : ""));
        // The upper half 0x1234 and the cleared WP[0] are there to be preserved: a write that
        // rebuilt the words from defaults would lose them.
        AreaChip<VexaMCU_Jaspen> f(kPart, kBase, shipped(0x1234FF00u, 0xFFFFFFFEu), c.link);
        // ReadBlock still gets 0, so on the HID link the refusal hits the write and not the read
        // before it.
        if (c.commandFails)
            f.proto->answer = [](const FakeCall& call) {
                return call.op == "ReadoutUnprotect" || call.op == "WriteBlock" ? uchar(20) : uchar(0);
            };
        EXPECT_EQ(f.mcu.Qz_BL_ReadoutUnprotect(), c.result);
        EXPECT_EQ(f.proto->ops(), c.ops);
        if (!f.writes().empty()) {
            // Only the code changes.
            EXPECT_EQ(f.writes()[0].address, kBase);
            EXPECT_EQ(f.writes()[0].data, shipped(0x1234FFAAu, 0xFFFFFFFEu));
            // The block was read with code 0x00, which counts as protected, and a refused write
            // must leave that state at 1.
            EXPECT_EQ(f.mcu.readProtected, c.result ? 0 : 1);
        }
    }
}

TEST(JaspenChip, OptionByteWriteStopsAtTheFirstFailure)
{
    AreaChip<VexaMCU_Jaspen> f(kPart, kBase, shipped());
    f.read();
    f.proto->calls.clear();
    OPBMap image = *f.mcu.optionBytes;
    // Words are stored low byte first, so byte 4 holds WP[0] to WP[7]; 0xFC clears bits 0 and 1,
    // which gives pages 0 to 3.
    image[kBase].data[4] = 0xFC;  // WP[0], WP[1]
    ASSERT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, 1), 1);
    ASSERT_EQ(f.writes().size(), 1u);
    EXPECT_EQ(f.writes()[0].data, shipped(0xFFFFFFAAu, 0xFFFFFFFCu));
    EXPECT_EQ(f.mcu.readProtected, 0);
    EXPECT_EQ(f.read(), (Flags{span(0, 3), {}}));

    // Code 0x00 would mean protected if the write went through, so an unchanged state of 0 shows
    // that the refusal was noticed.
    image[kBase].data[0] = 0x00;
    f.proto->answer = [](const FakeCall& call) { return call.op == "WriteBlock" ? uchar(20) : uchar(0); };
    EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, 1), 0);
    EXPECT_EQ(f.mcu.readProtected, 0) << "nothing written, nothing learnt";
    f.mcu.securityField = BitFieldItem();
    EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, 1), 0) << "no security field, no write";
}

// A description whose option bytes do not start at 0x40022018: the code
// cannot be placed, so nothing is written and the unprotection fails.
TEST(JaspenChip, UnprotectWithoutTheOptionByteBlockWritesNothing)
{
    DescriptionFolder data;
    data.write(QStringLiteral("OptionBytesXML/VexaFulmar.xml"),
               "<MemoryBlocks><B baseAddress=\"40022000\" length=\"32\" RegType=\"OptionBytes\"/></MemoryBlocks>\n"
               "<OPBytes baseAddress=\"40022000\" length=\"20\" RegType=\"OptionBytes\">"
               "<R><name>OBR</name><addressOffset>18</addressOffset><size>20</size><complement>FFFF</complement>"
               "<fields><f><name>SPC</name><brief>Read protection (security) code</brief><bitOffset>0</bitOffset>"
               "<bitWidth>8</bitWidth></f></fields></R></OPBytes>\n");
    LinkTypeScope link(LinkType::DFU);
    loadShippedDatabase();
    VexaMCU_Jaspen mcu;
    auto* proto = new FakeProtocol();
    // The chip's pointer takes ownership; proto stays usable for checks as long as mcu lives.
    mcu.blProtocol.reset(proto);
    mcu.linkType = LinkType::DFU;
    ASSERT_EQ(mcu.InitByPartNo(kPart), 1);
    ASSERT_EQ(mcu.registerInfo->loadXml(), 1) << mcu.registerInfo->lastError().toStdString();
    // The code still sits at 0x40022000 + 0x18 = 0x40022018, but the block is keyed by its own
    // start address, not by the chip's option-byte base.
    proto->poke(0x40022000u, withWord(Bytes(32, 0xFF), 0x18, 0xFFFFFF00u));
    EXPECT_EQ(mcu.Qz_BL_ReadoutUnprotect(), 0);
    EXPECT_EQ(proto->ops(), std::vector<std::string>{"ReadBlock"});
    // The field was found and decoded from the poked word, so the failure comes from placing the
    // new code and not from the read.
    EXPECT_EQ(mcu.securityField.value, 0x00u);
    EXPECT_EQ(mcu.readProtected, 1);
}
