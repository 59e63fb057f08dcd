// The Eskar register model: the Smew description laid out by flash size, its
// eFuse block, the DRP polarity rule and the range answers from the areas.
#include "DrpModelTable.h"
#include "regmodel/RegisterInfoArchSize.h"
#include "regmodel/families/RegisterInfo_Eskar.h"

namespace {

constexpr quint32 kEfuse = 0x40023E08u;

McuParams smew(int flashKB) { return paramsFor(27, flashKB, QStringLiteral("VexaT405VET6")); }

std::unique_ptr<RegisterInfo_Eskar> shipped(int flashKB)
{
    return std::make_unique<RegisterInfo_Eskar>(new RegisterInfoArchSize(smew(flashKB)));
}

// Builds an image of three separate blocks. Bytes not set here stay 0xFF in the two option-byte
// blocks and 0 in the fuse block, so a case controls just the security code, the WP0 half-word and
// the eFuse word.
OPBMap smewImage(quint8 spc, quint32 wp0, quint32 efuse)
{
    QByteArray main(16, char(0xFF)), second(16, char(0xFF)), fuse(8, char(0));
    main[1] = char(spc);
    drptable::putHalf(main, 8, wp0);
    // Fixed for every case; the first case reads it back as BOOT##BOOT_ADD, which shows that the
    // second block is decoded too.
    drptable::putHalf(second, 0, 0x0800u);
    // Lowest byte first: 0x00ABCD03 is stored as 03 CD AB 00, so USER_KEY reads 0xABCD from the
    // middle two bytes and the two low bits give JTAG_DIS and BOOT_LOCK.
    for (int i = 0; i < 4; ++i)
        fuse[i] = char(quint8(efuse >> (8 * i)));
    return OPBMap{{drptable::kMain, rawBlock(drptable::kMain, main)},
                  {drptable::kSecond, rawBlock(drptable::kSecond, second)},
                  {kEfuse, rawBlock(kEfuse, fuse)}};
}

class EskarModel : public ::testing::Test {
protected:
    // The root has to be set before loadXml looks for the description; TearDown resets it so that
    // the next test does not inherit it.
    void SetUp() override { DataPath::setRoot(QStringLiteral(VEXA_SOURCE_DATA_DIR)); }
    void TearDown() override { DataPath::setRoot(QString()); }
};

} // namespace

TEST_F(EskarModel, ImageToFieldsAreasAndRangesByFlashSize)
{
    struct Case {
        const char* what;
        int flashKB;
        quint32 wp0, efuse;
        bool rule;
        int decoded;
        quint8 layout;
        int areaCount;
        QMap<QString, quint32> fields;
        std::vector<std::pair<quint32, int>> sectors;  // sector start -> protect value
    };
    // A range answer of 0 means protected and 1 means not. Normally a clear bit protects: 0x007E
    // clears bits 0 and 7, so sectors 0 and 7 answer 0. 0x8801 sets DRP (bit 15) and bits 11 and
    // 0; once the rule is applied sectors 0 and 11 answer 0 and sector 1 answers 1, while without
    // it sectors 0 and 1 answer the other way round.
    const std::vector<Case> cases = {
        {"512 KB, nothing protected", 512, 0x00FFu, 0, true, 1, 1, 8,
         {{"SPC##SPC", 0xAA}, {"WP0##DRP", 0}, {"EFUSE0##JTAG_DIS", 0}, {"BOOT##BOOT_ADD", 0x0800}},
         {{0x08000000u, 1}, {0x08060000u, 1}}},
        {"512 KB, sectors 0 and 7", 512, 0x007Eu, 0x00ABCD03u, false, 1, 1, 8,
         {{"WP0##WP0[0]", 0}, {"WP0##WP0[7]", 0}, {"EFUSE0##JTAG_DIS", 1}, {"EFUSE0##BOOT_LOCK", 1},
          {"EFUSE0##USER_KEY", 0xABCD}},
         {{0x08000000u, 0}, {0x08004000u, 1}, {0x08060000u, 0}}},
        {"1 MB, DRP: a set bit protects", 1024, 0x8801u, 0, true, 1, 2, 12,
         {{"WP0##DRP", 1}, {"WP0##WP0[11]", 1}},
         {{0x08000000u, 0}, {0x08004000u, 1}, {0x080E0000u, 0}}},
        {"1 MB, DRP decoded only", 1024, 0x8801u, 0, false, 1, 2, 12, {{"WP0##DRP", 1}},
         {{0x08000000u, 1}, {0x08004000u, 0}}},
        {"no layout for 256 KB: nothing decoded, nothing protected", 256, 0x0000u, 0, true, 0, 255, 0, {},
         {{0x08000000u, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = shipped(c.flashKB);
        ASSERT_EQ(m->loadXml(), 1) << m->lastError().toStdString();
        // Checked before any decode and for every size, so the eFuse block has to be listed even
        // where no layout fits the flash.
        EXPECT_EQ(m->memoryBlocks().value(kEfuse).RegType, QString("Efuse"));
        EXPECT_EQ(m->decodeOptionBytes(smewImage(0xAA, c.wp0, c.efuse)), c.decoded);
        // Decoding alone leaves the area values as the bits read; the polarity rule is a separate
        // call that must come after it. The 256 KB case also runs it on a model with no areas.
        if (c.rule)
            m->applyDrpPolarity();
        EXPECT_EQ(m->selectedLayout(), c.layout);
        EXPECT_EQ(m->protectAreas().size(), c.areaCount);
        // Read after the rule on purpose: WP0[11] still has to be 1 there although sector 11 now
        // answers 0, so the rule may change area values but not the decoded fields.
        const QMap<QString, BitFieldItem> fields = m->bitFields();
        for (auto it = c.fields.constBegin(); it != c.fields.constEnd(); ++it) {
            ASSERT_TRUE(fields.contains(it.key())) << it.key().toStdString();
            EXPECT_EQ(fields.value(it.key()).value, it.value()) << it.key().toStdString();
        }
        // Each query spans 16 KB, which stays inside one sector even where sectors are smallest,
        // so a single area decides the answer.
        for (const auto& [start, value] : c.sectors)
            EXPECT_EQ(m->protectValueForRange(start, start + 0x3FFFu, 0), value) << std::hex << start;
    }
}

TEST_F(EskarModel, PolarityRuleEdges)
{
    // The shared table gets a factory and the rule as callbacks. The downcast is valid because
    // that factory builds nothing but RegisterInfo_Eskar.
    drptable::runEdgeCases(
        QStringLiteral("VexaSmew.xml"),
        [] { return std::make_unique<RegisterInfo_Eskar>(new RegisterInfoArchSize(smew(512))); },
        [](RegisterInfo& m) { static_cast<RegisterInfo_Eskar&>(m).applyDrpPolarity(); }, 512);
}
