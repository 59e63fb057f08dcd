// The Calder register model over its child and the shipped Upupa
// description: the dual-bank bit, reached through its whole key, picks the
// units and bank 1's base; the areas of both banks follow.
#include "AreaModelTable.h"
#include "regmodel/families/RegisterInfoChildren.h"
#include "regmodel/families/RegisterInfo_Calder.h"

#include <memory>

using namespace areamodel;

namespace {

// Decodes option-byte images with the Calder model and checks how one bit changes the meaning of
// the other registers. Words and image turn register values into a block, loaded supplies a model
// that has read the shipped description, and the tests decode before they query. The bank mode is
// state kept in the model: it sets the units and bank 1's base, and the DCRP, WP and secure
// answers all depend on it.
constexpr quint32 kBase = 0x40022020u;
constexpr quint32 kBank1 = 0x08040000u;
constexpr quint32 kDualBank = 0xFFFFFFAAu;
constexpr quint32 kSingleBank = 0xFFFEFFAAu;  // DBS (bit 16) clear

// Two WP areas of one bank in one register.
constexpr quint32 wpPair(quint32 s0, quint32 e0, quint32 s1, quint32 e1)
{
    return s0 | (e0 << 8) | (s1 << 16) | (e1 << 24);
}

// The defaults leave both banks unprotected in dual-bank mode: the DCRP and WP ranges are empty
// and the secure page counts are 0.
struct Words {
    quint32 obctl = kDualBank;
    quint32 dcrp0 = 0x7FFF, bk0 = wpPair(0xFF, 0, 0xFF, 0), scr0 = 0;
    quint32 dcrp1 = 0x7FFF, bk1 = wpPair(0xFF, 0, 0xFF, 0), scr1 = 0;
};

OPBMap image(const Words& w)
{
    return {{kBase, block(kBase, 32, {{0, w.obctl}, {4, w.dcrp0}, {8, w.bk0}, {12, w.scr0}, {16, w.dcrp1},
                                      {20, w.bk1}, {24, w.scr1}})}};
}

std::unique_ptr<RegisterInfo_Calder> loaded()
{
    auto m = std::make_unique<RegisterInfo_Calder>(
        new RegisterInfoChild_Calder(paramsFor(28, 1024, QStringLiteral("VexaU7A3ZIT6"))));
    EXPECT_EQ(m->loadXml(), 1) << m->lastError().toStdString();
    return m;
}

class CalderModel : public ShippedFamilyData {};

} // namespace

// The shipped description names the register FMC_OBCTL and its field DBS,
// so the bank mode reaches the model; before any decode it counts as dual.
TEST_F(CalderModel, DualBankKeyIsReachableFromTheDescription)
{
    auto m = loaded();
    // The key joins register and field name, and both parts must match for the bank mode to be
    // found.
    EXPECT_TRUE(m->protectAreas().contains(QStringLiteral("FMC_OBCTL##DBS")));
    EXPECT_EQ(m->dualBank(), 1);
    EXPECT_EQ(m->dcrpUnit(), 8u);
    EXPECT_EQ(m->bank1Base(), kBank1);

    Words w;
    w.obctl = kSingleBank;
    ASSERT_EQ(m->decodeOptionBytes(image(w)), 1);
    EXPECT_EQ(m->dualBank(), 0);
    EXPECT_EQ(m->dcrpUnit(), 16u);
    EXPECT_EQ(m->wpUnit(), 2048u);
    EXPECT_EQ(m->bank1Base(), kFlash);

    // Decoding again on the same model shows that the switch works both ways and no single-bank
    // unit or base lingers.
    w.obctl = kDualBank;
    ASSERT_EQ(m->decodeOptionBytes(image(w)), 1);
    EXPECT_EQ(m->dualBank(), 1);
    EXPECT_EQ(m->wpUnit(), 1024u);
    EXPECT_EQ(m->bank1Base(), kBank1);
}

TEST_F(CalderModel, ImagesToAreasAndAnswers)
{
    struct Query {
        quint32 start, end;
        int dcrp, wp, secure;
    };
    struct Case {
        const char* what;
        Words words;
        std::vector<Query> queries;
    };
    // Builds a Words from the defaults and lets the case change only the registers it is about.
    auto w = [](auto f) {
        Words x;
        f(x);
        return x;
    };
    // DCRP units are 8 bytes in dual mode and 16 in single mode, with an inclusive end. Units 0x10
    // to 0x11 in dual mode cover 0x80 to 0x8F; unit 0x10 alone in single mode covers 0x100 to
    // 0x10F. WP pages are 1 KB or 2 KB, so pages 8 to 15 and pages 4 to 7 both mean 0x2000 to
    // 0x3FFF. A secure value is a page count from the start of the bank.
    const std::vector<Case> cases = {
        {"as shipped", Words{}, {{kFlash, kFlash + 0x1FFF, 1, 1, 1}, {kBank1, kBank1 + 0x1FFF, 1, 1, 1}}},
        {"dual: DCRP0 in 8-byte units", w([](Words& x) { x.dcrp0 = 0x10 | (0x11u << 16); }),
         {{kFlash + 0x80, kFlash + 0x8F, 0, 1, 1}, {kFlash, kFlash + 0x1FFF, 0, 1, 1}, {kFlash + 0x90, kFlash + 0xFF, 1, 1, 1}}},
        {"dual: bank 1 WP1 from 0x08040000", w([](Words& x) { x.bk1 = wpPair(0xFF, 0, 8, 15); }),
         {{kBank1 + 0x2000, kBank1 + 0x3FFF, 1, 0, 1}, {kFlash + 0x2000, kFlash + 0x3FFF, 1, 1, 1}}},
        {"dual: both secure areas count", w([](Words& x) { x.scr0 = 8; x.scr1 = 8; }),
         {{kFlash, kFlash + 0x1FFF, 1, 1, 0}, {kBank1, kBank1 + 0x1FFF, 1, 1, 0}, {kBank1, kBank1 + 0x2000, 1, 1, 1}}},
        {"single: units double, bank 1 from the flash base",
         w([](Words& x) { x.obctl = kSingleBank; x.bk1 = wpPair(4, 7, 0xFF, 0); x.dcrp1 = 0x10 | (0x10u << 16); }),
         {{kFlash + 0x2000, kFlash + 0x3FFF, 1, 0, 1}, {kBank1 + 0x2000, kBank1 + 0x3FFF, 1, 1, 1},
          {kFlash + 0x100, kFlash + 0x10F, 0, 1, 1}}},
        {"single: bank 1's secure area is ignored", w([](Words& x) { x.obctl = kSingleBank; x.scr1 = 8; }),
         {{kFlash, kFlash + 0x1FFF, 1, 1, 1}}},
        {"single: bank 0's secure pages are 2 KB", w([](Words& x) { x.obctl = kSingleBank; x.scr0 = 4; }),
         {{kFlash, kFlash + 0x1FFF, 1, 1, 0}, {kFlash, kFlash + 0x2000, 1, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = loaded();
        ASSERT_EQ(m->decodeOptionBytes(image(c.words)), 1);
        for (const Query& q : c.queries) {
            SCOPED_TRACE(hex(q.start) + ".." + hex(q.end));
            // This query answers 0 as soon as the range touches a DCRP area: the first 8 KB count
            // although only 16 bytes of them are protected. The secure query instead needs the
            // whole range inside, so one byte past 0x1FFF turns its answer to 1.
            EXPECT_EQ(m->isOutsideDcrpAreas(q.start, q.end, 0), q.dcrp);
            EXPECT_EQ(m->isOutsideWpAreas(q.start, q.end), q.wp);
            EXPECT_EQ(m->isOutsideSecureAreas(q.start, q.end), q.secure);
        }
    }
}

// Without the dual-bank field the units and bases stay as they were.
TEST_F(CalderModel, NoBankFieldKeepsTheUnits)
{
    DescriptionDir dir;
    // The register is called OBCTL here, not FMC_OBCTL, so the full key is missing although a DBS
    // field exists. The file takes the name of the shipped description so that loadXml reads it.
    dir.write(QStringLiteral("VexaUpupa.xml"),
              "<MemoryBlocks><B baseAddress=\"40022020\" length=\"32\" RegType=\"OptionBytes\"/></MemoryBlocks>\n"
              "<OPBytes baseAddress=\"40022020\" length=\"20\" RegType=\"OptionBytes\">"
              "<R><name>OBCTL</name><addressOffset>0</addressOffset><size>20</size>"
              "<fields><f><name>DBS</name><bitOffset>16</bitOffset><bitWidth>1</bitWidth></f></fields></R>"
              "<R><name>BK0WPR</name><addressOffset>8</addressOffset><size>20</size><fields>"
              "<f><name>BK0WP0_SADDR[7:0]</name><bitOffset>0</bitOffset><bitWidth>8</bitWidth></f>"
              "<f><name>BK0WP0_EADDR[7:0]</name><bitOffset>8</bitOffset><bitWidth>8</bitWidth></f>"
              "</fields></R></OPBytes>\n");
    RegisterInfo_Calder m(new RegisterInfoChild_Calder(paramsFor(28, 1024)));
    ASSERT_EQ(m.loadXml(), 1);
    Words w;
    w.obctl = kSingleBank;
    w.bk0 = wpPair(2, 3, 0xFF, 0);
    ASSERT_EQ(m.decodeOptionBytes(image(w)), 1);
    EXPECT_EQ(m.dualBank(), 1);
    EXPECT_EQ(m.wpUnit(), 1024u);
    // Pages 2 to 3 at 1 KB cover 0x800 to 0xFFF. At 2 KB they would begin at 0x1000 and this query
    // would answer 1, so the check shows that the image's cleared bit had no effect.
    EXPECT_EQ(m.isOutsideWpAreas(kFlash + 0x800, kFlash + 0xFFF), 0);
}

// Bank 1's base in dual-bank mode follows the part's own bank-0 pages; a part
// without that geometry keeps the family's 0x08040000.
TEST_F(CalderModel, DualBankBaseFollowsThePartsGeometry)
{
    const struct {
        const char* what;
        int bank0Pages, bank1Pages, pageSize;
        quint32 base;
    } cases[] = {
        {"1 MB, 64 pages of 8 KB per bank", 64, 64, 8192, 0x08080000u},
        {"512 KB, 32 pages of 8 KB per bank", 32, 32, 8192, kBank1},
        {"no bank geometry", 0, 0, 0, kBank1},
        {"no second bank", 64, 0, 8192, kBank1},
        {"no page size", 64, 64, 0, kBank1},
        {"past the address space", 0x10000, 64, 0x40000, kBank1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        McuParams p = paramsFor(28, 1024, QStringLiteral("VexaU7A3ZIT6"));
        // The parameters number the banks from 1 while the registers and this table number them
        // from 0, hence the shift by one.
        p.bank1PageCount = c.bank0Pages;
        p.bank2PageCount = c.bank1Pages;
        p.pageSize = c.pageSize;
        RegisterInfo_Calder m(new RegisterInfoChild_Calder(p));
        ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
        ASSERT_EQ(m.decodeOptionBytes(image(Words())), 1);
        EXPECT_EQ(m.bank1Base(), c.base);
    }
}
