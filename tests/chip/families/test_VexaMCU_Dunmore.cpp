// The Dunmore chip family (series 7; VexaD401CCU6 256 KB in six sectors,
// VexaSnipe411RET6, VexaStilt429ZIT6): option-byte reads into fields, areas
// and page flags with the DRP rule for two part families, the option-byte
// writes by link and apply range, read protection, and protection against the
// simulated chip.
#include "SectorChipSupport.h"
#include "chip/families/VexaMCU_Dunmore.h"

using namespace sector;
using family::FakeFamilyChip;
using family::lockedPages;

namespace {

// The expected log entry for a read of one 16-byte block.
FakeCall read16(uint32_t a) { return {"ReadBlock", a, 16}; }

} // namespace

TEST(DunmoreChip, ConstantsAndSizeRegisters)
{
    FakeFamilyChip<VexaMCU_Dunmore> f("VexaD401CCU6");
    EXPECT_EQ(f.mcu.flashSizeRegister, 0x1FFF7A22u);
    EXPECT_EQ(f.mcu.sramSizeRegister, 0x1FFF7A20u);
    EXPECT_EQ(f.mcu.optionByteBase, kMain);
    f.mcu.linkType = LinkType::UART;
    // The two little-endian sizes lie side by side, SRAM first: bytes 64, 0 are 64 and bytes 0, 1
    // are 0x0100 = 256. Mixing up the two registers would swap the results.
    f.proto->poke(0x1FFF7A20u, {64, 0, 0, 1});  // SRAM 64 KB, then flash 256 KB
    int kb = 0;
    ASSERT_EQ(f.mcu.Qz_BL_GetFlashSize(&kb), 1);
    EXPECT_EQ(kb, 256);
    ASSERT_EQ(f.mcu.Qz_BL_GetSRAMSize(&kb), 1);
    EXPECT_EQ(kb, 64);
}

TEST(DunmoreChip, ImageToFieldsAreasAndPageFlags)
{
    struct Case {
        const char* what;
        const char* part;
        uint8_t spc;
        // Bits 0 to 11 stand for sectors, wp0 for 0 to 11 and wp1 for 12 onward. Bit 15 of wp0 is
        // DRP, which adds read protection to the sectors and, in some part families, turns round
        // the meaning of their bits.
        uint16_t wp0, wp1;
        // Planted in the model before the read, to show that the read itself does not touch the
        // flag.
        int protectedBefore;
        int evaluated;  // Qz_BL_EvalReadProtection afterwards
        std::vector<int> locked, unreadable;
    };
    // Without DRP a clear bit protects: 0x0FDE has bits 0 and 5 clear, so sectors 0 and 5 are
    // locked. With 0x8001 the D401 part keeps that sense and locks 1 to 5, while the Snipe part
    // takes the set bit and locks sector 0. On the Stilt part bit 1 of wp1 is sector 12 + 1 = 13.
    const std::vector<Case> cases = {
        {"nothing protected", "VexaD401CCU6", 0xAA, 0x0FFF, 0x0FFF, 0, 0, {}, {}},
        {"0xA5 is protected here", "VexaD401CCU6", 0xA5, 0x0FFF, 0x0FFF, 0, 1, {}, {}},
        {"sectors 0 and 5", "VexaD401CCU6", 0xAA, 0x0FDE, 0x0FFF, 0, 0, {0, 5}, {}},
        {"DRP on another part: as decoded, unreadable with the lock", "VexaD401CCU6", 0xAA, 0x8001, 0x0FFF, 0, 0,
         {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
        {"DRP on a Snipe part: a set bit protects", "VexaSnipe411RET6", 0xAA, 0x8001, 0x0FFF, 0, 0, {0}, {0}},
        {"DRP on a Stilt part reaches bank 2", "VexaStilt429ZIT6", 0xAA, 0x8000, 0x0002, 0, 0, {13}, {13}},
        {"the read keeps the old protection flag", "VexaD401CCU6", 0xAA, 0x0FFF, 0x0FFF, 1, 0, {},
         {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFamilyChip<VexaMCU_Dunmore> f(c.part);
        f.mcu.linkType = LinkType::UART;
        f.proto->poke(kMain, mainBlock(c.spc, c.wp0));
        f.proto->poke(kSecond, secondBlock(c.wp1));
        f.mcu.readProtected = c.protectedBefore;
        ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1);
        // The second block has the lower address and is read first.
        EXPECT_EQ(f.proto->calls, (std::vector<FakeCall>{read16(kSecond), read16(kMain)}));
        EXPECT_EQ(f.mcu.securityField.name, QString("SPC"));
        EXPECT_EQ(f.mcu.securityField.value, c.spc);
        EXPECT_EQ(f.mcu.readProtected, c.protectedBefore);
        // The update runs before the evaluation on purpose, so the flags show the old
        // readProtected value. That is why code 0xA5 leaves all pages readable here, and why a
        // planted 1 makes all six unreadable although the code is 0xAA.
        f.mcu.Qz_BL_UpdatePageProtection();
        EXPECT_EQ(lockedPages(f.mcu), c.locked);
        EXPECT_EQ(unreadablePages(f.mcu), c.unreadable);
        // The evaluation both returns the result and stores it in readProtected, replacing the
        // planted value.
        EXPECT_EQ(f.mcu.Qz_BL_EvalReadProtection(), c.evaluated);
        EXPECT_EQ(f.mcu.readProtected, c.evaluated);
    }
}

// A flash size that no layout of the description lists: the read still
// decodes the registers the series' description holds at its top level, so
// read protection follows the chip, and no sector counts as protected.
TEST(DunmoreChip, AFlashSizeNoLayoutListsReadsTheSeriesOwnRegisters)
{
    for (const uint8_t spc : {uint8_t(0xAA), uint8_t(0xBB)}) {
        SCOPED_TRACE(int(spc));
        FakeFamilyChip<VexaMCU_Dunmore> f("VexaSnipe411RET6");
        // The size is changed behind the part's back and handed to the register model, which then
        // finds no layout to match it.
        f.mcu.params.flashSizeKB = 1024;
        f.mcu.registerInfo->setMcuParams(f.mcu.params);
        f.proto->poke(kMain, mainBlock(spc, 0x8000));  // every sector locked, were the bits known
        f.proto->poke(kSecond, secondBlock(0x0000));
        ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1) << f.mcu.registerInfo->lastError().toStdString();
        EXPECT_EQ(f.mcu.securityField.name, QString("SPC"));
        EXPECT_EQ(f.mcu.securityField.value, spc);
        EXPECT_EQ(f.mcu.Qz_BL_EvalReadProtection(), spc == 0xAA ? 0 : 1);
        const QMap<QString, BitFieldItem> fields = f.mcu.registerInfo->bitFields();
        // Field keys have the form register##field. This one comes from the top level of the
        // description, so it is there without a layout.
        EXPECT_TRUE(fields.contains(QStringLiteral("USER##BOR_LEV")));
        EXPECT_FALSE(fields.contains(QStringLiteral("WP0##DRP"))) << "a field of a layout this part does not have";
        EXPECT_TRUE(f.mcu.registerInfo->protectAreas().isEmpty());
        // The evaluation leaves 1 here for code 0xBB, and that would make every page unreadable.
        // Resetting it lets the two checks below speak about sector protection alone.
        f.mcu.readProtected = 0;
        f.mcu.Qz_BL_UpdatePageProtection();
        EXPECT_TRUE(lockedPages(f.mcu).empty());
        EXPECT_TRUE(unreadablePages(f.mcu).empty());
    }
}

TEST(DunmoreChip, EveryReadStartsFromTheChipsValues)
{
    // The rule runs once per read: reading twice gives the same flags.
    FakeFamilyChip<VexaMCU_Dunmore> f("VexaSnipe411RET6");
    f.mcu.linkType = LinkType::UART;
    // DRP with bits 0 and 1 set, on a part where a set bit protects. If the rule were applied on
    // top of an earlier result, the second read would turn the sectors round.
    f.proto->poke(kMain, mainBlock(0xAA, 0x8003));
    f.proto->poke(kSecond, secondBlock(0x0FFF));
    for (int read = 0; read < 3; ++read) {
        SCOPED_TRACE(read);
        ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1);
        f.mcu.Qz_BL_UpdatePageProtection();
        EXPECT_EQ(lockedPages(f.mcu), (std::vector<int>{0, 1}));
    }
    // A read that fails half-way decodes nothing and applies no rule.
    f.proto->answer = [](const FakeCall& c) -> uchar { return c.op == "ReadBlock" && c.address == kMain ? 20 : 0; };
    EXPECT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 0);
    EXPECT_EQ(f.mcu.optionBytesValid, 0);
    f.mcu.Qz_BL_UpdatePageProtection();
    // The flags stay those of the last good read: the failed one neither clears the areas nor
    // turns them round again.
    EXPECT_EQ(lockedPages(f.mcu), (std::vector<int>{0, 1}));
}

TEST(DunmoreChip, OptionByteWritesByLinkAndRange)
{
    struct Case {
        const char* what;
        int link;
        int range;
        // Names the blocks to take out of the image before the write.
        const char* drop;  // "second", "all" or ""
        uint32_t failAt;   // a WriteBlock at this address fails; 0: none
        int result;
        std::vector<FakeCall> calls;
        std::vector<int> pauses;
    };
    // Serial links send the two 16-byte blocks one by one, lower address first, with a reconnect
    // and a pause after each, even when only the option bytes are asked for. DFU sends one 32-byte
    // image to kMain and needs both blocks for it, so a missing second block refuses the write
    // before any traffic. After a refused block there is neither a reconnect nor a pause.
    const std::vector<Case> cases = {
        {"UART: every block, in address order", LinkType::UART, 0, "", 0, 1,
         {{"WriteBlock", kSecond, 16}, {"Connect"}, {"WriteBlock", kMain, 16}, {"Connect"}}, {1500, 1500}},
        {"UART, option bytes: the same", LinkType::UART, 1, "", 0, 1,
         {{"WriteBlock", kSecond, 16}, {"Connect"}, {"WriteBlock", kMain, 16}, {"Connect"}}, {1500, 1500}},
        {"I2C: the same", LinkType::I2C, 1, "", 0, 1,
         {{"WriteBlock", kSecond, 16}, {"Connect"}, {"WriteBlock", kMain, 16}, {"Connect"}}, {1500, 1500}},
        {"eFuse asked: none here, nothing written", LinkType::UART, 2, "", 0, 0, {}, {}},
        {"OTP asked: not among the option bytes, nothing written", LinkType::UART, 3, "", 0, 0, {}, {}},
        {"DFU: one 32-byte image", LinkType::DFU, 1, "", 0, 1, {{"WriteBlock", kMain, 32}}, {}},
        {"DFU without the second block: refused", LinkType::DFU, 1, "second", 0, 0, {}, {}},
        {"DFU, eFuse asked: nothing written", LinkType::DFU, 2, "", 0, 0, {}, {}},
        {"an empty image", LinkType::UART, 0, "all", 0, 0, {}, {}},
        {"a refused block ends the write", LinkType::UART, 0, "", kSecond, 0, {{"WriteBlock", kSecond, 16}}, {}},
        {"a refused DFU image", LinkType::DFU, 0, "", kMain, 0, {{"WriteBlock", kMain, 32}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFamilyChip<VexaMCU_Dunmore> f("VexaD401CCU6");
        f.mcu.linkType = c.link;
        f.proto->poke(kMain, mainBlock(0xAA, 0x0FFF));
        f.proto->poke(kSecond, secondBlock(0x0FFF));
        f.readOptionBytes();
        OPBMap image = *f.mcu.optionBytes;
        // Byte 8 is the low byte of wp0, so 0xFE protects sector 0.
        image[kMain].data[8] = 0xFE;
        // Byte 1 holds the security code; 0xBB turns protection on and makes the change of flag
        // visible below.
        image[kMain].data[1] = 0xBB;
        // The conversion to std::string compares the text; comparing the pointers would compare
        // addresses.
        if (std::string(c.drop) == "second")
            image.remove(kSecond);
        if (std::string(c.drop) == "all")
            image.clear();
        const uint32_t failAt = c.failAt;
        // Only writes can fail, and a failAt of 0 matches no address used here, so the other cases
        // are answered with success.
        f.proto->answer = [failAt](const FakeCall& call) -> uchar {
            return call.op == "WriteBlock" && call.address == failAt ? 20 : 0;
        };
        EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, c.range), c.result);
        EXPECT_EQ(f.proto->calls, c.calls);
        EXPECT_EQ(f.sleeps.pauses, c.pauses);
        for (const FakeCall& w : f.writes()) {
            // The DFU image puts the main block first and the second block after it, the reverse
            // of the order in which the serial links write them.
            if (c.link == LinkType::DFU)
                EXPECT_EQ(w.data, joined(family::blockBytes(image, kMain), 16, family::blockBytes(image, kSecond), 16));
            else
                EXPECT_EQ(w.data, family::blockBytes(image, w.address));
        }
        // The security code written decides the flag once the block is written.
        const bool mainWritten = c.result == 1;
        EXPECT_EQ(f.mcu.readProtected, mainWritten ? 1 : 0);
        // Over DFU the flag follows the written code, but the field keeps the 0xAA of the last
        // read. On the block-by-block links both follow. A failed write leaves both as they were.
        EXPECT_EQ(f.mcu.securityField.value, mainWritten && c.link != LinkType::DFU ? 0xBBu : 0xAAu);
    }
}

TEST(DunmoreChip, ReadoutUnprotectByLink)
{
    struct Case {
        int link;
        int result;
        std::vector<std::string> ops;
    };
    // UART and I2C use the boot loader's own command. DFU and HID IAP read both blocks and write
    // them back edited, DFU as one image and HID IAP block by block with reconnects. The other
    // links return 0 without any traffic.
    const std::vector<Case> cases = {
        {LinkType::UART, 1, {"ReadoutUnprotect"}},
        {LinkType::I2C, 1, {"ReadoutUnprotect"}},
        {LinkType::DFU, 1, {"ReadBlock", "ReadBlock", "WriteBlock"}},
        {LinkType::HIDIap, 1, {"ReadBlock", "ReadBlock", "WriteBlock", "Connect", "WriteBlock", "Connect"}},
        {LinkType::CAN, 0, {}},
        {LinkType::LIN, 0, {}},
        {LinkType::SPI, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        FakeFamilyChip<VexaMCU_Dunmore> f("VexaD401CCU6");
        f.mcu.linkType = c.link;
        // Code 0x00 with sector 0 write-protected: the lock has to survive the edit of the code.
        f.proto->poke(kMain, mainBlock(0x00, 0x0FFE));
        f.proto->poke(kSecond, secondBlock(0x0FFF));
        EXPECT_EQ(f.mcu.Qz_BL_ReadoutUnprotect(), c.result);
        EXPECT_EQ(f.proto->ops(), c.ops);
        if (c.link == LinkType::DFU) {
            // The code the next read takes as unprotected, in the freshly read image.
            ASSERT_EQ(f.writes().size(), 1u);
            EXPECT_EQ(f.writes()[0].data, joined(mainBlock(0xAA, 0x0FFE), 16, secondBlock(0x0FFF), 16));
            EXPECT_EQ(f.mcu.readProtected, 0);
        }
    }
}

TEST(DunmoreChip, ProtectionAgainstTheSimulatedChip)
{
    family::SerialFamilyChip<VexaMCU_Dunmore> s("VexaD401CCU6");
    ASSERT_NO_FATAL_FAILURE(s.connect());
    int kb = 0;
    ASSERT_EQ(s.mcu.Qz_BL_GetFlashSize(&kb), 1);
    EXPECT_EQ(kb, 256);
    ASSERT_EQ(s.mcu.Qz_BL_GetSRAMSize(&kb), 1);
    EXPECT_EQ(kb, 64);
    EXPECT_EQ(s.mcu.securityField.value, 0xAAu);
    EXPECT_EQ(s.mcu.Qz_BL_EvalReadProtection(), 0);
    EXPECT_TRUE(lockedPages(s.mcu).empty());

    // Sector 1 write-protected, through the option bytes.
    OPBMap image = *s.mcu.optionBytes;
    // 0xFD clears bit 1, which protects sector 1.
    image[kMain].data[8] = 0xFD;
    ASSERT_EQ(s.mcu.Qz_BL_SetOptionBytes(&image, 1), 1);
    // Range 1 still writes both blocks, hence two pauses.
    EXPECT_EQ(s.sleeps.pauses, (std::vector<int>{1500, 1500}));
    EXPECT_EQ(s.target->optionBytes(kMain).at(8), 0xFD);
    ASSERT_NO_FATAL_FAILURE(s.refresh());
    EXPECT_EQ(lockedPages(s.mcu), (std::vector<int>{1}));

    // An eFuse request leaves the option bytes alone.
    image[kMain].data[8] = 0xFF;
    EXPECT_EQ(s.mcu.Qz_BL_SetOptionBytes(&image, 2), 0);
    // The image asks for 0xFF, so 0xFD on the chip shows that nothing was written.
    EXPECT_EQ(s.target->optionBytes(kMain).at(8), 0xFD);

    ASSERT_EQ(s.mcu.Qz_BL_ReadoutProtect(), 1);
    EXPECT_TRUE(s.target->isReadProtected());
    ASSERT_EQ(s.mcu.Qz_BL_ReadoutUnprotect(), 1);
    EXPECT_FALSE(s.target->isReadProtected());
    // The option bytes are read again first, because the evaluation works on the code from the
    // last read.
    ASSERT_NO_FATAL_FAILURE(s.refresh());
    EXPECT_EQ(s.mcu.Qz_BL_EvalReadProtection(), 0);
}

TEST(DunmoreChip, TheLastSecurityFieldInKeyOrderIsTaken)
{
    // Two fields look like the security code; the one with the greater key wins.
    DescriptionFolder folder;
    // Describes two 8-bit fields, SPC_OLD at byte 0 in register OPT and SPC at byte 1 in register
    // SPC. With register##field keys, OPT##SPC_OLD sorts before SPC##SPC, so the second one must
    // win.
    folder.write(QStringLiteral("OptionBytesXML/VexaDunlin.xml"),
                 "<MemoryBlocks><B baseAddress=\"1FFFC000\" length=\"16\" RegType=\"OptionBytes\"/></MemoryBlocks>\n"
                 "<Architectures><G type=\"1\"><S/></G></Architectures>\n<OPBytesArchitecture type=\"1\">"
                 "<OPBytes baseAddress=\"1FFFC000\" length=\"10\" RegType=\"OptionBytes\">"
                 "<Register><name>OPT</name><addressOffset>0</addressOffset><size>8</size><complement>FFFF</complement>"
                 "<fields><f><name>SPC_OLD</name><brief>Old security code</brief><bitOffset>0</bitOffset>"
                 "<bitWidth>8</bitWidth></f></fields></Register>"
                 "<Register><name>SPC</name><addressOffset>1</addressOffset><size>8</size><complement>FFFF</complement>"
                 "<fields><f><name>SPC</name><brief>Security code</brief><bitOffset>0</bitOffset>"
                 "<bitWidth>8</bitWidth></f></fields></Register></OPBytes></OPBytesArchitecture>\n");
    VexaMCU_Dunmore mcu;
    auto* proto = new FakeProtocol();
    mcu.blProtocol.reset(proto);
    mcu.linkType = LinkType::UART;
    // The model is set up by hand, without a part name, so the series has to be in the params
    // before they are handed over and the description is loaded.
    mcu.params.series = 7;
    mcu.registerInfo->setMcuParams(mcu.params);
    ASSERT_EQ(mcu.registerInfo->loadXml(), 1) << mcu.registerInfo->lastError().toStdString();
    // The two bytes give different answers: taking 0x11 from SPC_OLD would report a protected
    // chip, 0xAA from SPC an unprotected one.
    proto->poke(kMain, {0x11, 0xAA});
    ASSERT_EQ(mcu.Qz_BL_GetOptionBytes(0), 1);
    EXPECT_EQ(mcu.securityField.name, QString("SPC"));
    EXPECT_EQ(mcu.securityField.value, 0xAAu);
    EXPECT_EQ(mcu.Qz_BL_EvalReadProtection(), 0);
}
