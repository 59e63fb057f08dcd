// The Alvar register model: WRP0/WRP1 page fields of the Merlin description
// turned into address areas and range answers.
#include "WrpModelTable.h"

namespace {

// With 128 KB the flash ends at 0x0801FFFF. Pages in these tests are 0x1000 bytes, so the last
// page in flash is 31 (0x1F), while the 8-bit fields can hold up to 255.
McuParams merlin() { return paramsFor(21, 128, QStringLiteral("VexaM421CBT6")); }

// googletest calls TearDown even after a failed ASSERT in the test body, so the root is cleared
// for the next test either way.
class AlvarModel : public ::testing::Test {
protected:
    void SetUp() override { DataPath::setRoot(QStringLiteral(VEXA_SOURCE_DATA_DIR)); }
    void TearDown() override { DataPath::setRoot(QString()); }
};

} // namespace

TEST_F(AlvarModel, ImageToFieldsAreasAndRanges)
{
    using wrptable::Case;
    // Each word holds the start page in bits 0 to 7 and the end page in bits 16 to 23. The area
    // runs from the first byte of the start page to the last byte of the end page: 0x00030002
    // gives 0x08002000 to 0x08003FFF. 0x000000FF means start page 255 and end page 0, so the start
    // lies above the end and no range fits. A query answers 0 only if one area holds it
    // completely.
    const std::vector<Case> cases = {
        {"pages 2 to 3, range 1 off", 0x00030002u, 0x000000FFu, 0x08002000u, 0x08003FFFu, 0x080FF000u, 0x08000FFFu,
         {{0x08002000u, 0x08002FFFu, 0},
          {0x08003000u, 0x08003FFFu, 0},
          {0x08002000u, 0x08003FFFu, 0},
          {0x08001000u, 0x08002FFFu, 1},  // only overlaps
          {0x08003800u, 0x08004000u, 1},
          {0x08000000u, 0x08000FFFu, 1}}},
        {"end page below start page", 0x00040005u, 0x000000FFu, 0x08005000u, 0x08004FFFu, 0x080FF000u, 0x08000FFFu,
         {{0x08004000u, 0x08004FFFu, 1}, {0x08005000u, 0x08005FFFu, 1}, {0x08004FFFu, 0x08005000u, 1}}},
        {"one page", 0x00070007u, 0x000000FFu, 0x08007000u, 0x08007FFFu, 0x080FF000u, 0x08000FFFu,
         {{0x08007000u, 0x08007FFFu, 0}, {0x08007800u, 0x08007FFFu, 0}, {0x08006FFFu, 0x08007FFFu, 1},
          {0x08007000u, 0x08008000u, 1}}},
        {"both ranges", 0x00010000u, 0x001F0010u, 0x08000000u, 0x08001FFFu, 0x08010000u, 0x0801FFFFu,
         {{0x08000000u, 0x08001FFFu, 0}, {0x08010000u, 0x0801FFFFu, 0}, {0x0801F800u, 0x0801FFFFu, 0},
          {0x08002000u, 0x08002FFFu, 1}, {0x08001000u, 0x08010FFFu, 1}}},
        {"other register bits do not count", 0xFF03FF02u, 0xAA00AAFFu, 0x08002000u, 0x08003FFFu, 0x080FF000u,
         0x08000FFFu, {{0x08002000u, 0x08003FFFu, 0}, {0x08004000u, 0x08004FFFu, 1}}},
        {"erased option bytes: page 255 only", 0xFFFFFFFFu, 0xFFFFFFFFu, 0x080FF000u, 0x080FFFFFu, 0x080FF000u,
         0x080FFFFFu, {{0x08000000u, 0x0801FFFFu, 1}, {0x080FF000u, 0x080FFFFFu, 0}}},
    };
    // The width of 8 makes the runner compare pages under the mask 0xFF, which drops the
    // neighbouring bits set in the case on other register bits.
    wrptable::run([] { return std::make_unique<RegisterInfo_Alvar>(merlin()); }, cases, 8);
}

TEST_F(AlvarModel, NoAreaCountsBeforeTheFirstDecode)
{
    RegisterInfo_Alvar m(merlin());
    ASSERT_EQ(m.loadXml(), 1);
    EXPECT_EQ(m.wrp0Area().startAddress, 0u);
    EXPECT_EQ(m.wrp0Area().endAddress, 0u);
    // Both bounds are still 0, so a plain comparison would find address 0 inside the area; the
    // answer 1 shows that an undecoded area is not consulted.
    EXPECT_EQ(m.isOutsideWrpAreas(0, 0), 1);
    EXPECT_EQ(m.isOutsideWrpAreas(0x08000000u, 0x08000FFFu), 1);
    // Only the four page fields get protect areas; the generic start~end rule is off.
    const QStringList keys = m.protectAreas().keys();
    EXPECT_EQ(keys, (QStringList{"WRP0R##WRP0_EPAGE", "WRP0R##WRP0_SPAGE", "WRP1R##WRP1_EPAGE", "WRP1R##WRP1_SPAGE"}));
}

TEST_F(AlvarModel, AnAreaKeepsItsBoundWhenALaterImageLacksTheBlock)
{
    RegisterInfo_Alvar m(merlin());
    ASSERT_EQ(m.loadXml(), 1);
    ASSERT_EQ(m.decodeOptionBytes(wrptable::imageWith(m, 0x00030002u, 0x000000FFu)), 1);
    // The two zero words never reach the decoder, because the main block that carries them is
    // removed again; any other block of the description stays.
    OPBMap extraOnly = wrptable::imageWith(m, 0, 0);
    extraOnly.remove(wrptable::kMain);
    ASSERT_EQ(m.decodeOptionBytes(extraOnly), 1);
    EXPECT_EQ(m.wrp0Area().startAddress, 0x08002000u);
    EXPECT_EQ(m.wrp0Area().endAddress, 0x08003FFFu);
    EXPECT_EQ(m.isOutsideWrpAreas(0x08002000u, 0x08003FFFu), 0);
}

TEST_F(AlvarModel, NamesAreTrackedExactlyAndFieldsStay)
{
    // Takes over the data root from SetUp, so the model reads the small description below instead
    // of the shipped one.
    DescriptionDir dir;
    // wrp0_spage differs from the tracked name only in case. It and WP_LOCK carry a start~end
    // brief, so an area for either would mean that the generic range rule had run.
    dir.write(QStringLiteral("VexaMerlin.xml"),
              "<MemoryBlocks><B baseAddress=\"40022040\" length=\"16\" RegType=\"OptionBytes\"/></MemoryBlocks>\n"
              "<OPBytes baseAddress=\"40022040\" length=\"10\" RegType=\"OptionBytes\">"
              "<Register><name>WRP0R</name><addressOffset>8</addressOffset><size>20</size><complement>FFFF</complement>"
              "<fields><f><name>wrp0_spage</name><brief>400~7FF</brief><bitOffset>0</bitOffset><bitWidth>8</bitWidth></f>"
              "<f><name>WRP0_EPAGE</name><bitOffset>16</bitOffset><bitWidth>8</bitWidth></f>"
              "<f><name>WP_LOCK</name><brief>400~7FF</brief><bitOffset>31</bitOffset><bitWidth>1</bitWidth></f>"
              "</fields></Register></OPBytes>\n");
    RegisterInfo_Alvar m(merlin());
    ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
    EXPECT_EQ(m.bitFields().size(), 3) << "every field stays in its register";
    EXPECT_EQ(m.protectAreas().keys(), QStringList{"WRP0R##WRP0_EPAGE"});
    QByteArray bytes(16, char(0xFF));
    // Start page 1 would move the start to 0x08001000 if its field were tracked; end page 5 gives
    // 0x08000000 + 6 * 0x1000 - 1.
    wrptable::putWord(bytes, 8, 0x00050001u);
    ASSERT_EQ(m.decodeOptionBytes(OPBMap{{wrptable::kMain, rawBlock(wrptable::kMain, bytes)}}), 1);
    // The start page's field is not tracked: the area keeps its start of 0.
    EXPECT_EQ(m.wrp0Area().startAddress, 0u);
    // The end is set although the start never was, so each bound follows its own field.
    EXPECT_EQ(m.wrp0Area().endAddress, 0x08005FFFu);
}
