// The Corvid register model: 10-bit page fields named with a "[9:0]" suffix.
#include "WrpModelTable.h"
#include "regmodel/families/RegisterInfo_Corvid.h"

namespace {

// Checks the Corvid page ranges twice: with the shipped description through the shared wrptable
// runner, and with a small description written by the test whose field names lack the suffix. The
// second shows that a field can be decoded and stored without giving the model an address range.
McuParams redshank() { return paramsFor(25, 256, QStringLiteral("VexaR403CCT6")); }

class CorvidModel : public ::testing::Test {
protected:
    void SetUp() override { DataPath::setRoot(QStringLiteral(VEXA_SOURCE_DATA_DIR)); }
    void TearDown() override { DataPath::setRoot(QString()); }
};

} // namespace

TEST_F(CorvidModel, ImageToFieldsAreasAndRanges)
{
    using wrptable::Case;
    // Pages are 4 KB, so 0x013F0100 means pages 0x100 to 0x13F, 0x08100000 to 0x0813FFFF. Reading
    // only eight bits would give pages 0 to 0x3F instead. A start of 0x3FF with an end of 0 is the
    // empty range, and queries that straddle a boundary answer 1.
    const std::vector<Case> cases = {
        {"pages 2 to 3, range 1 off", 0x00030002u, 0x000003FFu, 0x08002000u, 0x08003FFFu, 0x083FF000u, 0x08000FFFu,
         {{0x08002000u, 0x08003FFFu, 0}, {0x08001000u, 0x08002FFFu, 1}}},
        {"ten-bit pages", 0x013F0100u, 0x000003FFu, 0x08100000u, 0x0813FFFFu, 0x083FF000u, 0x08000FFFu,
         {{0x08100000u, 0x0813FFFFu, 0}, {0x080FF000u, 0x08100FFFu, 1}}},
        {"range 1 only", 0x000003FFu, 0x003F0020u, 0x083FF000u, 0x08000FFFu, 0x08020000u, 0x0803FFFFu,
         {{0x08020000u, 0x080207FFu, 0}, {0x08000000u, 0x080007FFu, 1}}},
    };
    wrptable::run([] { return std::make_unique<RegisterInfo_Corvid>(redshank()); }, cases, 10);
}

TEST_F(CorvidModel, TracksEightNamesAndOnlyTheSuffixedOnesSetAreas)
{
    RegisterInfo_Corvid m(redshank());
    // These checks run before loadXml, so the names, page unit and base belong to the model and
    // not to a description.
    EXPECT_EQ(m.trackedNames(),
              (QStringList{"WRP0_SPAGE", "WRP0_EPAGE", "WRP1_SPAGE", "WRP1_EPAGE", "WRP0_SPAGE[9:0]",
                           "WRP0_EPAGE[9:0]", "WRP1_SPAGE[9:0]", "WRP1_EPAGE[9:0]"}));
    EXPECT_EQ(m.pageUnit(), 0x1000u);
    EXPECT_EQ(m.wrpFlashBase(), 0x08000000u);

    // A description with the plain names: areas for the fields, no addresses.
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaRedshank.xml"),
              "<MemoryBlocks><B baseAddress=\"40022040\" length=\"16\" RegType=\"OptionBytes\"/></MemoryBlocks>\n"
              "<OPBytes baseAddress=\"40022040\" length=\"10\" RegType=\"OptionBytes\">"
              "<Register><name>WRP0R</name><addressOffset>8</addressOffset><size>20</size><complement>FFFF</complement>"
              "<fields><f><name>WRP0_SPAGE</name><bitOffset>0</bitOffset><bitWidth>10</bitWidth></f>"
              "<f><name>WRP0_EPAGE</name><bitOffset>16</bitOffset><bitWidth>10</bitWidth></f>"
              "</fields></Register></OPBytes>\n");
    ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
    EXPECT_EQ(m.protectAreas().keys(), (QStringList{"WRP0R##WRP0_EPAGE", "WRP0R##WRP0_SPAGE"}));
    QByteArray bytes(16, char(0xFF));
    // Offset 8 matches the addressOffset of WRP0R in the description above.
    wrptable::putWord(bytes, 8, 0x00030002u);
    ASSERT_EQ(m.decodeOptionBytes(OPBMap{{wrptable::kMain, rawBlock(wrptable::kMain, bytes)}}), 1);
    EXPECT_EQ(m.protectAreas().value("WRP0R##WRP0_SPAGE").value, 2);
    // The start page was decoded as 2, but the range addresses keep their initial 0, so pages 2 to
    // 3 still count as outside.
    EXPECT_EQ(m.wrp0Area().startAddress, 0u);
    EXPECT_EQ(m.wrp0Area().endAddress, 0u);
    EXPECT_EQ(m.isOutsideWrpAreas(0x08002000u, 0x08003FFFu), 1);
}
