#include "Fixture.h"

#include "regmodel/RegisterInfoArchFBMode.h"
#include "regmodel/RegisterInfoArchOTP.h"
#include "regmodel/RegisterInfoArchSize.h"

namespace {

constexpr quint32 kOB = 0x1FFFF800u;

// Three layouts; each protects a different area through its WP field.
QByteArray layouts(const char* selectors)
{
    QByteArray text = R"(<B><M baseAddress="1FFFF800" length="16" RegType="OptionBytes"/></B>
<Architectures>)";
    text += selectors;
    text += R"(</Architectures>
<OPBytesArchitecture type="0x10"><OPBytes baseAddress="1FFFF800" length="10">
  <R><name>WRP</name><addressOffset>8</addressOffset><size>8</size><fields>
    <f><name>WP_A</name><brief>08000000~08000FFF</brief><bitOffset>0</bitOffset><bitWidth>1</bitWidth></f></fields></R>
</OPBytes></OPBytesArchitecture>
<OPBytesArchitecture type="2"><OPBytes baseAddress="1FFFF800" length="10">
  <R><name>WRP</name><addressOffset>8</addressOffset><size>8</size><fields>
    <f><name>WP_B</name><brief>08010000~08010FFF</brief><bitOffset>0</bitOffset><bitWidth>1</bitWidth></f></fields></R>
</OPBytes></OPBytesArchitecture>
<OPBytesArchitecture type="3"><OPBytes baseAddress="1FFFF800" length="10">
  <R><name>WRP</name><addressOffset>8</addressOffset><size>8</size><fields>
    <f><name>WP_C</name><brief>08020000~08020FFF</brief><bitOffset>0</bitOffset><bitWidth>1</bitWidth></f></fields></R>
</OPBytes></OPBytesArchitecture>
)";
    return text;
}

OPBMap imageWith(quint8 modeByte, quint8 wrpByte)
{
    QByteArray bytes(16, char(0xFF));
    bytes[2] = char(modeByte);
    bytes[8] = char(wrpByte);
    OPBMap image;
    image.insert(kOB, rawBlock(kOB, bytes));
    return image;
}

// ------------------------------------------------------------------ by flash size

TEST(LayoutBySize, PicksTheFirstMatchingSelectorInTextOrder)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"),
              layouts(R"(<G type="2"><S Size="64"/></G><G type="0x10"><S Size="64"/></G>
                         <G type="3"><S Size="999"/><S Size="256"/></G><G type="7"><S/></G>)"));
    const struct {
        int flashKB;
        int layout;
        quint32 protectedStart;
    } cases[] = {
        {64, 0x10, 0x08000000},   // "0x10" sorts before "2"
        {256, 3, 0x08020000},     // only the last child of a group counts
        {0, 7, 0},                // a selector without Size matches a 0 KB chip; layout 7 is not described
    };
    for (const auto& c : cases) {
        RegisterInfoArchSize m(paramsFor(0, c.flashKB));
        ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
        EXPECT_EQ(m.selectArchitecture(OPBMap()), c.layout);
        const int result = m.decodeOptionBytes(imageWith(0xFF, 0xFE));
        EXPECT_EQ(m.selectedLayout(), c.layout);
        if (c.protectedStart) {
            EXPECT_EQ(result, 1);
            EXPECT_FALSE(m.noLayoutMatched());
            EXPECT_EQ(m.protectAreas().size(), 1);
            EXPECT_EQ(m.protectValueForRange(c.protectedStart, c.protectedStart + 0xFFF, 0), 0);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(m.noLayoutMatched());
        }
    }
}

// Before the first decode the model holds the areas of the last layout in
// the file, each layout's own entry only its own. No selector fits the chip:
// nothing is decoded and nothing reads as protected after the decode.
TEST(LayoutBySize, NoneMatchesProtectsNothing)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), layouts(R"(<G type="2"><S Size="64"/></G><G type="3"><S Size="128"/></G>)"));
    RegisterInfoArchSize m(paramsFor(0, 512));
    ASSERT_EQ(m.loadXml(), 1);
    const auto before = m.protectAreas();
    ASSERT_EQ(before.size(), 1);
    EXPECT_EQ(before.first().name, QStringLiteral("WP_C"));
    EXPECT_EQ(before.first().startAddress, 0x08020000u);
    EXPECT_EQ(m.protectValueForRange(0x08000000, 0x08000FFF, 0), 1);  // another layout's area is not in force

    EXPECT_EQ(m.selectArchitecture(OPBMap()), 255);
    EXPECT_EQ(m.decodeOptionBytes(imageWith(0xFF, 0x00)), 0);
    EXPECT_TRUE(m.noLayoutMatched());
    EXPECT_FALSE(m.lastError().isEmpty());
    EXPECT_EQ(m.groupCount(), 0);
    EXPECT_TRUE(m.bitFields().isEmpty());
    for (quint32 a : {0x08000000u, 0x08010000u, 0x08020000u})
        EXPECT_EQ(m.protectValueForRange(a, a + 0xFFF, 0), 1);

    // Once the chip is known to be one the description covers, the layout applies.
    m.setMcuParams(paramsFor(0, 128));
    EXPECT_EQ(m.decodeOptionBytes(imageWith(0xFF, 0x00)), 1);
    EXPECT_FALSE(m.noLayoutMatched());
    EXPECT_EQ(m.protectValueForRange(0x08020000, 0x08020FFF, 0), 0);
}

TEST(LayoutBySize, PlainModelWithoutLayoutsIsNeverAMismatch)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), layouts(""));
    RegisterInfo m(paramsFor(0));
    ASSERT_EQ(m.loadXml(), 1);  // the plain reader ignores layouts
    EXPECT_EQ(m.decodeOptionBytes(imageWith(0xFF, 0xFF)), 1);
    EXPECT_FALSE(m.noLayoutMatched());
    EXPECT_EQ(m.selectedLayout(), 255);
}

// ------------------------------------------------------------------ by mode bits

TEST(LayoutByMode, ModeBitsThenSize)
{
    DescriptionDir dir;
    // The first selector in text order ("0x10") says where the mode bits are: byte 2, bits 1..2.
    dir.write(QStringLiteral("VexaAuklet.xml"),
              layouts(R"(<G type="0x10"><S baseAddress="1FFFF800" byteOffset="2" bitOffset="1" bitWidth="2" value="1"/></G>
                         <G type="2"><S Size="0x40" value="2"/></G>
                         <G type="3"><S Size="0x100" value="2"/></G>)"));
    const struct {
        int flashKB;
        quint8 modeByte;
        bool withBlock;
        int layout;
    } cases[] = {
        {64, 0x02, true, 0x10},   // mode 1
        {64, 0x04, true, 2},      // mode 2, Size 0x40 matches 64 KB in the first pass
        {128, 0x04, true, 2},     // second pass: first with the value in text order ("2")
        {64, 0x06, true, 255},    // mode 3: none
        {64, 0x00, false, 255},   // block missing: mode 0xFF matches nothing here
    };
    for (const auto& c : cases) {
        RegisterInfoArchFBMode m(paramsFor(0, c.flashKB));
        ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
        EXPECT_EQ(m.architectures().value(QStringLiteral("3")).Size, 0);  // 0x100 keeps its low 8 bits
        const OPBMap image = c.withBlock ? imageWith(c.modeByte, 0xFE) : OPBMap();
        EXPECT_EQ(m.selectArchitecture(image), c.layout) << int(c.modeByte);
        const int result = m.decodeOptionBytes(image);
        EXPECT_EQ(result, c.layout == 255 ? 0 : 1);
        EXPECT_EQ(m.noLayoutMatched(), c.layout == 255);
        if (c.layout == 255) {
            EXPECT_EQ(m.protectValueForRange(0x08000000, 0x08000FFF, 0), 1);
        }
    }
}

TEST(LayoutByMode, MissingBlockReadsAllOnesAndWidthEdges)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"),
              layouts(R"(<G type="2"><S baseAddress="12345678" byteOffset="0" bitOffset="0" bitWidth="8" value="FF"/></G>
                         <G type="3"><S value="0"/></G>)"));
    RegisterInfoArchFBMode m(paramsFor(0, 64));
    ASSERT_EQ(m.loadXml(), 1);
    EXPECT_EQ(m.selectArchitecture(imageWith(0, 0)), 2);  // block 0x12345678 absent: mode 0xFF
    EXPECT_EQ(m.selectArchitecture(OPBMap()), 2);

    dir.write(QStringLiteral("VexaAuklet.xml"),
              layouts(R"(<G type="2"><S baseAddress="1FFFF800" byteOffset="2" bitOffset="0" bitWidth="0" value="0"/></G>)"));
    ASSERT_EQ(m.loadXml(), 1);
    EXPECT_EQ(m.selectArchitecture(imageWith(0xFF, 0)), 2);  // width 0: mode 0

    RegisterInfoArchFBMode empty(paramsFor(0, 64));
    EXPECT_EQ(empty.selectArchitecture(imageWith(0, 0)), 255);
}

// The mode byte must lie inside the block: in the file, and in the bytes read.
TEST(LayoutByMode, ModeByteOutsideTheBlock)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"),
              layouts(R"(<G type="2"><S baseAddress="1FFFF800" byteOffset="400" value="1"/></G>)"));
    RegisterInfoArchFBMode bad(paramsFor(0, 64));
    EXPECT_EQ(bad.loadXml(), 0);
    EXPECT_FALSE(bad.lastError().isEmpty());

    dir.write(QStringLiteral("VexaAuklet.xml"),
              layouts(R"(<G type="2"><S baseAddress="1FFFF800" byteOffset="20" value="0"/></G>)"));
    RegisterInfoArchFBMode m(paramsFor(0, 64));
    ASSERT_EQ(m.loadXml(), 1);
    OPBMap image = imageWith(0, 0);  // 16 bytes read, mode byte at 0x20
    EXPECT_EQ(m.selectArchitecture(image), 255);
    EXPECT_EQ(m.decodeOptionBytes(image), 0);
    EXPECT_TRUE(m.noLayoutMatched());
}

// ------------------------------------------------------------------ OTP area by flash size

QByteArray otpAreas(const char* selectors)
{
    QByteArray text = R"(<B><M baseAddress="1FFFF800" length="16" RegType="OptionBytes"/></B>
<OPBytes baseAddress="1FFFF800" length="10"><R><name>SPC</name><addressOffset>0</addressOffset><size>8</size></R></OPBytes>
<OTPArchitectures>)";
    text += selectors;
    text += R"(</OTPArchitectures>
<OTPAreaArchitecture type="16">
  <OTPBytesBlocks><R baseAddress="1FFF7000" length="64"/></OTPBytesBlocks>
  <OTPBytes><b><name>BIG</name><minProgrammeWidth>8</minProgrammeWidth><maxProgrammeWidth>8</maxProgrammeWidth>
    <baseAddress>1FFF7000</baseAddress><endAddress>1FFF703F</endAddress>
    <fields><f><name>A</name><baseAddress>1FFF7000</baseAddress><endAddress>1FFF703F</endAddress></f></fields></b></OTPBytes>
</OTPAreaArchitecture>
<OTPAreaArchitecture type="5">
  <OTPBytesBlocks><R baseAddress="1FFF7000" length="16"/></OTPBytesBlocks>
  <OTPBytes><b><name>SMALL</name><minProgrammeWidth>8</minProgrammeWidth><maxProgrammeWidth>8</maxProgrammeWidth>
    <baseAddress>1FFF7000</baseAddress><endAddress>1FFF700F</endAddress>
    <fields><f><name>A</name><baseAddress>1FFF7000</baseAddress><endAddress>1FFF700F</endAddress></f></fields></b></OTPBytes>
</OTPAreaArchitecture>
<OTPAreaArchitecture type="9"/>
)";
    return text;
}

TEST(OtpAreaBySize, ChoosesTheAreaOfTheFlashSize)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"),
              otpAreas(R"(<G type="0x10"><S Size="256"/></G><G type="5"><S Size="64"/></G><G type="9"><S Size="32"/></G>)"));
    const struct {
        int flashKB;
        int type;
        const char* block;
        bool otpBit;
    } cases[] = {
        {256, 16, "BIG", true},  // "0x10" read as hexadecimal selects area "16"
        {64, 5, "SMALL", true},
        {32, 9, "", true},       // an area without children sets the bit and adds nothing
        {128, -1, "", false},    // none matches
    };
    for (const auto& c : cases) {
        RegisterInfoArchOTP m(new RegisterInfo(paramsFor(0, c.flashKB)));
        ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
        EXPECT_EQ(m.selectedOTPType(), c.type);
        EXPECT_EQ(m.hasRegionType(2), c.otpBit ? 1 : 0) << c.flashKB;
        const auto blocks = m.otpBlocksByName();
        if (*c.block) {
            ASSERT_EQ(blocks.size(), 1);
            EXPECT_TRUE(blocks.contains(QString::fromLatin1(c.block)));
            EXPECT_EQ(m.otpBlockRanges().size(), 1);
        } else {
            EXPECT_TRUE(blocks.isEmpty());
        }
        EXPECT_EQ(m.getRegister(QStringLiteral("SPC")).name, QStringLiteral("SPC"));
    }
}

// A reload picks anew and keeps nothing of the earlier choice.
TEST(OtpAreaBySize, ReloadChoosesAnew)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), otpAreas(R"(<G type="0x10"><S Size="256"/></G>)"));
    RegisterInfoArchOTP m(new RegisterInfo(paramsFor(0, 256)));
    ASSERT_EQ(m.loadXml(), 1);
    EXPECT_EQ(m.otpBlocks().size(), 1);
    dir.write(QStringLiteral("VexaAuklet.xml"), otpAreas(R"(<G type="5"><S Size="64"/></G>)"));
    ASSERT_EQ(m.loadXml(), 1);
    EXPECT_EQ(m.selectedOTPType(), -1);
    EXPECT_TRUE(m.otpBlocks().isEmpty());
    EXPECT_EQ(m.otpArchitectures().size(), 1);
    EXPECT_EQ(m.hasRegionType(2), 0);

    // A load that fails keeps no choice of the earlier description either.
    dir.write(QStringLiteral("VexaAuklet.xml"), otpAreas(R"(<G type="0x10"><S Size="256"/></G>)"));
    ASSERT_EQ(m.loadXml(), 1);
    EXPECT_EQ(m.selectedOTPType(), 16);
    dir.write(QStringLiteral("VexaAuklet.xml"), "<B><broken");
    EXPECT_EQ(m.loadXml(), 0);
    EXPECT_EQ(m.selectedOTPType(), -1);
    EXPECT_TRUE(m.otpArchitectures().isEmpty());
    EXPECT_TRUE(m.otpBlocks().isEmpty());
}

} // namespace
