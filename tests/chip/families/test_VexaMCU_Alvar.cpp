// The Alvar chip family (series 21, VexaM421CBT6: 128 KB in 2 KB pages, WRP in
// 4 KB pages): option-byte read and decode into page flags, the option-byte
// writes and edits byte for byte, and the single-acknowledge protection
// commands against the simulated chip.
#include "FamilyChipSupport.h"
#include "chip/families/VexaMCU_Alvar.h"
#include "regmodel/families/RegisterInfo_Alvar.h"

using namespace family;

namespace {

// Checks the chip class by what it sends and by what it makes of the bytes that come back. The
// tests on the fake chip load a status word and two register blocks, run an operation, and compare
// the recorded protocol calls, their data and the decoded state with the expected ones. Page flags
// come at the end of that path: the read decodes the blocks, then a separate update carries the
// result into the page map. The last test runs the operations over a serial connection to a
// simulated chip that enforces protection itself, so its steps build on one another.
constexpr const char* kPart = "VexaM421CBT6";
// The low byte is the security code. Clearing bit 15 turns 0xF0AA into 0x70AA, which is the edit
// the read-out unprotect test expects.
constexpr uint32_t kOptr = 0x0C8FF0AAu;  // security code 0xAA, boot lock (bit 15) set
// The start page sits in the low half and the end page in the high half. Here the start is 0xFF
// and the end 0, so the range is empty and locks nothing.
constexpr uint32_t kWrpOff = 0x000000FFu;

} // namespace

TEST(AlvarChip, ImageToFieldsAreasAndPageFlags)
{
    // In the status word, 0x20 selects the SPC layout and 0x02 reports read protection. A WRP word
    // counts 4 KB pages while the locked list counts 2 KB pages, so WRP page n locks pages 2n and
    // 2n+1: 0x00030002 covers WRP pages 2 to 3 and locks 4 to 7.
    struct Case {
        const char* what;
        uint32_t status;
        bool statusReadFails;
        uint32_t optr, wrp0, wrp1;
        const char* securityName;
        uint32_t securityValue;
        int readProtected;
        std::vector<int> locked;  // 2 KB pages that are not writable
    };
    const std::vector<Case> cases = {
        {"no protection", 0x20, false, kOptr, kWrpOff, kWrpOff, "SPC", 0xAA, 0, {}},
        {"WRP0 pages 2 to 3", 0x20, false, kOptr, 0x00030002u, kWrpOff, "SPC", 0xAA, 0, {4, 5, 6, 7}},
        {"WRP0 first and WRP1 last page", 0x20, false, kOptr, 0x00000000u, 0x001F001Fu, "SPC", 0xAA, 0,
         {0, 1, 62, 63}},
        {"end page below start page", 0x20, false, kOptr, 0x00020003u, kWrpOff, "SPC", 0xAA, 0, {}},
        {"status says read-protected", 0x22, false, 0x0C8FF0BBu, kWrpOff, kWrpOff, "SPC", 0xBB, 1, {}},
        {"the code alone does not protect", 0x20, false, 0x0C8FF0BBu, kWrpOff, kWrpOff, "SPC", 0xBB, 0, {}},
        {"FP layout", 0x00, false, kOptr, kWrpOff, kWrpOff, "FP[7:0]", 0x5C, 0, {}},
        {"status unreadable on a new chip", 0x22, true, 0x0C8FF0BBu, 0x00010000u, kWrpOff, "FP[7:0]", 0x5C, 0,
         {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFamilyChip<VexaMCU_Alvar> f(kPart);
        // The last word of the main block ends in 0x5C, a value unlike either security code, so
        // the decoded value shows which layout was used.
        f.chipHolds(c.status, mainBlock(c.optr, c.wrp0, c.wrp1, 0xFFFFFF5Cu), extraBlock(256));
        if (c.statusReadFails)
            f.proto->answer = [](const FakeCall& call) { return call.op == "READ" ? uchar(20) : uchar(0); };
        // A failed status read does not fail the whole read. The blocks are still fetched and
        // decoded, with the FP layout and no read protection, even though the status held on the
        // chip is 0x22.
        ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1);
        // The status word, then the blocks; the second one around its factory bytes.
        EXPECT_EQ(f.proto->calls, (std::vector<FakeCall>{{"READ", kStatus, 4},
                                                         {"ReadBlock", kMain, 32},
                                                         {"ReadBlock", kExtra, 148},
                                                         {"ReadBlock", kExtra + 148, 108}}));
        // The two reads of 148 and 108 bytes must end up as one 256-byte block under the first
        // address, with no gap at the seam.
        EXPECT_EQ(blockBytes(*f.mcu.optionBytes, kExtra), extraBlock(256));
        EXPECT_EQ(f.mcu.securityField.name.toStdString(), c.securityName);
        EXPECT_EQ(f.mcu.securityField.value, c.securityValue);
        EXPECT_EQ(f.mcu.readProtected, c.readProtected);
        // The page map is brought up to date by this call, so the flags are checked after it and
        // not straight after the read.
        f.mcu.Qz_BL_UpdatePageProtection();
        ASSERT_EQ(f.mcu.pageMap->pages.size(), 64);
        EXPECT_EQ(lockedPages(f.mcu), c.locked);
        // Read protection applies to the whole chip: the readable flag is the same on all 64
        // pages, whatever the write-protect ranges say.
        EXPECT_TRUE(allReadable(f.mcu, c.readProtected ? 0 : 1));
        int kb = 0;
        EXPECT_EQ(f.mcu.Qz_BL_GetFlashSize(&kb), 1);
        EXPECT_EQ(kb, 128);
        EXPECT_EQ(f.mcu.Qz_BL_GetSRAMSize(&kb), 1);
        EXPECT_EQ(kb, 32);
    }
}

TEST(AlvarChip, AFailedBlockReadEndsTheReadUndecoded)
{
    FakeFamilyChip<VexaMCU_Alvar> f(kPart);
    f.chipHolds(0x20, mainBlock(kOptr, 0x00030002u, kWrpOff), extraBlock(256));
    // Only the second part of the second block is refused. Its first 148 bytes did arrive, yet the
    // block must not appear in the map half filled.
    f.proto->answer = [](const FakeCall& c) { return c.op == "ReadBlock" && c.address == kExtra + 148 ? uchar(20) : uchar(0); };
    EXPECT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 0);
    EXPECT_EQ(f.mcu.optionBytesValid, 0);
    EXPECT_TRUE(f.mcu.securityField.name.isEmpty()) << "nothing was decoded";
    EXPECT_EQ(f.mcu.optionBytes->keys(), QList<quint32>{kMain}) << "the blocks read so far stay";
}

TEST(AlvarChip, OptionByteWritesByRange)
{
    // A write of everything sends the main block first, and each of the two blocks is followed by
    // a reconnect, with one pause of 1500 per block. Writing a single range does neither. The
    // second block is written as bytes 0 to 147 and 180 to 255, so the 32 bytes between are left
    // alone, although a read does fetch them.
    struct Case {
        const char* what;
        int range;
        bool dropMain;
        int result;
        std::vector<FakeCall> calls;
        std::vector<int> pauses;
    };
    const std::vector<Case> cases = {
        {"everything", 0, false, 1,
         {{"WriteBlock", kMain, 32}, {"Connect"}, {"WriteBlock", kExtra, 148}, {"WriteBlock", kExtra + 180, 76},
          {"Connect"}},
         {1500, 1500}},
        {"option bytes", 1, false, 1, {{"WriteBlock", kMain, 32}}, {}},
        {"eFuse, around the factory bytes", 2, false, 1,
         {{"WriteBlock", kExtra, 148}, {"WriteBlock", kExtra + 180, 76}}, {}},
        {"OTP: nothing", 3, false, 0, {}, {}},
        {"option bytes missing from the image", 1, true, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFamilyChip<VexaMCU_Alvar> f(kPart);
        f.chipHolds(0x20, mainBlock(kOptr, kWrpOff, kWrpOff), extraBlock(256));
        // The expected call lists start after this read, so they hold only what the write itself
        // causes.
        f.readOptionBytes();
        OPBMap image = *f.mcu.optionBytes;
        // Any code other than 0xAA would do here; 0xBB is the one the decode cases use. The edit
        // at byte 8 makes the data comparison cover more than the code.
        image[kMain].data[0] = 0xBB;  // read-protect
        image[kMain].data[8] = 0x04;
        if (c.dropMain)
            image.remove(kMain);
        EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, c.range), c.result);
        EXPECT_EQ(f.proto->calls, c.calls);
        EXPECT_EQ(f.sleeps.pauses, c.pauses);
        // Maps each write back to its place in the image. A write at kExtra + 180 with length 76
        // must equal bytes 180 to 255 of the second block.
        for (const FakeCall& w : f.writes()) {
            const uint32_t key = w.address >= kExtra ? kExtra : kMain;
            const Bytes all = blockBytes(image, key);
            const size_t from = w.address - key;
            EXPECT_EQ(w.data, Bytes(all.begin() + long(from), all.begin() + long(from + size_t(w.length))));
        }
        // The security code written with the option bytes decides until the next read.
        const bool wroteMain = !f.proto->callsOf("WriteBlock").empty() && f.writes()[0].address == kMain;
        EXPECT_EQ(f.mcu.readProtected, wroteMain ? 1 : 0);
    }
}

TEST(AlvarChip, ShortSecondBlocksAreNeverSplitPastTheirEnd)
{
    // The lengths sit on both sides of the two split points. With 160 bytes the read is 148 + 12
    // and the write 148 alone; with 180 the read is 148 + 32 and the write still 148; with 181 one
    // more byte is written at offset 180.
    for (const int length : {100, 148, 160, 180, 181}) {
        SCOPED_TRACE(length);
        DescriptionFolder data;
        // The description gives the second block its length, so it is replaced before the chip
        // object loads it. That is also why the object is put together by hand here.
        data.write(QStringLiteral("OptionBytesXML/VexaMerlin.xml"),
                   "<MemoryBlocks><B baseAddress=\"40022040\" length=\"32\" RegType=\"OptionBytes\"/>"
                   "<B baseAddress=\"40022808\" length=\"" + QByteArray::number(length) + "\" RegType=\"Efuse\"/></MemoryBlocks>\n"
                   "<OPBytes baseAddress=\"40022040\" length=\"20\" RegType=\"OptionBytes\">"
                   "<R><name>OPTR</name><addressOffset>0</addressOffset><size>20</size><complement>FFFF</complement>"
                   "<fields><f><name>SPC</name><bitOffset>0</bitOffset><bitWidth>8</bitWidth></f></fields></R></OPBytes>\n");
        LinkTypeScope serial(LinkType::UART);
        SleepRecorder sleeps;
        loadShippedDatabase();
        VexaMCU_Alvar mcu;
        auto* proto = new FakeProtocol();
        // The chip object takes ownership of the protocol; the raw pointer is kept only to load
        // bytes and look at the calls.
        mcu.blProtocol.reset(proto);
        ASSERT_EQ(mcu.InitByPartNo(kPart), 1);
        ASSERT_EQ(mcu.registerInfo->loadXml(), 1);
        proto->poke(kStatus, word(0x20));
        proto->poke(kMain, mainBlock(kOptr, kWrpOff, kWrpOff));
        proto->poke(kExtra, extraBlock(size_t(length)));
        ASSERT_EQ(mcu.Qz_BL_GetOptionBytes(0), 1);
        std::vector<FakeCall> reads{{"ReadBlock", kExtra, std::min(length, 148)}};
        if (length > 148)
            reads.push_back({"ReadBlock", kExtra + 148, length - 148});
        // The main block is read before the second one, so its call goes to the front. The status
        // read is a different operation and is filtered out below.
        reads.insert(reads.begin(), FakeCall{"ReadBlock", kMain, 32});
        EXPECT_EQ(proto->callsOf("ReadBlock"), reads);
        EXPECT_EQ(blockBytes(*mcu.optionBytes, kExtra), extraBlock(size_t(length)));

        proto->calls.clear();
        OPBMap image = *mcu.optionBytes;
        ASSERT_EQ(mcu.Qz_BL_SetOptionBytes(&image, 2), 1);
        std::vector<FakeCall> writes{{"WriteBlock", kExtra, std::min(length, 148)}};
        // The comparison is strict: at exactly 180 bytes nothing lies beyond the skipped part, and
        // a write of length 0 must not be sent.
        if (length > 180)
            writes.push_back({"WriteBlock", kExtra + 180, length - 180});
        EXPECT_EQ(proto->calls, writes);
    }
}

TEST(AlvarChip, ReadoutUnprotectOverUsbEditsAFreshImage)
{
    for (const int link : {int(LinkType::DFU), int(LinkType::HIDIap)}) {
        SCOPED_TRACE(link);
        FakeFamilyChip<VexaMCU_Alvar> f(kPart, link);
        f.chipHolds(0x20, mainBlock(kOptr, kWrpOff, kWrpOff), extraBlock(256));
        f.readOptionBytes();
        // The chip was read-protected since the last read; the image held is stale.
        f.chipHolds(0x22, mainBlock(0x0C8FF0BBu, 0x00030002u, kWrpOff), extraBlock(256));
        // The call has to read the chip again before it edits. Working on the held image would
        // write back the old, empty WRP0 range and drop the protection of pages 2 to 3.
        ASSERT_EQ(f.mcu.Qz_BL_ReadoutUnprotect(), 1);
        EXPECT_EQ(f.proto->ops(), (std::vector<std::string>{"READ", "ReadBlock", "ReadBlock", "ReadBlock", "WriteBlock"}));
        ASSERT_EQ(f.writes().size(), 1u);
        // Code 0xAA, boot lock cleared, everything else as the chip holds it.
        EXPECT_EQ(f.writes()[0].address, kMain);
        // 0x0C8FF0BB becomes 0x0C8F70AA: the low byte turns into 0xAA and bit 15 is cleared, while
        // the WRP words go back unchanged.
        EXPECT_EQ(f.writes()[0].data, mainBlock(0x0C8F70AAu, 0x00030002u, kWrpOff));
        EXPECT_EQ(f.mcu.readProtected, 0);
        EXPECT_EQ(f.mcu.securityField.value, 0xAAu);
        EXPECT_EQ(f.mcu.registerInfo->bitFields().value("OPTR##BOOT_LOCK").value, 0u) << "decoded again";
    }
}

TEST(AlvarChip, ProtectionSlotsRefuseWhatTheyCannotDo)
{
    struct Case {
        const char* what;
        int link;
        uint32_t status;
        std::function<int(VexaMCU_Alvar&)> op;
    };
    using Op = std::function<int(VexaMCU_Alvar&)>;
    // Lambdas have distinct types, so each is stored as an Op; the braced list in the loop below
    // needs a single element type.
    const Op unprotect = [](VexaMCU_Alvar& m) { return m.Qz_BL_ReadoutUnprotect(); };
    const Op protect = [](VexaMCU_Alvar& m) { return m.Qz_BL_ReadoutProtect(); };
    const Op writeUnprotect = [](VexaMCU_Alvar& m) { return m.Qz_BL_WriteUnprotect(); };
    std::vector<Case> cases;
    for (const int link : {int(LinkType::I2C), int(LinkType::CAN), int(LinkType::SPI), int(LinkType::LIN)})
        for (const Op& op : {unprotect, protect, writeUnprotect})
            cases.push_back({"no protection commands on this link", link, 0x20, op});
    cases.push_back({"read-out protection over DFU", LinkType::DFU, 0x20, protect});
    cases.push_back({"write unprotection over DFU", LinkType::DFU, 0x20, writeUnprotect});
    cases.push_back({"UART needs the serial protocol", LinkType::UART, 0x20, unprotect});
    for (const Case& c : cases) {
        // The link number is part of the trace because twelve cases share the same text.
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.link));
        FakeFamilyChip<VexaMCU_Alvar> f(kPart, c.link);
        f.chipHolds(c.status, mainBlock(kOptr, kWrpOff, kWrpOff), extraBlock(256));
        EXPECT_EQ(c.op(f.mcu), 0);
        // The refusal comes before any traffic, so not even the status word is read.
        EXPECT_TRUE(f.proto->calls.empty());
    }

    // The FP layout has no SPC edit: the image is read, nothing written.
    FakeFamilyChip<VexaMCU_Alvar> fp(kPart, LinkType::DFU);
    // Status 0x02 lacks the 0x20 bit, which selects the FP layout.
    fp.chipHolds(0x02, mainBlock(0x0C8FF0BBu, kWrpOff, kWrpOff), extraBlock(256));
    EXPECT_EQ(fp.mcu.Qz_BL_ReadoutUnprotect(), 0);
    EXPECT_TRUE(fp.writes().empty());

    // Nothing is written when the option bytes cannot be read.
    FakeFamilyChip<VexaMCU_Alvar> silent(kPart, LinkType::DFU);
    silent.proto->answer = [](const FakeCall& c) { return c.op == "ReadBlock" ? uchar(20) : uchar(0); };
    EXPECT_EQ(silent.mcu.Qz_BL_ReadoutUnprotect(), 0);
    EXPECT_TRUE(silent.writes().empty());
}

TEST(AlvarChip, SingleAcknowledgeProtectionAgainstTheSimulatedChip)
{
    SerialFamilyChip<VexaMCU_Alvar> s(kPart);
    // A fatal failure inside a helper returns only from that helper. The wrapper ends the test as
    // well, so later steps don't run on a chip that never connected.
    ASSERT_NO_FATAL_FAILURE(s.connect());
    EXPECT_EQ(s.mcu.statusSpcLayout, 1);
    EXPECT_EQ(s.mcu.securityField.name, QString("SPC"));
    EXPECT_EQ(s.mcu.readProtected, 0);
    EXPECT_TRUE(lockedPages(s.mcu).empty());

    // WRP1 over 4 KB pages 30 and 31 written by the chip's own option-byte write.
    OPBMap image = *s.mcu.optionBytes;
    // Byte 12 is the start page and byte 14 the end page of WRP1. Pages 30 to 31 of 4 KB are pages
    // 60 to 63 of 2 KB.
    image[kMain].data[12] = 30;
    image[kMain].data[14] = 31;
    ASSERT_EQ(s.mcu.Qz_BL_SetOptionBytes(&image, 1), 1);
    // Page flags follow the image held by the host, so the chip is read again after each change
    // before they are checked.
    ASSERT_NO_FATAL_FAILURE(s.refresh());
    EXPECT_EQ(lockedPages(s.mcu), (std::vector<int>{60, 61, 62, 63}));
    const Bytes data(16, 0x00);
    // 0x1E000 is 120 KB, the start of 4 KB page 30 and so the first protected byte.
    EXPECT_EQ(s.target->hostWrite(kFlash + 0x1E000, data.data(), data.size()), SimAccess::WriteProtected);

    ASSERT_EQ(s.mcu.Qz_BL_WriteUnprotect(), 1);
    ASSERT_NO_FATAL_FAILURE(s.refresh());
    EXPECT_TRUE(lockedPages(s.mcu).empty());
    // This write leaves zeros in flash. The erase check further down depends on it: without
    // programmed bytes, an erased flash would prove nothing.
    EXPECT_EQ(s.target->hostWrite(kFlash + 0x1E000, data.data(), data.size()), SimAccess::Ok);

    ASSERT_EQ(s.mcu.Qz_BL_ReadoutProtect(), 1);
    EXPECT_TRUE(s.target->isReadProtected());
    ASSERT_EQ(s.mcu.Qz_BL_ReadoutUnprotect(), 1);
    EXPECT_FALSE(s.target->isReadProtected());
    EXPECT_TRUE(s.target->isErased(kFlash, 128 * 1024)) << "leaving read protection mass-erases";
    ASSERT_NO_FATAL_FAILURE(s.refresh());
    EXPECT_EQ(s.mcu.readProtected, 0);
}
