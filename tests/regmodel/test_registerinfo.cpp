/*
 * Checks the register model from the choice of the description file through parsing and decoding
 * to the protect-area queries, together with its small bit and table helpers. A test writes XML
 * under the file name that belongs to a series, builds a model for that series, loads it, decodes
 * an image of raw blocks keyed by base address and reads registers, fields and areas back. Fields
 * appear both inside their register and in a map keyed by register and field name, so several
 * tests compare the two views. A load starts from an empty model, while a decode overwrites just
 * what the image covers.
 */
#include "Fixture.h"

#include "regmodel/RegisterInfo.h"
#include "regmodel/RegisterInfoArchFBMode.h"
#include "regmodel/RegisterInfoArchOTP.h"
#include "regmodel/RegisterInfoArchSize.h"

#include <QFileInfo>

#include <functional>
#include <memory>

namespace {

// Base address shared by the descriptions and the images. Decoding matches a raw block to a
// register group by this key.
constexpr quint32 kOB = 0x1FFFF800u;

// ------------------------------------------------------------------ file choice

TEST(DescriptionFile, ChoiceBySeriesAndPartNumber)
{
    // For series 37, 44 and 46 the part number decides as well. XVEXAAVOCETY still gives
    // VexaAvocet.xml, so the match ignores case and accepts the name anywhere in the text, and an
    // empty part number falls to VexaBrambling.xml for series 44. The last row holds series with
    // no file, including values out of range, which give an empty name instead of a default.
    const struct {
        int series;
        const char* partNo;
        const char* file;
    } cases[] = {
        {0, "", "VexaAuklet.xml"},      {3, "", "VexaAuklet.xml"},       {4, "", "VexaBittern.xml"},
        {6, "", "VexaBittern.xml"},     {5, "", "VexaCurlew.xml"},       {7, "", "VexaDunlin.xml"},
        {8, "", "VexaEgret.xml"},       {10, "", "VexaEgret.xml"},       {11, "", "VexaGannet.xml"},
        {12, "", "VexaHeron.xml"},      {31, "", "VexaHeron.xml"},       {13, "", "VexaIbis.xml"},
        {16, "", "VexaIbis.xml"},       {15, "", "VexaJacana.xml"},      {18, "", "VexaKittiwake.xml"},
        {19, "", "VexaKittiwake.xml"},  {32, "", "VexaKittiwake.xml"},   {33, "", "VexaKittiwake.xml"},
        {20, "", "VexaLapwing.xml"},    {21, "", "VexaMerlin.xml"},      {22, "", "VexaOsprey.xml"},
        {23, "", "VexaPetrel.xml"},     {24, "", "VexaQuail.xml"},       {25, "", "VexaRedshank.xml"},
        {26, "", "VexaSanderling.xml"}, {27, "", "VexaSmew.xml"},        {28, "", "VexaUpupa.xml"},
        {29, "", "VexaXenops.xml"},     {30, "", "VexaZosterops.xml"},   {34, "", "VexaVeery.xml"},
        {35, "", "VexaWigeon.xml"},     {36, "", "VexaYellowlegs.xml"},  {38, "", "VexaChiffchaff.xml"},
        {39, "", "VexaFulmar.xml"},     {40, "", "VexaNightjar.xml"},    {41, "", "Garnet.xml"},
        {43, "", "VexaDipper.xml"},     {45, "", "VexaEider.xml"},       {47, "", "VexaFirecrest.xml"},
        {49, "", "Orrin.xml"},
        {37, "vexaavocet123", "VexaAvocet.xml"},   {37, "VexaT405", "VexaBrambling.xml"},
        {44, "XVEXAAVOCETY", "VexaAvocet.xml"},    {44, "", "VexaBrambling.xml"},
        {46, "VexaHobby7", "VexaGodwit.xml"},      {46, "vexagodwit", "VexaGodwit.xml"},
        {46, "VexaJ002", "VexaJackdaw.xml"},
        {14, "", ""}, {17, "", ""}, {42, "", ""}, {48, "", ""}, {50, "", ""}, {-1, "", ""}, {1000, "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RegisterInfo::descriptionFileName(c.series, QString::fromLatin1(c.partNo)).toStdString(),
                  std::string(c.file))
            << "series " << c.series << " part " << c.partNo;
}

// The part number in the parameters takes part in the path, as series 46 needs it. For a series
// without a file the result is the folder itself with no trailing slash, so a caller cannot take a
// non-empty path as proof that a description exists.
TEST(DescriptionFile, PathIsInsideTheDataFolder)
{
    DescriptionDir dir;
    RegisterInfo m(paramsFor(46, 64, QStringLiteral("VexaHobby")));
    EXPECT_EQ(m.descriptionFilePath(46), dir.path() + QStringLiteral("/OptionBytesXML/VexaGodwit.xml"));
    EXPECT_EQ(m.descriptionFilePath(14), dir.path() + QStringLiteral("/OptionBytesXML"));
}

// Three different causes end the same way: return value 0, a reason in lastError, no blocks and no
// root element. For series 14 the path names a folder, which exists but cannot be read as a file.
TEST(DescriptionFile, LoadFailuresReturnZeroWithAReason)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), "<MemoryBlocks><MemoryBlock");  // malformed
    const struct {
        int series;
        const char* why;
    } cases[] = {{0, "malformed"}, {4, "missing file"}, {14, "no file for the series (folder)"}};
    for (const auto& c : cases) {
        RegisterInfo m(paramsFor(c.series));
        EXPECT_EQ(m.loadXml(), 0) << c.why;
        EXPECT_FALSE(m.lastError().isEmpty()) << c.why;
        EXPECT_TRUE(m.memoryBlocks().isEmpty());
        // A null root after a failed load keeps callers from walking a half-parsed document.
        EXPECT_EQ(m.rootElement(), nullptr);
    }
}

// ------------------------------------------------------------------ format features

const char* kFormat = R"(<?xml version="1.0"?>
<Blocks>
  <Block baseAddress=" 0x1FFFF800 " length="64" RegType="OptionBytes"/>
  <Block baseAddress="9FFF0000" length="16" RegType="Efuse"/>
  <Block baseAddress="1FFF7000" length="8" RegType="Vendor"/>
</Blocks>
<OPBytes baseAddress="1FFFF800" length="64" RegType="OptionBytes">
  <Register>
    <name>SPC</name><displayName>Read protection</displayName>
    <addressOffset>0</addressOffset><size>8</size><access>read-write</access>
    <reset>A5</reset><complement>FFFF</complement>
    <fields><field><name>SPC</name><brief>security</brief><description>d</description><bitOffset>0</bitOffset><bitWidth>8</bitWidth></field></fields>
  </Register>
  <Register>
    <name>LOW</name><addressOffset>0x1</addressOffset><size>8</size><complement>ffff</complement>
  </Register>
  <Register>
    <name>EMPTYCOMP</name><addressOffset>2</addressOffset><size>8</size><complement></complement>
  </Register>
  <Register>
    <displayName>no name</displayName><addressOffset>3</addressOffset><size>8</size>
    <fields><field><name>WP_ORPHAN</name><brief>0~FFFFFFFF</brief><bitOffset>0</bitOffset><bitWidth>1</bitWidth></field></fields>
  </Register>
  <Register>
    <name></name><addressOffset>3</addressOffset><size>8</size>
  </Register>
</OPBytes>
<OPBytes baseAddress="9FFF0000" length="10" RegType="Efuse">
  <Register><name>KEY0</name><addressOffset>0</addressOffset><size>20</size><complement>FFFF</complement></Register>
</OPBytes>
)";

// Follows kFormat from the block list through groups and registers down to fields. The first
// address is written with blanks around it and a 0x prefix, and must still end up under the plain
// key.
TEST(DescriptionFormat, ReadsBlocksGroupsRegistersAndFields)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), kFormat);
    RegisterInfo m(paramsFor(0));
    ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();

    const auto blocks = m.memoryBlocks();
    ASSERT_EQ(blocks.size(), 3);
    EXPECT_EQ(blocks.value(kOB).length, 64u);        // decimal
    EXPECT_TRUE(blocks.contains(0x9FFF0000u));       // high addresses stay unsigned
    EXPECT_EQ(m.regionTypes(), 0b011);               // "Vendor" sets no bit
    // The same digits mean different sizes: the memory block's length 64 is 64 bytes, the group's
    // length 64 is 0x64, or 100.
    EXPECT_EQ(m.groups().value(kOB).length, 0x64u);  // group lengths are hexadecimal
    EXPECT_EQ(m.groupCount(), 2);

    const RegisterItem spc = m.getRegister(QStringLiteral("SPC"));
    EXPECT_EQ(spc.reset, 0xA5u);
    // The flag is 0 for the exact text FFFF and 1 for the other complement texts in this
    // description, including an empty one.
    EXPECT_EQ(spc.complementFlag, 0);
    EXPECT_EQ(spc.groupBaseAddress, kOB);
    ASSERT_EQ(spc.fields.size(), 1);
    EXPECT_EQ(spc.fields[0].registerName, QStringLiteral("SPC"));
    EXPECT_EQ(m.getRegister(QStringLiteral("LOW")).complementFlag, 1);        // "ffff" is not "FFFF"
    EXPECT_EQ(m.getRegister(QStringLiteral("EMPTYCOMP")).complementFlag, 1);
    EXPECT_EQ(m.getRegister(QStringLiteral("LOW")).reset, 0u);

    // Registers without a name are dropped together with their fields.
    EXPECT_EQ(m.groups().value(kOB).registers.size(), 3);
    // A field of a nameless register would be stored under a key that starts with the separator,
    // such as ##WP_ORPHAN, so such a key would show that fields were kept without their register.
    for (const QString& key : m.bitFields().keys())
        EXPECT_FALSE(key.startsWith(QStringLiteral("##"))) << key.toStdString();
    // WP_ORPHAN has a brief covering the whole address space. Had its area survived, every later
    // range query would fall inside it.
    EXPECT_TRUE(m.protectAreas().isEmpty());

    // A lookup that misses returns a default record with value 0, which looks like a decoded zero.
    // The empty name is what tells them apart.
    const RegisterItem none = m.getRegister(QStringLiteral("NOPE"));
    EXPECT_TRUE(none.name.isEmpty());
    EXPECT_TRUE(none.fields.isEmpty());
    EXPECT_EQ(none.currentValue, 0u);

    // listMemoryBlocks is not told how long the arrays are, so the caller has to provide room for
    // all blocks, here three. They are filled in ascending address order, not in the order of the
    // file.
    quint32 bases[3] = {}, lengths[3] = {};
    EXPECT_EQ(m.listMemoryBlocks(bases, lengths), 1);
    EXPECT_EQ(bases[0], 0x1FFF7000u);
    EXPECT_EQ(bases[1], kOB);
    EXPECT_EQ(bases[2], 0x9FFF0000u);
    EXPECT_EQ(lengths[0], 8u);
    // A null array is refused with 0 instead of being written to.
    EXPECT_EQ(m.listMemoryBlocks(nullptr, lengths), 0);
}

// The first element is taken as the block list by its position. An empty one means no memory
// blocks, and must not end the parsing before the groups that follow it.
TEST(DescriptionFormat, FirstElementWithoutChildrenStillReadsGroups)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"),
              "<Blocks/><OPBytes baseAddress=\"100\" length=\"4\"/><OPBytes baseAddress=\"200\" length=\"4\"/>");
    RegisterInfo m(paramsFor(0));
    ASSERT_EQ(m.loadXml(), 1);
    EXPECT_TRUE(m.memoryBlocks().isEmpty());
    EXPECT_EQ(m.groupCount(), 2);
}

// ------------------------------------------------------------------ decoding

const char* kDecode = R"(<Blocks><Block baseAddress="1FFFF800" length="32" RegType="OptionBytes"/></Blocks>
<OPBytes baseAddress="1FFFF800" length="20" RegType="OptionBytes">
  <Register><name>B</name><addressOffset>0</addressOffset><size>8</size><complement>FFFF</complement>
    <fields>
      <field><name>LO</name><bitOffset>0</bitOffset><bitWidth>3</bitWidth></field>
      <field><name>HI</name><bitOffset>3</bitOffset><bitWidth>5</bitWidth></field>
    </fields></Register>
  <Register><name>H</name><addressOffset>2</addressOffset><size>10</size><complement>FFFF</complement>
    <fields>
      <field><name>A</name><bitOffset>0</bitOffset><bitWidth>4</bitWidth></field>
      <field><name>B</name><bitOffset>4</bitOffset><bitWidth>8</bitWidth></field>
      <field><name>C</name><bitOffset>12</bitOffset><bitWidth>4</bitWidth></field>
    </fields></Register>
  <Register><name>T</name><addressOffset>5</addressOffset><size>18</size><complement>FFFF</complement>
    <fields>
      <field><name>X</name><bitOffset>0</bitOffset><bitWidth>13</bitWidth></field>
      <field><name>Y</name><bitOffset>13</bitOffset><bitWidth>11</bitWidth></field>
    </fields></Register>
  <Register><name>W</name><addressOffset>1C</addressOffset><size>20</size><complement>FFFF</complement>
    <fields>
      <field><name>LOW</name><bitOffset>0</bitOffset><bitWidth>7</bitWidth></field>
      <field><name>TOP</name><bitOffset>31</bitOffset><bitWidth>1</bitWidth></field>
      <field><name>MID</name><bitOffset>7</bitOffset><bitWidth>17</bitWidth></field>
      <field><name>REST</name><bitOffset>24</bitOffset><bitWidth>7</bitWidth></field>
    </fields></Register>
</OPBytes>
)";

// Computes the expected register value independently of the model, lowest byte first: the bytes 34
// 12 give 0x1234. The cast to quint8 is needed because char may be signed, and a byte such as 0xFF
// would otherwise spread ones over all higher bits. At most 4 bytes fit the result.
quint32 littleEndian(const QByteArray& bytes, int offset, int n)
{
    quint32 v = 0;
    for (int i = 0; i < n; ++i)
        v |= quint32(quint8(bytes.at(offset + i))) << (8 * i);
    return v;
}

// Random images: each register holds its bytes, and its fields put back
// together give the same value.
TEST(Decoding, RandomBlocksRebuildFromFields)
{
    // In kDecode the fields of each register cover all its bits without overlap, for example 13 +
    // 11 = 24 in T and 7 + 1 + 17 + 7 = 32 in W. Without that, the rebuilt value could not equal
    // the register value.
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), kDecode);
    RegisterInfo m(paramsFor(0));
    ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
    std::mt19937 rng(11);
    // Widths of one to four bytes, with T starting at the odd offset 5 and W ending on the last
    // byte of the block, at 0x1C + 4 = 32.
    const struct {
        const char* name;
        int offset;
        int bytes;
    } regs[] = {{"B", 0, 1}, {"H", 2, 2}, {"T", 5, 3}, {"W", 0x1C, 4}};
    for (int round = 0; round < 50; ++round) {
        const QByteArray bytes = randomBytes(rng, 32);
        OPBMap image;
        image.insert(kOB, rawBlock(kOB, bytes));
        ASSERT_EQ(m.decodeOptionBytes(image), 1);
        for (const auto& r : regs) {
            const RegisterItem reg = m.getRegister(QString::fromLatin1(r.name));
            EXPECT_EQ(reg.currentValue, littleEndian(bytes, r.offset, r.bytes)) << r.name;
            // Starts from 0, so a field with a wrong offset or width leaves a gap or an overlap
            // that shows in the final comparison.
            quint32 rebuilt = 0;
            for (const BitFieldItem& f : reg.fields) {
                insertBits(rebuilt, f.bitOffset.toInt(), f.bitWidth.toInt(), f.value);
                // The field map holds its own copy of each field, and decoding has to update it
                // together with the one inside the register.
                BitFieldItem stored;
                m.getBitField(RegisterInfo::fieldKey(reg.name, f.name), stored);
                EXPECT_EQ(stored.value, f.value);
            }
            EXPECT_EQ(rebuilt, reg.currentValue) << r.name;
        }
        // Fields keep the order of the description, not the order of their bits. In W the single
        // top bit comes second, so index 1 is bit 31, index 2 starts at bit 7 and index 3 at bit
        // 24.
        const RegisterItem w = m.getRegister(QStringLiteral("W"));
        const quint32 wv = littleEndian(bytes, 0x1C, 4);
        EXPECT_EQ(w.fields[0].value, wv & 0x7Fu);
        EXPECT_EQ(w.fields[1].value, wv >> 31);
        EXPECT_EQ(w.fields[2].value, (wv >> 7) & 0x1FFFFu);
        EXPECT_EQ(w.fields[3].value, (wv >> 24) & 0x7Fu);
        // The group list carries the same decoded register.
        for (const RegisterItem& g : m.groups().value(kOB).registers)
            EXPECT_EQ(dumpRegister(g), dumpRegister(m.getRegister(g.name)));
    }
}

// Editing one field in the raw block and decoding again reads it back.
TEST(Decoding, SetFieldDecodeReadBack)
{
    // The edit is made the way a caller would prepare a write: read the register's word from the
    // raw block, replace one field in it, and put the bytes back.
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), kDecode);
    RegisterInfo m(paramsFor(0));
    ASSERT_EQ(m.loadXml(), 1);
    std::mt19937 rng(5);
    // One image is kept through the whole test, so each edit is made on top of the earlier ones.
    OPBMap image;
    image.insert(kOB, rawBlock(kOB, randomBytes(rng, 32)));
    ASSERT_EQ(m.decodeOptionBytes(image), 1);
    // value() returns a copy of the group, so decoding again inside the loop does not change the
    // list being walked. Its values are those of the first decode, but just names, offsets and
    // widths are used.
    for (const RegisterItem& reg : m.groups().value(kOB).registers) {
        for (const BitFieldItem& f : reg.fields) {
            const int width = f.bitWidth.toInt();
            // A width of 32 needs its own case, as shifting a 32-bit one by 32 is undefined. For a
            // width of 13 the mask is 0x1FFF.
            const quint32 value = rng() & (width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1u));
            OPBytesRawBlock& block = image[kOB];
            // Offset and size are kept as the text of the file and are hexadecimal, unlike
            // bitOffset and bitWidth, which are decimal. W's 1C becomes 28, and T's 18 becomes 24
            // bits or 3 bytes.
            const int offset = int(reg.addressOffset.toUInt(nullptr, 16));
            const int size = int(reg.size.toUInt(nullptr, 16));
            quint32 word = extractBits(block.data, offset, 0, size);
            // Changes the bits of this field alone, so the neighbours in the same register keep
            // their values.
            insertBits(word, f.bitOffset.toInt(), width, value);
            // Writes back exactly the register's own bytes, lowest first. Writing four bytes each
            // time would overwrite what follows a shorter register.
            for (int i = 0; i < size / 8; ++i)
                block.data[offset + i] = quint8(word >> (8 * i));
            ASSERT_EQ(m.decodeOptionBytes(image), 1);
            BitFieldItem back;
            m.getBitField(RegisterInfo::fieldKey(reg.name, f.name), back);
            EXPECT_EQ(back.value, value) << reg.name.toStdString() << "##" << f.name.toStdString();
        }
    }
}

TEST(Decoding, SixteenBitRegisterKeepsUpperBytesAndMissingBlockIsSkipped)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), R"(<B><M baseAddress="1FFFF800" length="8" RegType="OptionBytes"/></B>
<OPBytes baseAddress="1FFFF800" length="8"><R><name>R16</name><addressOffset>2</addressOffset><size>10</size>
<fields><f><name>HIGH</name><bitOffset>8</bitOffset><bitWidth>8</bitWidth></f></fields></R></OPBytes>)");
    RegisterInfo m(paramsFor(0));
    ASSERT_EQ(m.loadXml(), 1);
    OPBMap image;
    // Bytes 2 and 3 are 34 and 12, so the register at offset 2 reads 0x1234 and its upper half,
    // bits 8 to 15, is 0x12.
    image.insert(kOB, rawBlock(kOB, QByteArray::fromHex("a55a3412ffffffff")));
    // A copy from before the decode, to show that decoding leaves the caller's image as it was.
    const OPBMap before = image;
    ASSERT_EQ(m.decodeOptionBytes(image), 1);
    EXPECT_EQ(m.getRegister(QStringLiteral("R16")).currentValue, 0x1234u);
    BitFieldItem f;
    m.getBitField(QStringLiteral("R16##HIGH"), f);
    EXPECT_EQ(f.value, 0x12u);
    // The model keeps the raw bytes it decoded, so they can be read back later without the image.
    EXPECT_EQ(m.rawOptionBytes().value(kOB).data[2], 0x34);
    EXPECT_EQ(image.value(kOB).data[3], before.value(kOB).data[3]);

    // An image without the block still counts as success. A caller that needs to know whether a
    // block was present has to look in the image, not at the return value.
    EXPECT_EQ(m.decodeOptionBytes(OPBMap()), 1);  // no block: values stay
    EXPECT_EQ(m.getRegister(QStringLiteral("R16")).currentValue, 0x1234u);
}

// A block shorter than the description says: the registers beyond the data
// read keep their values instead of being read from bytes nobody delivered.
TEST(Decoding, RegistersBeyondTheBytesReadAreNotDecoded)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), kDecode);
    RegisterInfo m(paramsFor(0));
    ASSERT_EQ(m.loadXml(), 1);
    // The buffer is filled to the end on purpose. If the valid length were ignored, T would read
    // 0x111111 instead of staying 0.
    QByteArray bytes(32, char(0x11));
    OPBMap image;
    // With 4 valid bytes, B at byte 0 and H at bytes 2 to 3 fit, while T starts at byte 5 and W at
    // byte 28. The decode still returns 1, because the registers that do fit are updated.
    image.insert(kOB, rawBlock(kOB, bytes, 4));  // only 4 bytes valid
    EXPECT_EQ(m.decodeOptionBytes(image), 1);
    EXPECT_EQ(m.getRegister(QStringLiteral("B")).currentValue, 0x11u);
    EXPECT_EQ(m.getRegister(QStringLiteral("H")).currentValue, 0x1111u);
    EXPECT_EQ(m.getRegister(QStringLiteral("T")).currentValue, 0u);
    EXPECT_EQ(m.getRegister(QStringLiteral("W")).currentValue, 0u);
}

// ------------------------------------------------------------------ bounds in the file

TEST(DescriptionBounds, RegistersAndBlocksThatLieAboutTheirSizeFailTheLoad)
{
    // A raw block holds at most 1024 bytes. Offset 0x3FE plus 4 bytes ends at 1026, past that
    // limit, and offset 0xF plus 2 bytes ends at 17, past the 16-byte memory block. The second
    // case also carries a write-protect field, so it can show whether an area is left over.
    const struct {
        const char* why;
        const char* text;
    } cases[] = {
        {"register past 1024 bytes",
         R"(<B/><OPBytes baseAddress="100" length="8"><R><name>X</name><addressOffset>3FE</addressOffset><size>20</size></R></OPBytes>)"},
        {"register past its memory block",
         R"(<B><M baseAddress="100" length="16"/></B><OPBytes baseAddress="100" length="10"><R><name>X</name><addressOffset>F</addressOffset><size>10</size>
            <fields><f><name>WP0</name><brief>0~FFF</brief><bitOffset>0</bitOffset><bitWidth>1</bitWidth></f></fields></R></OPBytes>)"},
        {"memory block longer than 1024 bytes", R"(<B><M baseAddress="100" length="1025"/></B>)"},
        {"negative block length", R"(<B><M baseAddress="100" length="-1"/></B>)"},
    };
    for (const auto& c : cases) {
        DescriptionDir dir;
        dir.write(QStringLiteral("VexaAuklet.xml"), c.text);
        RegisterInfo m(paramsFor(0));
        EXPECT_EQ(m.loadXml(), 0) << c.why;
        EXPECT_FALSE(m.lastError().isEmpty()) << c.why;
        EXPECT_TRUE(m.protectAreas().isEmpty()) << c.why;  // no area left behind by a dropped register
        // The register is dropped and not just reported, so decoding cannot reach its offset
        // later.
        EXPECT_TRUE(m.getRegister(QStringLiteral("X")).name.isEmpty()) << c.why;
    }
    // The last byte of a 1024-byte block is still fine.
    DescriptionDir dir;
    // 0x3FC is 1020, and 4 more bytes end at exactly 1024. The block list is empty here, so just
    // the general limit applies and a group without a memory block is accepted.
    dir.write(QStringLiteral("VexaAuklet.xml"),
              R"(<B/><OPBytes baseAddress="100" length="8"><R><name>X</name><addressOffset>3FC</addressOffset><size>20</size></R></OPBytes>)");
    RegisterInfo m(paramsFor(0));
    EXPECT_EQ(m.loadXml(), 1);
}

// ------------------------------------------------------------------ numbers

namespace {

// Building blocks for the descriptions below. The block list has to come first in each text,
// because the first element is read as that list.
const QByteArray kNumbersBlock = R"(<B><M baseAddress="1FFFF800" length="16" RegType="OptionBytes"/></B>
)";
// Used directly in the plain text and wrapped in a layout element for the size and mode models, so
// one group serves all of them.
const QByteArray kNumbersGroup = R"(<OPBytes baseAddress="1FFFF800" length="10">
  <R><name>USER</name><addressOffset>0</addressOffset><size>8</size><reset>FF</reset><complement>FFFF</complement>
    <fields><f><name>BOR</name><brief>Brown-out</brief><bitOffset>2</bitOffset><bitWidth>2</bitWidth></f></fields></R>
</OPBytes>
)";
// A minimal OTP part with one range and one block whose single field covers it fully, from
// 1FFF7000 to 1FFF701F, which is the 0x20 bytes given as size.
const QByteArray kNumbersOtp = R"(<OTPBytesBlocks><Range baseAddress="1FFF7000" length="512"/></OTPBytesBlocks>
<OTPBytes><Block><name>OTP0</name><minProgrammeWidth>8</minProgrammeWidth><maxProgrammeWidth>8</maxProgrammeWidth>
  <lockBaseAddress>0</lockBaseAddress><BlockCnt>1</BlockCnt><baseAddress>1FFF7000</baseAddress><endAddress>1FFF701F</endAddress>
  <fields><F><name>F0</name><baseAddress>1FFF7000</baseAddress><endAddress>1FFF701F</endAddress>
    <ifHasLockArea>0</ifHasLockArea><size>20</size></F></fields></Block></OTPBytes>
)";

} // namespace

// A number of a description that is not a number (it would read as 0) fails
// the load, naming the file and the attribute or element that holds it.
TEST(DescriptionNumbers, NumbersThatAreNotNumbersFailTheLoadNamingFileAndAttribute)
{
    using Make = std::function<std::unique_ptr<RegisterInfo>()>;
    // Factories instead of models, because each case needs two fresh ones: one for the intact text
    // and one for the damaged text. The 64 KB flash size matches the Size selectors in the texts
    // below.
    const Make plain = [] { return std::make_unique<RegisterInfo>(paramsFor(0, 64)); };
    const Make bySize = [] { return std::make_unique<RegisterInfoArchSize>(paramsFor(0, 64)); };
    const Make byMode = [] { return std::make_unique<RegisterInfoArchFBMode>(paramsFor(0, 64)); };
    const Make otp = [] { return std::make_unique<RegisterInfoOTP>(new RegisterInfo(paramsFor(0, 64))); };
    const Make otpArea = [] { return std::make_unique<RegisterInfoArchOTP>(new RegisterInfo(paramsFor(0, 64))); };
    const QByteArray plainText = kNumbersBlock + kNumbersGroup;
    const QByteArray sizeText = kNumbersBlock + R"(<Architectures><G type="1"><S Size="64"/></G></Architectures>
<OPBytesArchitecture type="1">)" + kNumbersGroup + "</OPBytesArchitecture>";
    // The selector size is written 0x40 here and 64 in the text for the size model; both are the
    // same number, so prefixed and decimal forms are covered.
    const QByteArray modeText = kNumbersBlock + R"(<Architectures><G type="1">
  <S baseAddress="1FFFF800" byteOffset="2" bitOffset="1" bitWidth="2" value="1" Size="0x40"/></G></Architectures>
<OPBytesArchitecture type="1">)" + kNumbersGroup + "</OPBytesArchitecture>";
    const QByteArray otpText = plainText + kNumbersOtp;
    // The selector group has type 0x10 and the area type 16, one number in two spellings.
    const QByteArray otpAreaText = plainText + R"(<OTPArchitectures><G type="0x10"><S Size="64"/></G></OTPArchitectures>
<OTPAreaArchitecture type="16">)" + kNumbersOtp + "</OTPAreaArchitecture>";

    // One replacement in one description. The references point to the factories and texts above,
    // which have to outlive the table. The last member is the part of the message that must name
    // the place of the bad number.
    struct Case {
        const char* what;
        const Make& make;
        const QByteArray& text;
        const char* before;
        const char* after;
        const char* named;
    };
    // The damaged values come close to real numbers: a letter O in place of a zero, a unit behind
    // the digits, an h suffix, a blank in the middle or nothing at all. A parser that stops at the
    // first bad character would accept 16 bytes as 16, so the whole text has to be a number. The
    // minus cases show that widths and addresses are unsigned.
    const Case cases[] = {
        {"block address", plain, plainText, R"(M baseAddress="1FFFF800")", R"(M baseAddress="1FFFF8OO")",
         R"(attribute "baseAddress" of <M>)"},
        {"block length", plain, plainText, R"(length="16")", R"(length="16 bytes")", R"(attribute "length" of <M>)"},
        {"group address", plain, plainText, R"(OPBytes baseAddress="1FFFF800")", R"(OPBytes baseAddress="1FFFF800h")",
         R"(attribute "baseAddress" of <OPBytes>)"},
        {"group length", plain, plainText, R"(length="10")", R"(length="ten")", R"(attribute "length" of <OPBytes>)"},
        {"register offset", plain, plainText, "<addressOffset>0<", "<addressOffset>O<", "<addressOffset> of register USER"},
        {"register width", plain, plainText, "<size>8<", "<size>8 bits<", "<size> of register USER"},
        {"reset value", plain, plainText, "<reset>FF<", "<reset>FG<", "<reset> of register USER"},
        {"bit offset", plain, plainText, "<bitOffset>2<", "<bitOffset>two<", "<bitOffset> of field BOR of register USER"},
        {"negative bit width", plain, plainText, "<bitWidth>2<", "<bitWidth>-2<", "<bitWidth> of field BOR of register USER"},
        {"size selector", bySize, sizeText, R"(S Size="64")", R"(S Size="64K")", R"(attribute "Size" of <S>)"},
        {"size selector group type", bySize, sizeText, R"(G type="1")", R"(G type="1x")", R"(attribute "type" of <G>)"},
        {"layout type", bySize, sizeText, R"(OPBytesArchitecture type="1")", R"(OPBytesArchitecture type="one")",
         R"(attribute "type" of <OPBytesArchitecture>)"},
        {"mode byte offset", byMode, modeText, R"(byteOffset="2")", R"(byteOffset="2nd")", R"(attribute "byteOffset" of <S>)"},
        {"mode bit offset", byMode, modeText, R"(bitOffset="1")", R"(bitOffset="")", R"(attribute "bitOffset" of <S>)"},
        {"mode bit width", byMode, modeText, R"(bitWidth="2")", R"(bitWidth="2-bit")", R"(attribute "bitWidth" of <S>)"},
        {"mode value", byMode, modeText, R"(value="1")", R"(value="on")", R"(attribute "value" of <S>)"},
        {"mode size", byMode, modeText, R"(Size="0x40")", R"(Size="0x4O")", R"(attribute "Size" of <S>)"},
        {"mode block", byMode, modeText, R"(S baseAddress="1FFFF800")", R"(S baseAddress="-1")",
         R"(attribute "baseAddress" of <S>)"},
        {"OTP range address", otp, otpText, R"(Range baseAddress="1FFF7000")", R"(Range baseAddress="1FFF7000:")",
         R"(attribute "baseAddress" of <Range>)"},
        {"OTP range length", otp, otpText, R"(length="512")", R"(length="512B")", R"(attribute "length" of <Range>)"},
        {"OTP block count", otp, otpText, "<BlockCnt>1<", "<BlockCnt>one<", "<BlockCnt> of OTP block OTP0"},
        {"OTP field size", otp, otpText, "<size>20<", "<size>2O<", "<size> of OTP field F0"},
        {"OTP area type", otpArea, otpAreaText, R"(OTPAreaArchitecture type="16")", R"(OTPAreaArchitecture type="sixteen")",
         R"(attribute "type" of <OTPAreaArchitecture>)"},
        {"OTP selector group type", otpArea, otpAreaText, R"(G type="0x10")", R"(G type="0x1G")", R"(attribute "type" of <G>)"},
        {"OTP selector size", otpArea, otpAreaText, R"(S Size="64")", R"(S Size="6 4")", R"(attribute "Size" of <S>)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DescriptionDir dir;
        // The description as it stands loads, so each case fails for its own number.
        dir.write(QStringLiteral("VexaAuklet.xml"), c.text);
        std::unique_ptr<RegisterInfo> good = c.make();
        ASSERT_EQ(good->loadXml(), 1) << good->lastError().toStdString();
        // A copy, since the original text is shared with the other cases.
        QByteArray bad = c.text;
        // The first match is the one replaced, so each pattern has to be specific enough to hit
        // its own element. The search is case-sensitive, which lets the pattern S baseAddress skip
        // the end of OPBytes baseAddress.
        const int at = bad.indexOf(c.before);
        // Stops the case when the pattern is not in the text. A text without the damage would load
        // and hide the real cause.
        ASSERT_GE(at, 0) << c.before;
        bad.replace(at, int(qstrlen(c.before)), c.after);
        // Overwrites the intact file under the same name, which is the name the new model looks
        // for.
        dir.write(QStringLiteral("VexaAuklet.xml"), bad);
        std::unique_ptr<RegisterInfo> m = c.make();
        EXPECT_EQ(m->loadXml(), 0);
        const QString error = m->lastError();
        // The message begins with the bare file name, without its folder.
        EXPECT_TRUE(error.startsWith(QLatin1String("VexaAuklet.xml: "))) << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.named))) << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String("is not a"))) << error.toStdString();
    }
}

// ------------------------------------------------------------------ protection areas

const char* kAreas = R"(<B><M baseAddress="1FFFF800" length="16" RegType="OptionBytes"/></B>
<OPBytes baseAddress="1FFFF800" length="10">
  <R><name>WRP0</name><addressOffset>8</addressOffset><size>8</size><fields>
    <f><name>wp0</name><brief>400~7FF</brief><bitOffset>0</bitOffset><bitWidth>1</bitWidth></f>
    <f><name>WRP0</name><brief>400~7FF</brief><bitOffset>1</bitOffset><bitWidth>1</bitWidth></f>
    <f><name>WP_OPEN</name><brief>08001000~</brief><bitOffset>2</bitOffset><bitWidth>1</bitWidth></f>
    <f><name>WP_WIDE</name><brief>400~1FFF</brief><bitOffset>3</bitOffset><bitWidth>1</bitWidth></f>
    <f><name>WP_HIGH</name><brief>0x80000000~0xFFFFF000</brief><bitOffset>4</bitOffset><bitWidth>1</bitWidth></f>
  </fields></R>
</OPBytes>)";

// An area comes from a field whose own name contains WP in any case, with start and end taken from
// the brief. The register name plays no part, as the field WRP0 inside the register WRP0 shows.
// That leaves four areas from five fields.
TEST(ProtectAreas, BuiltFromWriteProtectFieldBriefs)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), kAreas);
    // The flash size matters here: 64 KB from 0x08000000 ends at 0x0800FFFF, the end used for a
    // brief that gives none.
    RegisterInfo m(paramsFor(0, 64));
    ASSERT_EQ(m.loadXml(), 1);
    const auto areas = m.protectAreas();
    EXPECT_EQ(areas.size(), 4);
    ProtectArea a;
    ASSERT_TRUE(m.getProtectArea(QStringLiteral("WRP0##wp0"), a));
    EXPECT_EQ(a.startAddress, 0x400u);
    EXPECT_EQ(a.endAddress, 0x7FFu);
    // Before the first decode an area has the value 0, which a query would report as protected.
    EXPECT_EQ(a.value, 0);
    EXPECT_FALSE(m.getProtectArea(QStringLiteral("WRP0##WRP0"), a));  // no "WP" in the name
    ASSERT_TRUE(m.getProtectArea(QStringLiteral("WRP0##WP_OPEN"), a));
    EXPECT_EQ(a.endAddress, 0x0800FFFFu);  // open end: the flash end
    ASSERT_TRUE(m.getProtectArea(QStringLiteral("WRP0##WP_WIDE"), a));
    EXPECT_EQ(a.endAddress, 0x1FFFu);
    ASSERT_TRUE(m.getProtectArea(QStringLiteral("WRP0##WP_HIGH"), a));
    EXPECT_EQ(a.startAddress, 0x80000000u);  // not folded to 0
    EXPECT_EQ(a.endAddress, 0xFFFFF000u);
}

TEST(ProtectAreas, RangeQueryFollowsDecodedValues)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), kAreas);
    RegisterInfo m(paramsFor(0, 64));
    ASSERT_EQ(m.loadXml(), 1);
    OPBMap image;
    QByteArray bytes(16, char(0xFF));
    // The mask gives 0xEE. A cleared bit means protected, so the areas of bits 0 and 4 get 0 and
    // the other two get 1 when the image is decoded.
    bytes[8] = char(0xFF & ~0x01 & ~0x10);  // wp0 and WP_HIGH protected, WP_WIDE not
    image.insert(kOB, rawBlock(kOB, bytes));
    ASSERT_EQ(m.decodeOptionBytes(image), 1);
    // A range counts for an area when it lies fully inside it. When several areas fit, the last
    // one in key order decides, and uppercase sorts before lowercase, so wp0 comes after WP_WIDE.
    // 0x700 to 0x800 ends one byte past wp0 and is left to WP_WIDE. The range from 0xFFFFF000 runs
    // past the end of WP_HIGH, fits no area and gives 1.
    const struct {
        quint32 start, end;
        int expected;
    } cases[] = {
        {0x400, 0x7FF, 0},   // inside wp0 (0) and WP_WIDE (1): "WRP0##wp0" sorts last
        {0x500, 0x5FF, 0},
        {0x700, 0x800, 1},   // crosses wp0's end, inside WP_WIDE
        {0x2000, 0x2FFF, 1}, // in no area
        {0x80000000u, 0x80000FFFu, 0},
        {0xFFFFF000u, 0xFFFFFFFFu, 1},
        {0x08001000u, 0x080013FFu, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m.protectValueForRange(c.start, c.end, 0), c.expected) << std::hex << c.start;
    // An editor change of a field's area takes effect in the query.
    m.setProtectAreaValue(QStringLiteral("WRP0##wp0"), 1);
    // The changed value is used at once, without another decode. A later decode would set it from
    // the field again.
    EXPECT_EQ(m.protectValueForRange(0x400, 0x7FF, 0), 1);
    m.setProtectAreaValue(QStringLiteral("missing"), 0);
    // Setting a value under an unknown key must not create an area, which would have no addresses
    // of its own.
    EXPECT_FALSE(m.protectAreas().contains(QStringLiteral("missing")));
}

// A second load must not carry areas or region bits of the first file.
TEST(ProtectAreas, ReloadStartsFromAnEmptyModel)
{
    // The first file leaves areas, a group and region bit 0 behind, and the second has none of
    // these, so anything left over shows.
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), kAreas);
    dir.write(QStringLiteral("VexaBittern.xml"),
              R"(<B><M baseAddress="1FFFF000" length="4" RegType="Efuse"/></B>)");
    RegisterInfo m(paramsFor(0, 64));
    ASSERT_EQ(m.loadXml(), 1);
    EXPECT_EQ(m.hasRegionType(0), 1);
    // Set by hand, since loading does not turn it on. A new load has to clear it, because OTP data
    // read for the previous description does not belong to the new one.
    m.setOTPDataValid(1);
    m.setMcuParams(paramsFor(4, 64));
    ASSERT_EQ(m.loadXml(), 1);
    EXPECT_TRUE(m.protectAreas().isEmpty());
    // Efuse is bit 1. A mask that was merely added to would read 0b011.
    EXPECT_EQ(m.regionTypes(), 0b010);
    EXPECT_EQ(m.otpDataValid(), 0);
    // The same range was covered by wp0 in the first file. With no areas left, the answer is the
    // unprotected value 1.
    EXPECT_EQ(m.protectValueForRange(0x400, 0x7FF, 0), 1);
    EXPECT_EQ(m.groupCount(), 0);
}

// ------------------------------------------------------------------ small operations

TEST(RegisterInfoOps, BitOperationsRefuseBadArguments)
{
    // The operations need no description and no parameters, so a default model is enough.
    RegisterInfo m;
    int w = 0;
    EXPECT_EQ(m.setBit(w, 31), 1);
    // Bit 31 is the sign bit of an int, so the value is compared as unsigned.
    EXPECT_EQ(quint32(w), 0x80000000u);
    EXPECT_EQ(m.testBit(w, 31), 1);
    // 255 marks a bit number out of range. It is not zero, so a caller that uses the result as a
    // plain condition would take it for a set bit.
    EXPECT_EQ(m.testBit(w, 32), 255);
    EXPECT_EQ(m.testBit(w, -1), 255);
    EXPECT_EQ(m.setBit(w, 32), 0);
    // Just 0 and 1 are accepted as a bit value. A refused call returns 0 and leaves the word
    // unchanged, which the next line checks.
    EXPECT_EQ(m.setBitTo(w, 31, 2), 0);
    EXPECT_EQ(quint32(w), 0x80000000u);
    EXPECT_EQ(m.setBitTo(w, 31, 0), 1);
    EXPECT_EQ(w, 0);
    // Setting and querying treat large numbers differently: setting bit 40 is refused, while the
    // query below wraps 33 to bit 1.
    EXPECT_EQ(m.setRegionType(40), 0);
    EXPECT_EQ(m.regionTypes(), 0);
    m.setRegionTypes(0b10);
    EXPECT_EQ(m.hasRegionType(33), 1);  // bit 33 mod 32
    EXPECT_EQ(m.setRegionTypeTo(1, 0), 1);
    EXPECT_EQ(m.regionTypes(), 0);
    ProtectArea a{QStringLiteral("x"), 5, 6, 0};
    m.clearProtectArea(a);
    // A cleared area gets 1 and not 0, because 0 would mean protected.
    EXPECT_EQ(a.value, 1);
    EXPECT_TRUE(a.name.isEmpty());
}

// The result is 1 for the main area, 2 for the copy and 0 for neither. The table sets the two
// enable flags, the copy flag and the state of each area against one another.
TEST(RegisterInfoOps, SelectEffectiveAreaTable)
{
    RegisterInfo m;
    // With both enables at 0, or at 2, the answer is 0, so just the exact value 1 switches the
    // choice on. The copy flag then prefers the copy, but a disabled copy falls back to the main
    // area, and a disabled main area falls back to the copy. An area whose start 11 lies above its
    // end 10 counts as absent.
    const struct {
        quint32 v[10];
        int expected;
    } cases[] = {
        // copyFlag en1 en2 mainEn mainS mainE copyEn copyS copyE copyEmpty
        {{1, 0, 0, 1, 0, 10, 1, 0, 10, 0}, 0},
        {{0, 1, 0, 1, 0, 10, 1, 0, 10, 0}, 1},
        {{1, 1, 0, 1, 0, 10, 1, 0, 10, 0}, 2},
        {{1, 0, 1, 1, 0, 10, 0, 0, 10, 0}, 1},
        {{0, 1, 0, 0, 0, 10, 1, 0, 10, 0x100}, 2},  // only the low byte of the empty flag counts
        {{0, 1, 0, 1, 0, 10, 1, 0, 10, 1}, 1},
        {{0, 1, 0, 1, 11, 10, 1, 11, 10, 0}, 0},
        {{0, 2, 2, 1, 0, 10, 1, 0, 10, 0}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m.selectEffectiveArea(c.v[0], c.v[1], c.v[2], c.v[3], c.v[4], c.v[5], c.v[6], c.v[7], c.v[8],
                                        c.v[9]),
                  c.expected);
}

// A field the model does not hold leaves the caller's record as it was.
TEST(RegisterInfoOps, UnknownFieldLeavesTheRecordAlone)
{
    RegisterInfo m(paramsFor(11, 128));
    BitFieldItem f;
    f.name = QStringLiteral("F");
    f.registerName = QStringLiteral("R");
    f.value = 7;
    // Stored under R##F, built from the register name and the field name, so no load is needed for
    // a lookup to have something to find.
    m.insertBitField(f);
    // Near misses of R##F: another field, another register, one separator character, none, and an
    // empty key. A match on just one half of the key would be caught by the first two.
    for (const char* key : {"R##G", "G##F", "R#F", "RF", ""}) {
        // A new record with a value that is neither the default nor the stored 7, so both an
        // overwrite and a reset would be noticed. As getBitField gives no result that is checked
        // here, a caller can use such a preset value to detect a miss.
        BitFieldItem untouched;
        untouched.value = 99;
        m.getBitField(QString::fromLatin1(key), untouched);
        EXPECT_EQ(untouched.value, 99u) << key;
    }
}

} // namespace
