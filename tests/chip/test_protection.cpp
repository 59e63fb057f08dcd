/*
 * Checks how the chip object handles read-out protection, write protection, option bytes,
 * protection probes, raw commands and OTP data, against a fake protocol that records its calls. A
 * test pokes bytes into the fake's memory or scripts its answers, calls a Qz_BL_ method, then
 * compares the result, the recorded calls and the state left in the chip object. The link type
 * decides whether an operation becomes a boot-loader command or a change to the option-byte image.
 * Write-protect edits start from the image cached by an earlier Qz_BL_GetOptionBytes, so that call
 * must come first, while SPC edits read the block themselves.
 */
#include "ChipTestSupport.h"

namespace {

// Tests address this block by offset: SPC is at 0 in the usual description, and the write-protect
// words are at 4 and 8.
constexpr uint32_t kOptionBase = 0x1FFFF800;

// Unprotected option bytes: SPC A5 / 5A, every write-protect bit 1.
std::vector<uint8_t> freshOptionBytes()
{
    // Sixteen bytes is the block length the tests expect back. Bytes 2 to 15 stay FF, so a stray
    // change by an edit shows up.
    std::vector<uint8_t> b(16, 0xFF);
    b[0] = 0xA5;
    b[1] = 0x5A;
    return b;
}

// Little-endian: FF FF FF 7F at the offset gives 0x7FFFFFFF. The caller must make sure that at + 3
// is inside the vector. Each byte is widened to unsigned before the shift, so the top byte cannot
// run into a sign bit.
uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A chip with a register model read from a description, 64 pages of 1 KB and
// the option bytes in the fake's memory.
struct DescribedChip : FakeChip {
    // Each entry in wp is the width of one write-protect field, so {32, 32} describes sectors 0 to
    // 63. With numbered set the fields are WP0, WP1; without it the description uses the plain
    // WP[n] form. The page count can be smaller than the 64 KB flash size, which lets a test leave
    // some field bits without a page.
    DescribedChip(const DescriptionFolder& folder, const std::vector<int>& wp, bool numbered = true,
                  const std::vector<uint8_t>& options = freshOptionBytes(), int pages = 64)
    {
        // Chips built from one folder all write the same file, so the description has to be loaded
        // in this constructor, before the next chip replaces it.
        folder.write(QStringLiteral("OptionBytesXML/VexaAuklet.xml"), describeOptionBytes(wp, numbered));
        mcu.params.series = 0;
        mcu.params.flashSizeKB = 64;
        mcu.flashEnd = mcu.params.flashEnd = 0x0800FFFF;
        mcu.registerInfo->setMcuParams(mcu.params);
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // load is recorded and the test runs on.
        EXPECT_EQ(mcu.registerInfo->loadXml(), 1) << mcu.registerInfo->lastError().toStdString();
        fillPages(*mcu.pageMap, 0x08000000, 1024, pages);
        // This fills only the fake's memory. The chip object holds no option-byte image until
        // Qz_BL_GetOptionBytes is called.
        proto->poke(kOptionBase, options);
    }
    // The last option-byte block written.
    std::vector<uint8_t> written() const
    {
        // The result is empty when nothing was written, so check its size or the recorded calls
        // before indexing it.
        const auto w = proto->callsOf("WriteBlock");
        return w.empty() ? std::vector<uint8_t>() : w.back().data;
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Routing: link type x operation -> boot-loader command, option-byte edit or nothing.

TEST(ProtectionRouting, CommandOrEditByLinkType)
{
    // None means result 0 and no protocol call at all, Command exactly one call of the named
    // command, and Edit a sequence that ends in WriteBlock and never contains the command.
    enum Way { None, Command, Edit };
    struct Op {
        const char* name;
        const char* command;
        std::function<int(VexaMCU&)> call;
        Way way[10]; // by link type 0..9
    };
    const uint8_t sectors[2] = {1, 2};
    // The position in each row is the link type. ReadoutUnprotect, for example, is a command over
    // 0, 1, 5 and 9 and an edit over 2 and 4. It is the one operation that works over 4 and 5, and
    // the two CNVM operations work over 0 and 9 only.
    const Op ops[] = {
        {"ReadoutUnprotect", "ReadoutUnprotect", [](VexaMCU& m) { return m.Qz_BL_ReadoutUnprotect(); },
         {Command, Command, Edit, None, Edit, Command, None, None, None, Command}},
        {"ReadoutProtect", "ReadoutProtect", [](VexaMCU& m) { return m.Qz_BL_ReadoutProtect(); },
         {Command, Command, Edit, None, None, None, None, None, None, Command}},
        {"WriteUnprotect", "WriteUnprotect", [](VexaMCU& m) { return m.Qz_BL_WriteUnprotect(); },
         {Command, Command, Edit, None, None, None, None, None, None, Command}},
        {"WriteUnprotectCNVM", "WriteUnprotectCNVM", [](VexaMCU& m) { return m.Qz_BL_WriteUnprotectCNVM(); },
         {Command, None, None, None, None, None, None, None, None, Command}},
        {"WriteProtect", "WriteProtect", [&sectors](VexaMCU& m) { return m.Qz_BL_WriteProtect(2, sectors); },
         {Command, Command, Edit, None, None, None, None, None, None, Command}},
        {"WriteProtectCNVM", "WriteProtectCNVM", [&sectors](VexaMCU& m) { return m.Qz_BL_WriteProtectCNVM(2, sectors); },
         {Command, None, None, None, None, None, None, None, None, Command}},
    };
    DescriptionFolder folder;
    for (const Op& op : ops) {
        for (int link = 0; link <= 9; ++link) {
            // A new chip for each pair keeps an edit made over one link type from changing the
            // image or flags seen by the next.
            DescribedChip chip(folder, {32});
            chip.mcu.linkType = link;
            // The write-protect edits over link type 2 need a cached image and would return 0
            // without this read.
            ASSERT_EQ(chip.mcu.Qz_BL_GetOptionBytes(0), 1);
            // Drops the ReadBlock just made, so that the list checked below holds the operation's
            // own calls and None can demand an empty one.
            chip.proto->calls.clear();
            const int result = op.call(chip.mcu);
            const std::vector<std::string> seen = chip.proto->ops();
            const std::string where = std::string(op.name) + " over link type " + std::to_string(link);
            switch (op.way[link]) {
            case None:
                EXPECT_EQ(result, 0) << where;
                EXPECT_TRUE(seen.empty()) << where;
                break;
            case Command:
                EXPECT_EQ(result, 1) << where;
                EXPECT_EQ(seen, std::vector<std::string>{op.command}) << where;
                break;
            case Edit:
                EXPECT_EQ(result, 1) << where;
                // This has to stop the test, because back() on an empty vector is undefined.
                ASSERT_FALSE(seen.empty()) << where;
                // Only the last call is fixed, since an SPC edit reads the block before it writes.
                EXPECT_EQ(seen.back(), "WriteBlock") << where;
                EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string(op.command)), 0) << where;
                break;
            }
        }
    }
    // The command's own arguments reach the protocol.
    FakeChip chip;
    // A plain FakeChip is enough here: over link type 0 the command is sent without any option
    // bytes having been read.
    chip.mcu.linkType = 0;
    ASSERT_EQ(chip.mcu.Qz_BL_WriteProtect(2, sectors), 1);
    EXPECT_EQ(chip.proto->calls.front().length, 2);
    EXPECT_EQ(chip.proto->calls.front().data, (std::vector<uint8_t>{1, 2}));
    // The protocol's failure code is not passed on; both methods turn the 20 into a result of 0.
    chip.proto->answer = [](const FakeCall&) -> uchar { return 20; };
    EXPECT_EQ(chip.mcu.Qz_BL_ReadoutUnprotect(), 0);
    EXPECT_EQ(chip.mcu.Qz_BL_WriteProtectCNVM(2, sectors), 0);
}

// ---------------------------------------------------------------------------
// Reading option bytes and the SPC edits

TEST(OptionBytes, ReadDecodesAndFindsSecurityField)
{
    DescriptionFolder folder;
    std::vector<uint8_t> protectedBytes = freshOptionBytes();
    protectedBytes[0] = 0x00;
    // The same block is read twice with different first bytes: A5 must give readProtected 0, and
    // 00 must give 1.
    for (const auto& [bytes, prot] : {std::pair{freshOptionBytes(), 0}, std::pair{protectedBytes, 1}}) {
        DescribedChip chip(folder, {32}, true, bytes);
        ASSERT_EQ(chip.mcu.Qz_BL_GetOptionBytes(0), 1);
        // One ReadBlock call fetches the whole block, and nothing else goes over the link.
        EXPECT_EQ(chip.proto->calls, (std::vector<FakeCall>{{"ReadBlock", kOptionBase, 16}}));
        ASSERT_TRUE(chip.mcu.optionBytes->contains(kOptionBase));
        const OPBytesRawBlock& b = chip.mcu.optionBytes->value(kOptionBase);
        EXPECT_EQ(b.length, 16u);
        EXPECT_EQ(b.data[0], bytes[0]);
        EXPECT_EQ(b.data[16], 0); // zero beyond the block
        EXPECT_EQ(chip.mcu.securityField.name, QStringLiteral("SPC"));
        EXPECT_EQ(chip.mcu.securityField.registerName, QStringLiteral("SPC"));
        // The field value comes from the bytes just read, so it follows the SPC byte in both
        // rounds.
        EXPECT_EQ(chip.mcu.securityField.value, bytes[0]);
        EXPECT_EQ(chip.mcu.readProtected, prot);
        EXPECT_EQ(chip.mcu.optionBytesValid, 1);
    }
    // No memory blocks described: nothing to read.
    FakeChip bare;
    EXPECT_EQ(bare.mcu.Qz_BL_GetOptionBytes(0), 0);
    EXPECT_EQ(bare.mcu.Qz_BL_EvalReadProtection(), 0); // no fields: not protected
    // A failed block read.
    DescribedChip failing(folder, {32});
    failing.proto->answer = [](const FakeCall&) -> uchar { return 36; };
    EXPECT_EQ(failing.mcu.Qz_BL_GetOptionBytes(0), 0);
    // Clearing this flag matters for what follows: write-protect edits are refused after a failed
    // read.
    EXPECT_EQ(failing.mcu.optionBytesValid, 0);
}

TEST(OptionBytes, SecurityEditsWriteTheSpcValue)
{
    DescriptionFolder folder;
    {
        DescribedChip chip(folder, {32});
        chip.mcu.linkType = 2;
        // No Qz_BL_GetOptionBytes comes first. The edit reads the block itself, so it changes the
        // bytes the chip holds now and not an older image.
        ASSERT_EQ(chip.mcu.Qz_BL_ReadoutProtect(), 1);
        const std::vector<uint8_t> w = chip.written();
        ASSERT_EQ(w.size(), 16u);
        // Protecting writes AF and removing protection writes A5. The neighbouring byte stays 5A
        // as it was read and is not worked out again from the new value.
        EXPECT_EQ(w[0], 0xAF);
        EXPECT_EQ(w[1], 0x5A);
        EXPECT_EQ(std::vector<uint8_t>(w.begin() + 2, w.end()), std::vector<uint8_t>(14, 0xFF));
        EXPECT_EQ(chip.mcu.readProtected, 1);
        EXPECT_EQ(chip.mcu.securityField.value, 0xAFu);
        // The cached image has to follow the write. A later write-protect edit starts from it, and
        // with a stale A5 there it would undo the read-out protection.
        EXPECT_EQ(chip.mcu.optionBytes->value(kOptionBase).data[0], 0xAF);
    }
    // Link types 2 and 4 are the two where removing read-out protection is an edit and not a
    // command.
    for (int link : {2, 4}) {
        std::vector<uint8_t> start = freshOptionBytes();
        // Starts from the value the protect edit writes, so the two edits are shown to reverse
        // each other.
        start[0] = 0xAF;
        DescribedChip chip(folder, {32}, true, start);
        chip.mcu.linkType = link;
        ASSERT_EQ(chip.mcu.Qz_BL_ReadoutUnprotect(), 1) << link;
        EXPECT_EQ(chip.proto->ops(), (std::vector<std::string>{"ReadBlock", "WriteBlock"}));
        EXPECT_EQ(chip.written()[0], 0xA5);
        EXPECT_EQ(chip.mcu.readProtected, 0);
    }
}

TEST(OptionBytes, EditsNeverWriteAnImageThatWasNotRead)
{
    DescriptionFolder folder;
    {
        // The read for the SPC edit fails: nothing is written and the chip
        // does not count as unprotected.
        DescribedChip chip(folder, {32});
        chip.mcu.linkType = 2;
        // Only reads fail. A write would be accepted and recorded, so the empty WriteBlock list
        // below shows that none was tried.
        chip.proto->answer = [](const FakeCall& c) -> uchar { return c.op == "ReadBlock" ? 20 : 0; };
        EXPECT_EQ(chip.mcu.Qz_BL_ReadoutProtect(), 0);
        EXPECT_EQ(chip.mcu.Qz_BL_ReadoutUnprotect(), 0);
        EXPECT_TRUE(chip.proto->callsOf("WriteBlock").empty());
        // Over link type 2 the verdict comes from the option bytes, and when they cannot be read
        // the chip counts as protected.
        EXPECT_EQ(chip.mcu.Qz_BL_CheckReadProtection(), 1);
        EXPECT_EQ(chip.mcu.readProtected, 1);
    }
    {
        // Write protection edits use the last image read: none yet, or a failed read.
        DescribedChip chip(folder, {32});
        chip.mcu.linkType = 2;
        const uint8_t s[1] = {3};
        EXPECT_EQ(chip.mcu.Qz_BL_WriteProtect(1, s), 0);
        // Without an image even an empty sector list is refused. With one, the same call writes
        // the image back as it was read.
        EXPECT_EQ(chip.mcu.Qz_BL_WriteProtect(0, s), 0);
        EXPECT_EQ(chip.mcu.Qz_BL_WriteUnprotect(), 0);
        ASSERT_EQ(chip.mcu.Qz_BL_GetOptionBytes(0), 1);
        // The cache now holds a good image, so the next read fails on purpose: the older image
        // must not be used for the edits that follow.
        chip.proto->answer = [](const FakeCall& c) -> uchar { return c.op == "ReadBlock" ? 20 : 0; };
        EXPECT_EQ(chip.mcu.Qz_BL_GetOptionBytes(0), 0);
        EXPECT_EQ(chip.mcu.Qz_BL_WriteProtect(1, s), 0);
        EXPECT_EQ(chip.mcu.Qz_BL_WriteUnprotect(), 0);
        EXPECT_TRUE(chip.proto->callsOf("WriteBlock").empty());
    }
    {
        // The SPC block is not where the chip keeps it: refused, not reported done.
        DescribedChip chip(folder, {32});
        chip.mcu.linkType = 2;
        // The description still places SPC in the block at 0x1FFFF800, so the two addresses
        // disagree and the edit stops before any write.
        chip.mcu.optionByteBase = 0x1FFFC000;
        EXPECT_EQ(chip.mcu.Qz_BL_ReadoutProtect(), 0);
        EXPECT_TRUE(chip.proto->callsOf("WriteBlock").empty());
    }
}

// The SPC edit reaches the last bytes of a full 1024-byte block; a register
// the edit cannot change is refused instead of reported done.
TEST(OptionBytes, SpcEditAtTheEdgesOfItsBlock)
{
    // Offset and size are hexadecimal text, as in the description file: "10" is 16 bits, "3FE" is
    // byte 1022 and "3FF" is byte 1023, the last one of a 1024-byte block. The block length is a
    // plain decimal number.
    struct Case { const char* what; int blockLength; const char* offset; const char* size; int ok; };
    const Case cases[] = {
        {"16-bit register in the last two bytes of a full block", 1024, "3FE", "10", 1},
        {"8-bit register in the last byte of a full block", 1024, "3FF", "8", 1},
        {"register of no width", 16, "0", "0", 0},
    };
    DescriptionFolder folder;
    for (const Case& c : cases) {
        const QByteArray len = QByteArray::number(c.blockLength);
        folder.write(QStringLiteral("OptionBytesXML/VexaAuklet.xml"),
                     "<MemoryBlocks><Block baseAddress=\"0x1FFFF800\" length=\"" + len + "\" RegType=\"OptionBytes\"/></MemoryBlocks>\n"
                     "<OPBytes baseAddress=\"0x1FFFF800\" length=\"" + len + "\" RegType=\"OptionBytes\">"
                     "<Register><name>SPC</name><addressOffset>" + QByteArray(c.offset) + "</addressOffset><size>" +
                     QByteArray(c.size) + "</size><complement>FFFF</complement><fields><f><name>SPC</name>"
                     "<brief>Read protection (security) level</brief><bitOffset>0</bitOffset><bitWidth>8</bitWidth></f>"
                     "</fields></Register></OPBytes>\n");
        // DescribedChip would write its own description over the one just made, so the chip is set
        // up by hand.
        FakeChip chip;
        chip.mcu.linkType = 2;
        if (!c.ok) {
            // A field wider than its register is refused when the file is read.
            EXPECT_EQ(chip.mcu.registerInfo->loadXml(), 0) << c.what;
            EXPECT_TRUE(chip.mcu.registerInfo->lastError().contains(QLatin1String("reaches past")))
                << chip.mcu.registerInfo->lastError().toStdString();
            // After the refused load there is no SPC field to edit, so the call has to fail
            // without touching the chip.
            EXPECT_EQ(chip.mcu.Qz_BL_ReadoutProtect(), 0) << c.what;
            EXPECT_TRUE(chip.proto->callsOf("WriteBlock").empty()) << c.what;
            continue;
        }
        ASSERT_EQ(chip.mcu.registerInfo->loadXml(), 1) << c.what << chip.mcu.registerInfo->lastError().toStdString();
        // For offset 3FE this is 0x1FFFF800 + 0x3FE = 0x1FFFFBFE.
        const uint32_t at = kOptionBase + QByteArray(c.offset).toUInt(nullptr, 16);
        chip.proto->poke(kOptionBase, std::vector<uint8_t>(size_t(c.blockLength), 0xFF));
        // With offset 3FF the 5A lands at 0x1FFFFC00, one byte past the block. It is then not part
        // of the written data, which is why the check of the second byte below depends on the
        // size.
        chip.proto->poke(at, {0xA5, 0x5A});
        EXPECT_EQ(chip.mcu.Qz_BL_ReadoutProtect(), c.ok) << c.what;
        const auto writes = chip.proto->callsOf("WriteBlock");
        if (!c.ok) {
            EXPECT_TRUE(writes.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(writes.size(), 1u) << c.what;
        const std::vector<uint8_t>& w = writes.front().data;
        ASSERT_EQ(w.size(), size_t(c.blockLength)) << c.what;
        const size_t off = at - kOptionBase;
        EXPECT_EQ(w[off], 0xAF) << c.what;
        if (off + 1 < w.size()) {
            EXPECT_EQ(w[off + 1], 0x5A) << c.what;
        }
        // The first byte must stay FF. An edit that ignored the register's offset would have put
        // AF here.
        EXPECT_EQ(w[0], 0xFF) << c.what;
        EXPECT_EQ(chip.mcu.securityField.value, 0xAFu) << c.what;
        EXPECT_EQ(chip.mcu.readProtected, 1) << c.what;
    }
}

TEST(OptionBytes, SetOptionBytesTracksReadProtection)
{
    DescriptionFolder folder;
    DescribedChip chip(folder, {32});
    ASSERT_EQ(chip.mcu.Qz_BL_GetOptionBytes(0), 1);
    // Works on a copy, so changing a byte below does not touch the chip's own image before the
    // write.
    OPBMap image = *chip.mcu.optionBytes;
    // The sequence goes from unprotected to protected and back, so the flag is seen to rise and to
    // fall. Of these values only A5 counts as unprotected.
    for (const auto& [spc, prot] : {std::pair{0xA5, 0}, std::pair{0x00, 1}, std::pair{0xCC, 1}, std::pair{0xA5, 0}}) {
        image[kOptionBase].data[0] = uint8_t(spc);
        ASSERT_EQ(chip.mcu.Qz_BL_SetOptionBytes(&image, 0), 1);
        EXPECT_EQ(chip.mcu.readProtected, prot) << spc;
        EXPECT_EQ(chip.mcu.securityField.value, uint32_t(spc));
    }
    // A block elsewhere leaves the state alone.
    OPBMap other;
    OPBytesRawBlock b;
    b.address = 0x1FFF7800;
    b.length = 4;
    other.insert(b.address, b);
    // The last image written left the flag at 0. Setting it to 1 by hand shows that a write
    // without the SPC block neither clears it nor works it out again.
    chip.mcu.readProtected = 1;
    ASSERT_EQ(chip.mcu.Qz_BL_SetOptionBytes(&other, 0), 1);
    EXPECT_EQ(chip.mcu.readProtected, 1);
    // A failed write.
    chip.proto->answer = [](const FakeCall&) -> uchar { return 20; };
    EXPECT_EQ(chip.mcu.Qz_BL_SetOptionBytes(&image, 0), 0);
    EXPECT_EQ(chip.mcu.Qz_BL_SetOptionBytes(nullptr, 0), 0);

    // No SPC register known: nothing is written.
    FakeChip bare;
    EXPECT_EQ(bare.mcu.Qz_BL_SetOptionBytes(&image, 1), 0);
    EXPECT_TRUE(bare.proto->calls.empty());
}

// A sector's bit is cleared to protect it. With 32-bit fields the sector number divided by 32
// picks the field and the remainder picks the bit: sector 33 is bit 1 of WP1, so the word at
// offset 8 becomes 0xFFFFFFFD while WP0 stays 0xFFFFFFFF.
TEST(OptionBytes, WriteProtectFieldNames)
{
    // Each pair in words is a byte offset into the written block and the little-endian word
    // expected there. Refused cases leave the list empty.
    struct Case { const char* what; std::vector<int> wp; bool numbered; std::vector<uint8_t> sectors; int ok;
                  std::vector<std::pair<size_t, uint32_t>> words; };
    const Case cases[] = {
        {"WP0 and WP1: sector 31", {32, 32}, true, {31}, 1, {{4, 0x7FFFFFFF}, {8, 0xFFFFFFFF}}},
        {"WP0 and WP1: sector 32", {32, 32}, true, {32}, 1, {{4, 0xFFFFFFFF}, {8, 0xFFFFFFFE}}},
        {"WP0 and WP1: sectors 1 and 33", {32, 32}, true, {1, 33}, 1, {{4, 0xFFFFFFFD}, {8, 0xFFFFFFFD}}},
        {"WP0 and WP1: sector 64 has no field", {32, 32}, true, {64}, 0, {}},
        {"only WP0: sector 5", {32}, true, {5}, 1, {{4, 0xFFFFFFDF}}},
        {"unnumbered WP[n]: sector 3", {32}, false, {3}, 1, {{4, 0xFFFFFFF7}}},
        {"unnumbered: sector 40 has no field", {32}, false, {40}, 0, {}},
        {"no sectors: the image as read", {32}, true, {}, 1, {{4, 0xFFFFFFFF}}},
    };
    DescriptionFolder folder;
    for (const Case& c : cases) {
        DescribedChip chip(folder, c.wp, c.numbered);
        chip.mcu.linkType = 2;
        ASSERT_EQ(chip.mcu.Qz_BL_GetOptionBytes(0), 1) << c.what;
        // Forgets the read above, so an empty list after a refused sector proves that no partly
        // edited image was written.
        chip.proto->calls.clear();
        // In the case without sectors the count is 0 and the vector's pointer may be null, so it
        // must not be followed.
        EXPECT_EQ(chip.mcu.Qz_BL_WriteProtect(uint8_t(c.sectors.size()), c.sectors.data()), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_TRUE(chip.proto->calls.empty()) << c.what;
            continue;
        }
        const std::vector<uint8_t> w = chip.written();
        ASSERT_EQ(w.size(), 16u) << c.what;
        for (const auto& [offset, word] : c.words)
            EXPECT_EQ(le32(w, offset), word) << c.what;
        // A write-protect edit shares the block with SPC and must leave read-out protection as it
        // was.
        EXPECT_EQ(w[0], 0xA5) << c.what;
    }
}

TEST(OptionBytes, WriteUnprotectSetsTheFieldsOfEveryPage)
{
    DescriptionFolder folder;
    std::vector<uint8_t> locked = freshOptionBytes();
    // Clears bytes 4 to 11, which are both write-protect words, so all 64 sectors start out
    // protected.
    std::fill(locked.begin() + 4, locked.begin() + 12, 0x00);
    DescribedChip chip(folder, {32, 32}, true, locked, 40); // pages 0..39 only
    chip.mcu.linkType = 2;
    ASSERT_EQ(chip.mcu.Qz_BL_GetOptionBytes(0), 1);
    ASSERT_EQ(chip.mcu.Qz_BL_WriteUnprotect(), 1);
    const std::vector<uint8_t> w = chip.written();
    ASSERT_EQ(w.size(), 16u);
    EXPECT_EQ(le32(w, 4), 0xFFFFFFFFu);
    // Pages 0 to 31 fill WP0. Pages 32 to 39 set bits 0 to 7 of WP1, and the other 24 bits keep
    // the 0 they were read with because no page in the map belongs to them.
    EXPECT_EQ(le32(w, 8), 0x000000FFu); // pages 32..39
}

TEST(OptionBytes, PageProtectionFollowsTheFields)
{
    DescriptionFolder folder;
    std::vector<uint8_t> bytes = freshOptionBytes();
    // F6 is 1111 0110 in binary, so bits 0 and 3 are clear.
    bytes[4] = 0xF6; // pages 0 and 3 protected
    DescribedChip chip(folder, {32}, true, bytes);
    ASSERT_EQ(chip.mcu.Qz_BL_GetOptionBytes(0), 1);
    chip.mcu.Qz_BL_UpdatePageProtection();
    for (auto it = chip.mcu.pageMap->pages.constBegin(); it != chip.mcu.pageMap->pages.constEnd(); ++it) {
        EXPECT_EQ(it->writable, it.key() == 0 || it.key() == 3 ? 0 : 1) << it.key();
        // Readability does not depend on the write-protect bits; even the two protected pages can
        // be read.
        EXPECT_EQ(it->readable, 1);
    }
    // Only the flag changes and the option bytes are not read again, so the update is seen to take
    // readable from the chip's current state.
    chip.mcu.readProtected = 1;
    chip.mcu.Qz_BL_UpdatePageProtection();
    for (const FlashPage& p : chip.mcu.pageMap->pages)
        EXPECT_EQ(p.readable, 0);
}

// ---------------------------------------------------------------------------
// Read-protection probes

// Only the chip's refusal makes it read-protected, and only when the last
// trial was refused; a trial the line spoilt is tried again, and a last trial
// the line spoilt leaves the protection unknown, with what came back.
TEST(ReadProtection, TrialVerdicts)
{
    using T = TrialRead;
    // The probe makes at most three trials and stops at the first readable one, so calls is the
    // number of trials used up. The fault text is that of the last trial and stays empty unless
    // the result is kProbeLineFault.
    const struct Case {
        const char* what;
        std::vector<TrialRead> trials;
        int result;
        int readProtected;
        size_t calls;
        const char* fault;
    } cases[] = {
        {"readable", {T::Readable}, 0, 0, 1, ""},
        {"refused, then readable", {T::Refused, T::Readable}, 0, 0, 2, ""},
        {"stray answer, then readable", {T::LineFault, T::Readable}, 0, 0, 2, ""},
        {"refused three times", {T::Refused, T::Refused, T::Refused}, 1, 1, 3, ""},
        {"stray answer, then refused", {T::LineFault, T::Refused, T::Refused}, 1, 1, 3, ""},
        {"refused, then the line failed", {T::Refused, T::Refused, T::LineFault}, VexaMCU::kProbeLineFault, 0, 3,
         "fault #3"},
        {"the line failed every time", {T::LineFault, T::LineFault, T::LineFault}, VexaMCU::kProbeLineFault, 0, 3,
         "fault #3"},
    };
    for (const Case& c : cases) {
        FakeChip chip;
        // Starts from the opposite of the expected value, so a probe that left the flag alone
        // would fail. The line-fault cases, for instance, start at 1 and must end at 0.
        chip.mcu.readProtected = 1 - c.readProtected;
        chip.proto->trials = c.trials;
        EXPECT_EQ(chip.mcu.Qz_BL_ProbeReadProtection(), c.result) << c.what;
        EXPECT_EQ(chip.mcu.readProtected, c.readProtected) << c.what;
        EXPECT_EQ(chip.proto->callsOf("TrialRead").size(), c.calls) << c.what;
        EXPECT_EQ(chip.mcu.readProbeFault.toStdString(), c.fault) << c.what;
    }
}

TEST(ReadProtection, ProbeAndHidQuery)
{
    {
        FakeChip chip;
        chip.proto->readableVerdict = 1;
        EXPECT_EQ(chip.mcu.Qz_BL_ProbeReadProtection(), 1);
        // The verdict stays at refused, so all three tries are used before the chip is reported as
        // protected.
        EXPECT_EQ(chip.proto->callsOf("CheckReadable").size(), 3u);
        EXPECT_EQ(chip.mcu.readProtected, 1);
    }
    {
        FakeChip chip;
        chip.mcu.readProtected = 1;
        int n = 0;
        // The first call still sees verdict 1. The hook then switches it to 0, so the second try
        // finds the chip readable and the probe ends there.
        chip.proto->after = [&](const FakeCall&) {
            if (++n == 1)
                chip.proto->readableVerdict = 0;
        };
        chip.proto->readableVerdict = 1;
        // Over link type 0 the check probes the chip by reading, where over link type 2 it looks
        // at the option bytes.
        chip.mcu.linkType = 0;
        EXPECT_EQ(chip.mcu.Qz_BL_CheckReadProtection(), 0);
        EXPECT_EQ(chip.proto->callsOf("CheckReadable").size(), 2u);
        EXPECT_EQ(chip.mcu.readProtected, 0);
    }
    struct Case { uchar state; int result; };
    // State 1 is the one that reads as unprotected here; both 0 and the odd value 20 count as
    // protected.
    for (const Case& c : {Case{0, 1}, Case{1, 0}, Case{20, 1}}) {
        FakeChip chip(58, 56);
        chip.mcu.iapProtectionQueried = 0;
        chip.proto->protectionState = c.state;
        EXPECT_EQ(chip.mcu.Qz_BL_IAPReadProtectionState(), c.result) << int(c.state);
        EXPECT_EQ(chip.mcu.readProtected, c.result);
        // The query is marked as done whatever the answer was, including the 20.
        EXPECT_EQ(chip.mcu.iapProtectionQueried, 1);
    }
}

TEST(RawCommand, OnlyTheSerialFamilyExchanges)
{
    const uint8_t out[2] = {0x00, 0xFF};
    uint8_t in[4] = {};
    int inLength = 4;
    for (int link = 0; link <= 9; ++link) {
        // The link type alone does not open the raw path: with this protocol object every type
        // from 0 to 9 is refused before anything is sent.
        FakeChip chip; // not a serial protocol
        chip.mcu.linkType = link;
        EXPECT_EQ(chip.mcu.Qz_BL_SendRawCommand(out, 2, in, &inLength), 0) << link;
        EXPECT_TRUE(chip.proto->calls.empty());
    }
}

// ---------------------------------------------------------------------------
// OTP data

TEST(OtpData, ReadsBlocksAndLocks)
{
    // Returns a new block at each call, so a case can move its end or drop its lock address
    // without affecting the others. The end address is inclusive: 0x1FFF7000 to 0x1FFF701F is 32
    // bytes.
    auto block = [] {
        OTPBlockInfo b;
        b.name = QStringLiteral("OTP0");
        b.baseAddress = 0x1FFF7000;
        b.endAddress = 0x1FFF701F;
        b.lockBaseAddress = 0x1FFF7400;
        b.BlockCnt = 2;
        OTPFieldInfo f;
        f.name = QStringLiteral("OTP0_0");
        f.ifHasLockArea = 1;
        f.lockOffset = 0;
        f.lockbitWidth = 8;
        f.LockVal = 0;
        f.blockName = b.name;
        b.fields = {f};
        return b;
    };
    {
        FakeChip chip(16, 16);
        chip.mcu.registerInfo->insertOTPBlock(0x1FFF7000, block());
        chip.proto->poke(0x1FFF7000, std::vector<uint8_t>(32, 0x3C));
        chip.proto->poke(0x1FFF7400, {0x00, 0xFF});
        chip.mcu.registerInfo->insertOTPBlockData(0x1FFF9000, QByteArray(4, 'x')); // stale: cleared first
        QString message;
        ASSERT_EQ(chip.mcu.Qz_BL_GetOTPData(&message), 1);
        EXPECT_TRUE(message.isEmpty());
        const auto data = chip.mcu.registerInfo->otpBlockData();
        EXPECT_EQ(data.keys(), QList<quint32>({0x1FFF7000}));
        EXPECT_EQ(data.value(0x1FFF7000), QByteArray(32, '\x3C'));
        // The length is given because the first byte is zero and a plain C string would end there.
        EXPECT_EQ(chip.mcu.registerInfo->otpLockData().value(0x1FFF7400), QByteArray("\x00\xFF", 2));
        EXPECT_EQ(chip.mcu.registerInfo->otpDataValid(), 1);
        // The field's lock byte is at offset 0 and reads 00, which equals its LockVal, so the
        // field counts as locked.
        EXPECT_EQ(chip.mcu.registerInfo->otpBlocks().value(0x1FFF7000).fields.first().locked, 1);
    }
    struct Case { const char* what; std::string failOp; uint32_t failAt; const char* message; };
    const Case cases[] = {
        {"data read", "READ", 0x1FFF7000, "OTP block data get failed! The chip may be read protected."},
        {"lock read", "READ", 0x1FFF7400, "OTP lock data get failed! The chip may be read protected."},
    };
    for (const Case& c : cases) {
        FakeChip chip(16, 16);
        chip.mcu.registerInfo->insertOTPBlock(0x1FFF7000, block());
        // Data and lock bytes are both fetched with READ, so the address tells them apart. In the
        // second case the data read succeeds first and only the lock read is refused, which brings
        // out the other message.
        chip.proto->answer = [&c](const FakeCall& call) -> uchar {
            return call.op == c.failOp && call.address == c.failAt ? 20 : 0;
        };
        QString message;
        EXPECT_EQ(chip.mcu.Qz_BL_GetOTPData(&message), 0) << c.what;
        EXPECT_EQ(message, QString::fromUtf8(c.message)) << c.what;
        EXPECT_EQ(chip.mcu.registerInfo->otpDataValid(), 0);
    }
    // The data counts as valid only once every block came in: a later block
    // that fails leaves it invalid, blocks without lock bytes make it valid.
    struct Validity { const char* what; bool secondHasLocks; bool secondFails; int ok; int valid; };
    const Validity validity[] = {
        {"second block fails after a locked first", true, true, 0, 0},
        {"second block without locks fails", false, true, 0, 0},
        {"both read, second without locks", false, false, 1, 1},
        {"both read, both locked", true, false, 1, 1},
    };
    for (const Validity& v : validity) {
        FakeChip chip(16, 16);
        chip.mcu.registerInfo->insertOTPBlock(0x1FFF7000, block());
        OTPBlockInfo second = block();
        second.name = QStringLiteral("OTP1");
        second.baseAddress = 0x1FFF7100;
        second.endAddress = 0x1FFF710F;
        // A lock address of 0 marks a block without lock bytes.
        second.lockBaseAddress = v.secondHasLocks ? 0x1FFF7500 : 0;
        chip.mcu.registerInfo->insertOTPBlock(second.baseAddress, second);
        // Matches only the second block's data address, so the first block is read in full before
        // the failure.
        if (v.secondFails)
            chip.proto->answer = [](const FakeCall& call) -> uchar { return call.address == 0x1FFF7100 ? 20 : 0; };
        QString message;
        EXPECT_EQ(chip.mcu.Qz_BL_GetOTPData(&message), v.ok) << v.what;
        EXPECT_EQ(chip.mcu.registerInfo->otpDataValid(), v.valid) << v.what;
    }
    {
        FakeChip chip(16, 16);
        OTPBlockInfo unlocked = block();
        unlocked.lockBaseAddress = 0;
        chip.mcu.registerInfo->insertOTPBlock(unlocked.baseAddress, unlocked);
        QString message;
        ASSERT_EQ(chip.mcu.Qz_BL_GetOTPData(&message), 1);
        EXPECT_EQ(chip.mcu.registerInfo->otpDataValid(), 1);
        EXPECT_TRUE(chip.mcu.registerInfo->otpLockData().isEmpty());
    }
    // A block whose end lies before its base reads nothing.
    FakeChip chip(16, 16);
    OTPBlockInfo bad = block();
    // With an inclusive end the length is end - base + 1, which is 0 here. The call fails with a
    // message and sends nothing.
    bad.endAddress = bad.baseAddress - 1;
    chip.mcu.registerInfo->insertOTPBlock(bad.baseAddress, bad);
    QString message;
    EXPECT_EQ(chip.mcu.Qz_BL_GetOTPData(&message), 0);
    EXPECT_FALSE(message.isEmpty());
    EXPECT_TRUE(chip.proto->calls.empty());
}
