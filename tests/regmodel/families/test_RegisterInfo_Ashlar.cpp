// The Ashlar register model (series 45): the Zephyr rules with the 32 KB
// areas taken from the 11-bit eFuse fields.
#include "../Fixture.h"
#include "regmodel/families/RegisterInfo_Ashlar.h"

namespace {

// Builds option-byte, eFuse and IV blocks by hand, decodes them through a fresh Ashlar model for
// each row, and compares the resulting 32 KB areas and flags with worked values. putWord lays down
// the words, imageOf arranges them by block address, and the fixture points the global data root
// at the shipped descriptions before loadXml needs them. The order is load, decode, then ask.
constexpr quint32 kOption = 0x5200201Cu;
constexpr quint32 kEfuse = 0x4002281Cu;
constexpr quint32 kIv = 0x52002068u;

void putWord(QByteArray& bytes, int offset, quint32 word)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = char(quint8(word >> (8 * i)));
}

OPBMap imageOf(quint32 dcrpr, quint32 efuseDcrp, quint32 efuseScr)
{
    // Option bytes start as ones and the eFuse as zeros, so an untouched eFuse word reads 0. The
    // word at 0x14 is the same in every case and cannot explain a difference between them.
    QByteArray option(76, char(0xFF)), efuse(32, char(0x00)), iv(32, char(0x00));
    putWord(option, 0, 0x0000AAD0u);
    putWord(option, 0x10, dcrpr);
    putWord(option, 0x14, 0x000007FFu);
    putWord(efuse, 0, efuseDcrp);
    putWord(efuse, 4, efuseScr);
    return OPBMap{{kOption, rawBlock(kOption, option)}, {kEfuse, rawBlock(kEfuse, efuse)}, {kIv, rawBlock(kIv, iv)}};
}

class AshlarModel : public ::testing::Test {
protected:
    void SetUp() override { DataPath::setRoot(QStringLiteral(VEXA_SOURCE_DATA_DIR)); }
    void TearDown() override { DataPath::setRoot(QString()); }
};

} // namespace

TEST_F(AshlarModel, EfuseFieldsGiveThe32KAreas)
{
    struct Case {
        const char* what;
        quint32 dcrpr, efuseDcrp, efuseScr;
        quint32 dcrp32Start, dcrp32End, scr32Start, scr32End;
        int scr32Set, locked;
    };
    const quint32 B = 0x08000000u;
    // The start unit sits in bits 0 to 10 and the end unit in bits 16 to 26, both in 0x8000-byte
    // steps with the end inclusive. For 0x07FF0400 the start is 0x400 * 0x8000 = 0x2000000 and the
    // end is 0x800 * 0x8000 - 1 = 0x3FFFFFF.
    const std::vector<Case> cases = {
        {"erased eFuse", 0x000007FFu, 0, 0, B, B + 0x7FFFu, B, B + 0x7FFFu, 0, 0},
        {"eFuse SCR unit 1, locked", 0x800007FFu, 0, 0x00010001u, B, B + 0x7FFFu, B + 0x8000u, B + 0xFFFFu, 1, 1},
        {"eleven-bit units", 0x000007FFu, 0x07FF0400u, 0x00030002u, B + 0x2000000u, B + 0x3FFFFFFu, B + 0x10000u,
         B + 0x1FFFFu, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegisterInfo_Ashlar m(paramsFor(45, 128, QStringLiteral("VexaQ730VBT6")));
        ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
        EXPECT_TRUE(m.trackedNames().contains("EFUSE_SCR_AREA_START[10:0]"));
        EXPECT_FALSE(m.trackedNames().contains("SCR_AREA_START[7:0]"));
        ASSERT_EQ(m.decodeOptionBytes(imageOf(c.dcrpr, c.efuseDcrp, c.efuseScr)), 1);
        EXPECT_EQ(m.bitFields().value("EFUSE1##EFUSE_SCR_AREA_START[10:0]").value, c.efuseScr & 0x7FFu);
        EXPECT_EQ(m.dcrpArea32K().startAddress, c.dcrp32Start);
        EXPECT_EQ(m.dcrpArea32K().endAddress, c.dcrp32End);
        EXPECT_EQ(m.scrArea32K().startAddress, c.scr32Start);
        EXPECT_EQ(m.scrArea32K().endAddress, c.scr32End);
        // An all-zero eFuse word still yields the area of unit 0, so the addresses alone cannot
        // tell whether an area is set; this flag can.
        EXPECT_EQ(m.isScrArea32KSet(), c.scr32Set);
        EXPECT_EQ(m.isScrArea32KLocked(), c.locked);
    }
}
