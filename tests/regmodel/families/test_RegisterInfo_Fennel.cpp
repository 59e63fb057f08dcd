// The Fennel register model: the Osprey description laid out by flash size,
// decoded exactly as an OTP model around a size-selected model decodes it.
#include "../Fixture.h"
#include "regmodel/RegisterInfoArchSize.h"
#include "regmodel/RegisterInfoOTP.h"
#include "regmodel/families/RegisterInfo_Fennel.h"

namespace {

constexpr quint32 kMain = 0x1FFFF800u;
constexpr quint32 kWord = 0x40022068u;

McuParams osprey(int flashKB) { return paramsFor(22, flashKB, QStringLiteral("VexaO030K8U6")); }

// Puts the security code and the two WRP bytes at offsets 0, 8 and 10 of the main block and optr2
// in a block of its own. The other main bytes stay 0xFF, which is why USER##WDG_SW reads 1 in the
// first case.
OPBMap ospreyImage(quint8 spc, quint8 wrp0, quint8 wrp1, quint32 optr2)
{
    QByteArray main(24, char(0xFF)), word(4, char(0));
    main[0] = char(spc);
    main[8] = char(wrp0);
    main[10] = char(wrp1);
    // Lowest byte first, so bit 0 of optr2 is bit 0 of the first byte in the block.
    for (int i = 0; i < 4; ++i)
        word[i] = char(quint8(optr2 >> (8 * i)));
    return OPBMap{{kMain, rawBlock(kMain, main)}, {kWord, rawBlock(kWord, word)}};
}

class FennelModel : public ::testing::Test {
protected:
    // Must run before loadXml, which finds the shipped description through this root.
    void SetUp() override { DataPath::setRoot(QStringLiteral(VEXA_SOURCE_DATA_DIR)); }
    void TearDown() override { DataPath::setRoot(QString()); }
};

} // namespace

TEST_F(FennelModel, ImageToFieldsAreasAndRangesByFlashSize)
{
    struct Case {
        const char* what;
        int flashKB;
        quint8 spc, wrp0, wrp1;
        quint32 optr2;
        int areaCount;
        QMap<QString, quint32> fields;
        std::vector<std::pair<quint32, int>> groups;  // 4 KB group start -> protect value
    };
    // One WRP bit covers 4 KB and protects when clear, giving 8 areas for 32 KB and 16 for 64 KB.
    // WRP0 = 0x7E clears bits 0 and 7, so the groups at 0x08000000 and 0x08007000 answer 0. WRP1 =
    // 0xFE clears its bit 0, which is WP[8] at 8 * 4 KB = 0x08008000. With 32 KB the same address
    // answers 1 although byte 10 is 0x00. In 0xFFFFFFFD just bit 1 is clear, so nBOOT0 reads 0 and
    // nBOOT_SEL stays 1.
    const std::vector<Case> cases = {
        {"32 KB, nothing protected", 32, 0xA5, 0xFF, 0xFF, 0xFFFFFFFFu, 8,
         {{"SPC##SPC", 0xA5}, {"OPTR2##nBOOT0", 1}, {"USER##WDG_SW", 1}},
         {{0x08000000u, 1}, {0x08007000u, 1}}},
        {"32 KB, groups 0 and 7; byte 10 is not a WRP register here", 32, 0xA5, 0x7E, 0x00, 0xFFFFFFFDu, 8,
         {{"WRP0##WP[0]", 0}, {"WRP0##WP[7]", 0}, {"OPTR2##nBOOT0", 0}, {"OPTR2##nBOOT_SEL", 1}},
         {{0x08000000u, 0}, {0x08001000u, 1}, {0x08007000u, 0}, {0x08008000u, 1}}},
        {"64 KB, group 8 in the second byte", 64, 0x00, 0xFF, 0xFE, 0xFFFFFFFFu, 16,
         {{"SPC##SPC", 0x00}, {"WRP1##WP[8]", 0}},
         {{0x08000000u, 1}, {0x08008000u, 0}, {0x0800F000u, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new model for each case, so no layout or decoded value carries over from the previous
        // flash size.
        RegisterInfo_Fennel m(new RegisterInfoArchSize(osprey(c.flashKB)));
        ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
        const OPBMap image = ospreyImage(c.spc, c.wrp0, c.wrp1, c.optr2);
        // The image is kept in a variable because the reference model below has to decode the very
        // same bytes.
        ASSERT_EQ(m.decodeOptionBytes(image), 1);
        EXPECT_EQ(m.protectAreas().size(), c.areaCount);
        const QMap<QString, BitFieldItem> fields = m.bitFields();
        for (auto it = c.fields.constBegin(); it != c.fields.constEnd(); ++it) {
            ASSERT_TRUE(fields.contains(it.key())) << it.key().toStdString();
            EXPECT_EQ(fields.value(it.key()).value, it.value()) << it.key().toStdString();
        }
        // The range is one whole group, first to last byte, so it never reaches into a neighbour
        // with another value.
        for (const auto& [start, value] : c.groups)
            EXPECT_EQ(m.protectValueForRange(start, start + 0xFFFu, 0), value) << std::hex << start;

        // Nothing of its own: the same answers as the OTP model around a
        // size-selected model.
        RegisterInfoOTP reference(new RegisterInfoArchSize(osprey(c.flashKB)));
        // The reference goes through the same load and decode before the dumps are compared;
        // skipping either step would make the two differ for reasons unrelated to the family
        // class.
        ASSERT_EQ(reference.loadXml(), 1);
        ASSERT_EQ(reference.decodeOptionBytes(image), 1);
        // Compared as text, so a mismatch shows both dumps. If this class is ever given behaviour
        // of its own that alters the dump, this line is expected to fail.
        EXPECT_EQ(dumpModel(m).toStdString(), dumpModel(reference).toStdString());
    }
}
