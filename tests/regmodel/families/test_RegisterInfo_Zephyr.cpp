// The Zephyr register model (series 24): option bytes, eFuse and IV blocks
// decoded by the shipped description into the DCRP and secure areas, the
// DCRP lock and the SPC bits, and the area queries the chip and the editor ask.
#include "../Fixture.h"
#include "regmodel/families/RegisterInfo_Zephyr.h"

#include <memory>
#include <vector>

namespace {

constexpr quint32 kOption = 0x5200201Cu;
constexpr quint32 kEfuse = 0x40022814u;
constexpr quint32 kIv = 0x52002068u;
constexpr quint32 kOptsr = 0x0000AAD0u;     // SPC 0xAA, watchdog and reset bits
constexpr quint32 kAreaOff = 0x000007FFu;   // start unit 0x7FF, end unit 0: no area

// Stores the word low byte first, so 0x00070005 becomes 05 00 07 00. All four bytes must lie
// inside the array; the offsets used below do.
void putWord(QByteArray& bytes, int offset, quint32 word)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = char(quint8(word >> (8 * i)));
}

QString hex(quint32 v) { return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0')); }

// The cases fill this struct by position, so the member order is part of the table: reordering
// members would silently move values to other registers. Members left out at the end of a row keep
// the erased defaults, which are 0 for the eFuse words.
struct Words {
    quint32 optsr = kOptsr, dcrpr = kAreaOff, scrr = kAreaOff, wpsn = 0xFFFF, efuse0 = 0, efuse1 = 0;
};

OPBMap imageOf(const Words& w)
{
    // Untouched option bytes stay 0xFF, while eFuse and IV bytes stay 0. The erased 32 KB area
    // therefore decodes as start 0 and end 0, a real unit and not an empty area.
    QByteArray option(76, char(0xFF)), efuse(32, char(0x00)), iv(32, char(0x00));
    putWord(option, 0, w.optsr);
    putWord(option, 0x10, w.dcrpr);
    putWord(option, 0x14, w.scrr);
    putWord(option, 0x18, w.wpsn);
    putWord(efuse, 0, w.efuse0);
    putWord(efuse, 4, w.efuse1);
    return OPBMap{{kOption, rawBlock(kOption, option)}, {kEfuse, rawBlock(kEfuse, efuse)}, {kIv, rawBlock(kIv, iv)}};
}

class ZephyrModel : public ::testing::Test {
protected:
    void SetUp() override { DataPath::setRoot(QStringLiteral(VEXA_SOURCE_DATA_DIR)); }
    // The data root is shared by the whole process, so it is reset to keep the shipped
    // descriptions from leaking into later tests.
    void TearDown() override { DataPath::setRoot(QString()); }
    static std::unique_ptr<RegisterInfo_Zephyr> loaded()
    {
        auto m = std::make_unique<RegisterInfo_Zephyr>(paramsFor(24, 2048, QStringLiteral("VexaQ743ZIT6")));
        EXPECT_EQ(m->loadXml(), 1) << m->lastError().toStdString();
        return m;
    }
};

} // namespace

TEST_F(ZephyrModel, ImageToFieldsAreasAndAnswers)
{
    // An answer of 1 means the range is outside the area, 0 that the area applies to it.
    struct Query {
        quint32 start, end;
        int outsideDcrp, outsideScr32;
    };
    struct Case {
        const char* what;
        Words words;
        quint32 dcrpStart, dcrpEnd, scrStart, scrEnd, scr32Start, scr32End;
        int lock, spcH, spcL, scr32Set, scr32Locked, scrSet;
        std::vector<Query> queries;
    };
    const quint32 B = 0x08000000u;
    // The DCRP and 4 KB SCR words hold the start unit in the low bits and the end unit from bit
    // 16: 0x00070005 gives 5 * 0x1000 = 0x5000 to 8 * 0x1000 - 1 = 0x7FFF. The 32 KB SCR has its
    // start in bits 16 to 23 of the first eFuse word and its end in bits 24 to 31: 0x04020000
    // gives 0x10000 to 0x27FFF. Equal start and end mark everything, even addresses outside the
    // flash; otherwise a partial overlap already answers 0, as 0x20000 to 0x3FFFF shows. An end
    // below the start counts as not set.
    const std::vector<Case> cases = {
        {"erased areas", Words{}, B + 0x7FF000u, B + 0xFFFu, B + 0x7FF000u, B + 0xFFFu, B, B + 0x7FFFu,
         0, 0, 0, 0, 0, 0,
         // The erased 32 KB area is one unit: it marks the whole flash.
         {{B, B + 0x1FFFFu, 1, 0}, {B + 0x100000u, B + 0x11FFFFu, 1, 0}}},
        {"DCRP start and end 0: one unit marks the whole flash", {kOptsr, 0x00000000u}, B, B + 0xFFFu,
         B + 0x7FF000u, B + 0xFFFu, B, B + 0x7FFFu, 0, 0, 0, 0, 0, 0,
         {{B + 0x100000u, B + 0x11FFFFu, 0, 0}, {0x20000000u, 0x20000FFFu, 0, 0}}},
        {"DCRP units 5 to 7", {kOptsr, 0x00070005u}, B + 0x5000u, B + 0x7FFFu, B + 0x7FF000u, B + 0xFFFu, B,
         B + 0x7FFFu, 0, 0, 0, 0, 0, 0,
         {{B + 0x8000u, B + 0x8FFFu, 1, 0}, {B + 0x7000u, B + 0x7FFFu, 0, 0}, {B + 0x4000u, B + 0x4FFFu, 1, 0}}},
        {"32 KB SCR unit 3, unlocked", {kOptsr, kAreaOff, kAreaOff, 0xFFFF, 0x03030000u}, B + 0x7FF000u, B + 0xFFFu,
         B + 0x7FF000u, B + 0xFFFu, B + 0x18000u, B + 0x1FFFFu, 0, 0, 0, 1, 0, 0,
         {{B + 0x18000u, B + 0x1FFFFu, 1, 0}, {B + 0x20000u, B + 0x3FFFFu, 1, 0}}},
        {"32 KB SCR units 2 to 4, DCRP lock", {kOptsr, 0x800007FFu, kAreaOff, 0xFFFF, 0x04020000u},
         B + 0x7FF000u, B + 0xFFFu, B + 0x7FF000u, B + 0xFFFu, B + 0x10000u, B + 0x27FFFu, 1, 0, 0, 1, 1, 0,
         {{B + 0x20000u, B + 0x3FFFFu, 1, 0}, {B + 0x28000u, B + 0x2FFFFu, 1, 1}}},
        {"32 KB SCR at the flash base only is not set", {kOptsr, 0x800007FFu, kAreaOff, 0xFFFF, 0x00000000u},
         B + 0x7FF000u, B + 0xFFFu, B + 0x7FF000u, B + 0xFFFu, B, B + 0x7FFFu, 1, 0, 0, 0, 0, 0, {}},
        {"4 KB SCR end before start", {kOptsr, kAreaOff, 0x00010002u}, B + 0x7FF000u, B + 0xFFFu, B + 0x2000u,
         B + 0x1FFFu, B, B + 0x7FFFu, 0, 0, 0, 0, 0, 0, {}},
        {"4 KB SCR units 2 to 3, SPC_H and SPC_L", {kOptsr | 0x30000u, kAreaOff, 0x00030002u}, B + 0x7FF000u,
         B + 0xFFFu, B + 0x2000u, B + 0x3FFFu, B, B + 0x7FFFu, 0, 1, 1, 0, 0, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row decodes into a new model, so flags such as the DCRP lock cannot carry over from
        // the row before.
        std::unique_ptr<RegisterInfo_Zephyr> m = loaded();
        ASSERT_EQ(m->decodeOptionBytes(imageOf(c.words)), 1);
        const QMap<QString, BitFieldItem> fields = m->bitFields();
        // The raw fields are checked before the areas, which tells a wrong description apart from
        // wrong address arithmetic. For the default word, 0xAAD0 shifted right by 8 gives 0xAA.
        EXPECT_EQ(fields.value("OPTSR##SPC[7:0]").value, (c.words.optsr >> 8) & 0xFFu);
        EXPECT_EQ(fields.value("DCRPR##DCRP_AREA_START[10:0]").value, c.words.dcrpr & 0x7FFu);
        // The mask 0x7FF drops bit 31, the DCRP lock, which shares this word with the end unit.
        EXPECT_EQ(fields.value("DCRPR##DCRP_AREA_END[10:0]").value, (c.words.dcrpr >> 16) & 0x7FFu);
        EXPECT_EQ(fields.value("EFUSE0##SCR_AREA_END[7:0]").value, c.words.efuse0 >> 24);
        EXPECT_EQ(hex(m->dcrpArea().startAddress), hex(c.dcrpStart));
        EXPECT_EQ(hex(m->dcrpArea().endAddress), hex(c.dcrpEnd));
        EXPECT_EQ(hex(m->scrArea().startAddress), hex(c.scrStart));
        EXPECT_EQ(hex(m->scrArea().endAddress), hex(c.scrEnd));
        EXPECT_EQ(hex(m->scrArea32K().startAddress), hex(c.scr32Start));
        EXPECT_EQ(hex(m->scrArea32K().endAddress), hex(c.scr32End));
        EXPECT_EQ(m->dcrpLock(), c.lock);
        EXPECT_EQ(m->spcH(), c.spcH);
        EXPECT_EQ(m->spcL(), c.spcL);
        EXPECT_EQ(m->isScrArea32KSet(), c.scr32Set);
        // The 32 KB area reads as locked when it is set and the DCRP lock is on; the row with the
        // lock but the area at the flash base expects 0.
        EXPECT_EQ(m->isScrArea32KLocked(), c.scr32Locked);
        EXPECT_EQ(m->isScrAreaSet(), c.scrSet);
        EXPECT_EQ(m->scrArea32KBoundFits(0, 0x7FFFu), 0) << "the end of the first 32 KB unit never fits";
        for (const Query& q : c.queries) {
            EXPECT_EQ(m->isOutsideDcrpArea(q.start, q.end), q.outsideDcrp) << hex(q.start).toStdString();
            EXPECT_EQ(m->isOutsideScrArea32K(q.start, q.end), q.outsideScr32) << hex(q.start).toStdString();
        }
    }
}

TEST_F(ZephyrModel, TrackedFieldsBecomeNamedAreasAndWriteProtectFieldsKeepTheirRanges)
{
    std::unique_ptr<RegisterInfo_Zephyr> m = loaded();
    EXPECT_EQ(m->trackedNames().size(), 11);
    // Keys join register and field with "##", while the name inside the area is the field alone.
    const QMap<QString, ProtectArea> areas = m->protectAreas();
    EXPECT_TRUE(areas.contains("OPTSR##SPC_H"));
    EXPECT_TRUE(areas.contains("OPTSR##SPC_L"));
    EXPECT_TRUE(areas.contains("DCRPR##DCRPLK"));
    EXPECT_EQ(areas.value("DCRPR##DCRP_AREA_START[10:0]").name, QString("DCRP_AREA_START[10:0]"));
    EXPECT_EQ(areas.value("EFUSE0##SCR_AREA_END[7:0]").name, QString("SCR_AREA_END[7:0]"));
    // Write-protect fields still get their address ranges from the base rule.
    const ProtectArea wp3 = areas.value("WPSN##WP[3]");
    EXPECT_EQ(hex(wp3.startAddress), hex(0x08060000u));
    EXPECT_EQ(hex(wp3.endAddress), hex(0x0807FFFFu));

    Words w;
    // Write protection is active low: 0xFFF7 clears bit 3 alone, so sector 3 answers 0 and sector
    // 4 answers 1.
    w.wpsn = 0xFFF7;  // sector 3 protected
    ASSERT_EQ(m->decodeOptionBytes(imageOf(w)), 1);
    EXPECT_EQ(m->protectValueForRange(0x08060000u, 0x0807FFFFu, 0), 0);
    EXPECT_EQ(m->protectValueForRange(0x08080000u, 0x0809FFFFu, 0), 1);
}

TEST_F(ZephyrModel, BoundChecksOfTheEditor)
{
    std::unique_ptr<RegisterInfo_Zephyr> m = loaded();
    Words w;
    w.scrr = 0x00050002u;       // 4 KB SCR units 2 to 5
    w.efuse0 = 0x04020000u;     // 32 KB SCR units 2 to 4
    // The bound checks compare against the decoded areas, so the decode has to come first. It
    // gives 0x2000 to 0x5FFF for the 4 KB area and 0x10000 to 0x27FFF for the 32 KB one.
    ASSERT_EQ(m->decodeOptionBytes(imageOf(w)), 1);
    const quint32 B = 0x08000000u;
    // With isStart 1 the address is a new start held against the current end; with 0 it is a new
    // end held against the current start. An area of one unit is still allowed.
    struct Case {
        int isStart;
        quint32 address;
        int fits, fits32;
    };
    const std::vector<Case> cases = {
        {1, B + 0x5000u, 1, 1},   // new 4 KB start at the last unit
        {1, B + 0x6000u, 0, 1},   // past the 4 KB end, well inside the 32 KB one
        {0, B + 0x2FFFu, 1, 0},   // new 4 KB end at the first unit
        {0, B + 0x1FFFu, 0, 0},
        {1, B + 0x20000u, 0, 1},  // new 32 KB start at the last 32 KB unit
        {1, B + 0x28000u, 0, 0},
        {0, B + 0x17FFFu, 1, 1},  // new 32 KB end at the first 32 KB unit
        {0, B + 0xFFFFu, 1, 0},
        {1, 0u, 1, 0},            // address 0 never fits the 32 KB area
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m->scrAreaBoundFits(c.isStart, c.address), c.fits) << c.isStart << " " << hex(c.address).toStdString();
        EXPECT_EQ(m->scrArea32KBoundFits(c.isStart, c.address), c.fits32)
            << c.isStart << " " << hex(c.address).toStdString();
    }
}

TEST_F(ZephyrModel, FlagsStartClearAndFollowTheirSetters)
{
    // No description is loaded and nothing is decoded, so these are the values the constructor
    // leaves.
    RegisterInfo_Zephyr m(paramsFor(24, 2048));
    EXPECT_EQ(m.scrMdfRequested(), 0);
    EXPECT_EQ(m.scrEfuseRequested(), 0);
    EXPECT_EQ(m.spcH(), 0);
    EXPECT_EQ(m.spcL(), 0);
    EXPECT_EQ(m.dcrpLock(), 0);
    EXPECT_EQ(m.isScrArea32KLocked(), 0);
    // A decoded DCRP word of 0 would mark the whole flash, so the state before a decode must
    // differ from units 0 to 0.
    EXPECT_EQ(m.isOutsideDcrpArea(0x08000000u, 0x0801FFFFu), 1) << "no area before the first decode";
    m.setScrMdfRequested(1);
    m.setScrEfuseRequested(1);
    m.setSpcH(1);
    m.setDcrpLock(1);
    EXPECT_EQ(m.scrMdfRequested(), 1);
    EXPECT_EQ(m.scrEfuseRequested(), 1);
    EXPECT_EQ(m.spcH(), 1);
    EXPECT_EQ(m.dcrpLock(), 1);
}
