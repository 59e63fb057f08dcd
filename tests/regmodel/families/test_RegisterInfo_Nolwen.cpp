// The Nolwen register model over its child and the shipped Yellowlegs
// description: option-byte images to DCRP, WP, secure and data-flash WP
// areas and the answers of the four range queries.
#include "AreaModelTable.h"
#include "regmodel/families/RegisterInfoChildren.h"
#include "regmodel/families/RegisterInfo_Nolwen.h"

#include <memory>

using namespace areamodel;

namespace {

constexpr quint32 kBase = 0x40022020u;
// Start of the data flash; bit n of dfwp covers the 512 bytes from kData + n * 0x200.
constexpr quint32 kData = 0x08800000u;

// All four area words default to start 0x3F and end 0, a reversed pair that counts for nothing;
// zero switches off the secure area and the data-flash blocks.
struct Words {
    quint32 dcrp0 = area(0x3F, 0), dcrp1 = area(0x3F, 0), wp0 = area(0x3F, 0), wp1 = area(0x3F, 0), scr = 0,
            dfwp = 0;
};

// Each pair is a byte offset and the word stored there, so the offsets have to match the register
// offsets in the description.
OPBMap image(const Words& w)
{
    return {{kBase, block(kBase, 32, {{0, 0xFFFFFFA5u}, {4, w.dcrp0}, {8, w.dcrp1}, {12, w.wp0}, {16, w.wp1},
                                      {20, w.scr}, {24, w.dfwp}})}};
}

std::unique_ptr<RegisterInfo_Nolwen> loaded()
{
    // The load is checked with EXPECT, since ASSERT would need a function returning void.
    auto m = std::make_unique<RegisterInfo_Nolwen>(
        new RegisterInfoChild_Nolwen(paramsFor(36, 512, QStringLiteral("VexaY474RET6"))));
    EXPECT_EQ(m->loadXml(), 1) << m->lastError().toStdString();
    return m;
}

class NolwenModel : public ShippedFamilyData {};

} // namespace

TEST_F(NolwenModel, ImagesToAreasAndAnswers)
{
    // For all four answers 1 means outside and 0 means caught by an area.
    struct Query {
        quint32 start, end;
        int dcrp, wp, secure, dataFlash;
    };
    struct Case {
        const char* what;
        Words words;
        // Length of the list after the decode, that is the number of set bits among the four that
        // count.
        size_t dataFlashBlocks;
        std::vector<Query> queries;
    };
    auto w = [](auto f) {
        Words x;
        f(x);
        return x;
    };
    // All units are 512 bytes. DCRP answers 0 on any overlap: units 2 to 3 start at 0x400, yet the
    // range from 0 to 0x7FF is caught. The other three need one area to contain the range: two
    // secure pages end at 0x3FF, so 0 to 0x7FF is outside. With dfwp = 0x5, blocks 0 and 2 are
    // caught singly, but the first two blocks together are not. In 0xFFFFFFF8 just bit 3 lies
    // within the four-bit field, which leaves the block at 0x600.
    const std::vector<Case> cases = {
        {"as shipped: nothing counts", Words{}, 0,
         {{kFlash, kFlash + 0x7FF, 1, 1, 1, 1}, {kData, kData + 0x1FF, 1, 1, 1, 1}}},
        {"DCRP1 units 2 to 3", w([](Words& x) { x.dcrp1 = area(2, 3); }), 0,
         {{kFlash + 0x400, kFlash + 0x7FF, 0, 1, 1, 1}, {kFlash, kFlash + 0x7FF, 0, 1, 1, 1},
          {kFlash + 0x800, kFlash + 0xFFF, 1, 1, 1, 1}}},
        {"WP0 units 4 to 7 in 512-byte units", w([](Words& x) { x.wp0 = area(4, 7); }), 0,
         {{kFlash + 0x800, kFlash + 0xFFF, 1, 0, 1, 1}, {kFlash + 0x800, kFlash + 0x10FF, 1, 1, 1, 1}}},
        {"two secure pages: contains, not overlaps", w([](Words& x) { x.scr = 2; }), 0,
         {{kFlash, kFlash + 0x3FF, 1, 1, 0, 1}, {kFlash, kFlash + 0x7FF, 1, 1, 1, 1}}},
        {"data-flash blocks 0 and 2", w([](Words& x) { x.dfwp = 0x5; }), 2,
         {{kData, kData + 0x1FF, 1, 1, 1, 0}, {kData + 0x200, kData + 0x3FF, 1, 1, 1, 1},
          {kData + 0x400, kData + 0x5FF, 1, 1, 1, 0}, {kData, kData + 0x3FF, 1, 1, 1, 1}}},
        {"only the field's four bits count", w([](Words& x) { x.dfwp = 0xFFFFFFF8u; }), 1,
         {{kData + 0x600, kData + 0x7FF, 1, 1, 1, 0}, {kData + 0x800, kData + 0x9FF, 1, 1, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = loaded();
        ASSERT_EQ(m->decodeOptionBytes(image(c.words)), 1);
        // The cast keeps the comparison between unsigned types.
        EXPECT_EQ(size_t(m->dataFlashWpAreas().size()), c.dataFlashBlocks);
        for (const Query& q : c.queries) {
            SCOPED_TRACE(hex(q.start) + ".." + hex(q.end));
            EXPECT_EQ(m->isOutsideDcrpAreas(q.start, q.end, 0), q.dcrp);
            EXPECT_EQ(m->isOutsideWpAreas(q.start, q.end), q.wp);
            EXPECT_EQ(m->isOutsideSecureArea(q.start, q.end), q.secure);
            EXPECT_EQ(m->isOutsideDataFlashWpAreas(q.start, q.end), q.dataFlash);
        }
    }
}

TEST_F(NolwenModel, DataFlashListIsRebuiltOnEveryDecode)
{
    auto m = loaded();
    EXPECT_EQ(m->isOutsideDataFlashWpAreas(kData, kData + 0x1FF), 1) << "nothing before the first decode";
    Words w;
    w.dfwp = 0x5;
    ASSERT_EQ(m->decodeOptionBytes(image(w)), 1);
    // Fatal on purpose, as the next lines index the list.
    ASSERT_EQ(m->dataFlashWpAreas().size(), 2);
    // Index 1 is block 2, not block 1: the list holds an entry for each set bit, so a position in
    // it is not a block number.
    EXPECT_EQ(m->dataFlashWpAreas()[1].startAddress, kData + 0x400);
    EXPECT_EQ(m->dataFlashWpAreas()[1].endAddress, kData + 0x5FF);
    // Clearing the word must empty the list. Entries merely added on each decode would leave
    // blocks 0 and 2 protected.
    w.dfwp = 0;
    ASSERT_EQ(m->decodeOptionBytes(image(w)), 1);
    EXPECT_TRUE(m->dataFlashWpAreas().isEmpty());
    EXPECT_EQ(m->isOutsideDataFlashWpAreas(kData, kData + 0x1FF), 1);
}
