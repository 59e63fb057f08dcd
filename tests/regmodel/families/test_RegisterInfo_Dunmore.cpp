// The Dunmore register model: the Dunlin description decoded around a model
// that picks the layout by flash size, the DRP polarity rule and the range
// answers from the areas.
#include "DrpModelTable.h"
#include "regmodel/RegisterInfoArchSize.h"
#include "regmodel/families/RegisterInfo_Dunmore.h"

namespace {

// Checks the Dunmore model, which wraps a layout-selecting RegisterInfoArchSize, against images of
// two option-byte blocks. dunlinImage builds the blocks, shipped supplies the wrapped model, and
// the tests load, decode, optionally apply the polarity rule, and then query fields, areas and
// ranges. The inner model is also run alone, to show where the wrapper agrees with it and where
// only the wrapper falls back to the top-level groups.
McuParams stilt() { return paramsFor(7, 2048, QStringLiteral("VexaStilt429ZIT6")); }

std::unique_ptr<RegisterInfo_Dunmore> shipped()
{
    return std::make_unique<RegisterInfo_Dunmore>(new RegisterInfoArchSize(stilt()));
}

// The WP halfword of each bank sits at offset 8 of its own block. Bits 0 to 11 stand for twelve
// sectors, where 0 means protected as long as DRP, bit 15 of the first halfword, is clear.
OPBMap dunlinImage(quint8 spc, quint32 wp0, quint32 wp1)
{
    QByteArray main(16, char(0xFF)), second(16, char(0xFF));
    main[0] = char(0xEC);
    main[1] = char(spc);
    drptable::putHalf(main, 8, wp0);
    drptable::putHalf(second, 8, wp1);
    return OPBMap{{drptable::kMain, rawBlock(drptable::kMain, main)},
                  {drptable::kSecond, rawBlock(drptable::kSecond, second)}};
}

class DunmoreModel : public ::testing::Test {
protected:
    void SetUp() override { DataPath::setRoot(QStringLiteral(VEXA_SOURCE_DATA_DIR)); }
    void TearDown() override { DataPath::setRoot(QString()); }
};

} // namespace

TEST_F(DunmoreModel, ImageToFieldsAreasAndRanges)
{
    struct Query {
        quint32 start, end;
        int value;
    };
    struct Case {
        const char* what;
        quint8 spc;
        quint32 wp0, wp1;
        bool rule;
        QMap<QString, quint32> fields;
        QMap<QString, int> areas;  // a few areas worth checking
        std::vector<Query> queries;
    };
    // 0x0FFD has only bit 1 clear, so sector 1 at 0x08004000 is protected. A query answers 0 when
    // it lies within such a sector, even if it covers just part of it. With 0x8001 the DRP bit is
    // set: decoding alone leaves the raw bits as area values, and applying the rule inverts all of
    // them, the second bank's included, although DRP is stored with the first.
    const std::vector<Case> cases = {
        {"nothing protected", 0xAA, 0x0FFFu, 0x0FFFu, false,
         {{"SPC##SPC", 0xAA}, {"WP0##DRP", 0}, {"USER##BOR_LEV", 3}, {"WP0##WP0[0]", 1}},
         {{"WP0##WP0[0]", 1}, {"WP0##WP0[11]", 1}, {"WP1##WP1[0]", 1}},
         {{0x08000000u, 0x08003FFFu, 1}, {0x08100000u, 0x08103FFFu, 1}}},
        {"one sector in each bank", 0xBB, 0x0FFDu, 0x0FFEu, false,
         {{"SPC##SPC", 0xBB}, {"WP0##WP0[1]", 0}, {"WP1##WP1[0]", 0}},
         {{"WP0##WP0[0]", 1}, {"WP0##WP0[1]", 0}, {"WP1##WP1[0]", 0}},
         {{0x08004000u, 0x08007FFFu, 0},
          {0x08004000u, 0x08004FFFu, 0},
          {0x08100000u, 0x08103FFFu, 0},
          {0x08000000u, 0x08003FFFu, 1},
          {0x08003000u, 0x08004FFFu, 1},  // runs over into the next sector
          {0x08020000u, 0x0803FFFFu, 1}}},
        {"DRP set, as decoded", 0xAA, 0x8001u, 0x0000u, false, {{"WP0##DRP", 1}},
         {{"WP0##WP0[0]", 1}, {"WP0##WP0[1]", 0}, {"WP1##WP1[0]", 0}},
         {{0x08000000u, 0x08003FFFu, 1}, {0x08004000u, 0x08007FFFu, 0}}},
        {"DRP set, rule applied to every area", 0xAA, 0x8001u, 0x0000u, true, {{"WP0##DRP", 1}},
         {{"WP0##WP0[0]", 0}, {"WP0##WP0[1]", 1}, {"WP1##WP1[0]", 1}},
         {{0x08000000u, 0x08003FFFu, 0}, {0x08004000u, 0x08007FFFu, 1}, {0x08100000u, 0x08103FFFu, 1}}},
        {"DRP clear, rule changes nothing", 0xAA, 0x0FFEu, 0x0FFFu, true, {{"WP0##DRP", 0}},
         {{"WP0##WP0[0]", 0}, {"WP0##WP0[1]", 1}}, {{0x08000000u, 0x08003FFFu, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = shipped();
        ASSERT_EQ(m->loadXml(), 1) << m->lastError().toStdString();
        // QMap returns its keys in ascending order, so the second block comes first because its
        // address is lower.
        EXPECT_EQ(m->memoryBlocks().keys(), (QList<quint32>{drptable::kSecond, drptable::kMain}));
        ASSERT_EQ(m->decodeOptionBytes(dunlinImage(c.spc, c.wp0, c.wp1)), 1);
        // The rule is a separate step that works on decoded areas, so it has to follow the decode
        // and precede the queries.
        if (c.rule)
            m->applyDrpPolarity();
        // Field values are compared after the rule has run: DRP itself still reads 1, since the
        // rule changes areas and not bit fields.
        const QMap<QString, BitFieldItem> fields = m->bitFields();
        for (auto it = c.fields.constBegin(); it != c.fields.constEnd(); ++it) {
            ASSERT_TRUE(fields.contains(it.key())) << it.key().toStdString();
            EXPECT_EQ(fields.value(it.key()).value, it.value()) << it.key().toStdString();
        }
        // Twelve sectors in each of two banks.
        EXPECT_EQ(m->protectAreas().size(), 24);
        for (auto it = c.areas.constBegin(); it != c.areas.constEnd(); ++it)
            EXPECT_EQ(m->protectAreas().value(it.key()).value, it.value()) << it.key().toStdString();
        for (const Query& q : c.queries)
            EXPECT_EQ(m->protectValueForRange(q.start, q.end, 0), q.value) << std::hex << q.start << ".." << q.end;
    }
}

TEST_F(DunmoreModel, ReadsTheSeriesOtpBlockAndKeepsTheInnerModelsMaps)
{
    auto m = shipped();
    ASSERT_EQ(m->loadXml(), 1) << m->lastError().toStdString();
    EXPECT_EQ(m->otpBlocks().keys(), (QList<quint32>{0x1FFF7800u}));
    EXPECT_EQ(m->hasRegionType(0), 1);
    EXPECT_EQ(m->hasRegionType(2), 1);
    // Same description, same image: the same decode as the inner model alone.
    RegisterInfoArchSize plain(stilt());
    ASSERT_EQ(plain.loadXml(), 1);
    // The two halfwords protect different sectors, 0 to 3 in the first bank and 4 to 7 in the
    // second, so mixing up the banks would show in the area values.
    const OPBMap image = dunlinImage(0xAA, 0x0FF0u, 0x0F0Fu);
    ASSERT_EQ(plain.decodeOptionBytes(image), 1);
    ASSERT_EQ(m->decodeOptionBytes(image), 1);
    EXPECT_EQ(drptable::areaValues(*m), drptable::areaValues(plain));
    EXPECT_EQ(m->bitFields().keys(), plain.bitFields().keys());
}

// A part whose flash size no layout lists decodes the description's own
// top-level groups, as the plain model of the series would; without such
// groups it still fails, and the other layout-selecting models keep failing.
TEST_F(DunmoreModel, AFlashSizeNoLayoutListsDecodesTheTopLevelGroups)
{
    const McuParams unlisted = paramsFor(7, 1024, QStringLiteral("VexaStilt429ZIT6"));
    RegisterInfo_Dunmore m(new RegisterInfoArchSize(unlisted));
    ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
    ASSERT_EQ(m.decodeOptionBytes(dunlinImage(0xBB, 0x0FFEu, 0x0FFEu)), 1) << m.lastError().toStdString();
    EXPECT_FALSE(m.noLayoutMatched());
    EXPECT_EQ(m.selectedLayout(), 255);
    // Only the main block has a top-level group, so the second block of the image goes undecoded.
    EXPECT_EQ(m.groups().keys(), (QList<quint32>{drptable::kMain}));
    const QMap<QString, BitFieldItem> fields = m.bitFields();
    EXPECT_EQ(fields.keys(), (QList<QString>{"SPC##SPC", "USER##BOR_LEV", "USER##WDG_SW", "USER##nRST_STDBY",
                                             "USER##nRST_STOP"}));
    EXPECT_EQ(fields.value("SPC##SPC").value, 0xBBu);
    EXPECT_EQ(fields.value("USER##BOR_LEV").value, 3u);
    EXPECT_TRUE(m.protectAreas().isEmpty());
    // 0x0FFE would protect this sector under the 2048 KB layout. Without a layout there are no
    // areas, and a range that no area covers answers 1.
    EXPECT_EQ(m.protectValueForRange(0x08000000u, 0x08003FFFu, 0), 1);
    // Once the part is one a layout lists, that layout applies again.
    m.setMcuParams(stilt());
    ASSERT_EQ(m.decodeOptionBytes(dunlinImage(0xAA, 0x0FFEu, 0x0FFFu)), 1);
    EXPECT_EQ(m.protectValueForRange(0x08000000u, 0x08003FFFu, 0), 0);
    EXPECT_EQ(m.protectAreas().size(), 24);

    // The same shipped description around a layout-selecting model of another family.
    RegisterInfoArchSize other(unlisted);
    ASSERT_EQ(other.loadXml(), 1);
    // The inner model alone rejects the same part and description, which places the fallback in
    // the wrapper.
    EXPECT_EQ(other.decodeOptionBytes(dunlinImage(0xBB, 0x0FFEu, 0x0FFEu)), 0);
    EXPECT_TRUE(other.noLayoutMatched());

    // A description with layouts and no groups of its own has nothing to fall back on.
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaDunlin.xml"),
              drptable::describe({{"WP0[0]", "08000000~08003FFF", 0, 1}}, 2048));
    RegisterInfo_Dunmore bare(new RegisterInfoArchSize(unlisted));
    ASSERT_EQ(bare.loadXml(), 1) << bare.lastError().toStdString();
    EXPECT_EQ(bare.decodeOptionBytes(dunlinImage(0xBB, 0x0FFEu, 0x0FFEu)), 0);
    EXPECT_TRUE(bare.noLayoutMatched());
    EXPECT_TRUE(bare.bitFields().isEmpty());
}

TEST_F(DunmoreModel, PolarityRuleEdges)
{
    // The shared edge cases know only the RegisterInfo base, so the second lambda supplies the
    // call to the rule. Its static_cast is valid because the first lambda creates exactly that
    // type; the two must be changed together. The last argument equals the flash size of stilt().
    drptable::runEdgeCases(
        QStringLiteral("VexaDunlin.xml"), [] { return std::make_unique<RegisterInfo_Dunmore>(new RegisterInfoArchSize(stilt())); },
        [](RegisterInfo& m) { static_cast<RegisterInfo_Dunmore&>(m).applyDrpPolarity(); }, 2048);
}
