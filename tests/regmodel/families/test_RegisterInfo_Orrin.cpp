// The Orrin register model over its child and the shipped Orrin description:
// option-byte images to DCRP and WP areas in 1 KB units and the answers of
// the two range queries.
#include "AreaModelTable.h"
#include "regmodel/families/RegisterInfoChildren.h"
#include "regmodel/families/RegisterInfo_Orrin.h"

using namespace areamodel;

namespace {

constexpr quint32 kBase = 0x40022020u;

class OrrinModel : public ShippedFamilyData {};

} // namespace

TEST_F(OrrinModel, ImagesToAreasAndAnswers)
{
    // 1 means outside the areas and 0 caught by one, with both ends inclusive.
    struct Query {
        quint32 start, end;
        int dcrp, wp;
    };
    struct Case {
        const char* what;
        std::map<int, quint32> words;  // offset -> word over the shipped reset values
        std::vector<Query> queries;
    };
    // Start 0xFF and end 0 switch an area off; the offsets 4, 8, 12 and 16 hold DCRP0, DCRP1, WP0
    // and WP1.
    const std::map<int, quint32> shipped = {
        {0, 0xFFFFFFA5u}, {4, area(0xFF, 0)}, {8, area(0xFF, 0)}, {12, area(0xFF, 0)}, {16, area(0xFF, 0)}};
    // DCRP answers 0 on any overlap: unit 3 is 0xC00 to 0xFFF, so a range from 0x800 to 0xFFF is
    // caught. WP must contain the range: units 2 to 5 end at 0x17FF, so one reaching 0x1BFF is
    // outside. Reversed units 5 and 4 give 0x1400 to 0x13FF, which a bare overlap test would find
    // inside 0x1000 to 0x17FF, so the order has to be checked as well. Units 0xFE to 0xFF reach
    // 0x3FFFF although the model is set up for 64 KB: areas are not cut to the flash size.
    const std::vector<Case> cases = {
        {"as shipped", {}, {{kFlash, kFlash + 0x7FF, 1, 1}, {kFlash + 0xF800, kFlash + 0xFFFF, 1, 1}}},
        {"DCRP0 unit 3 only", {{4, area(3, 3)}},
         {{kFlash + 0x800, kFlash + 0xFFF, 0, 1}, {kFlash + 0xC00, kFlash + 0xC00, 0, 1},
          {kFlash + 0x1000, kFlash + 0x17FF, 1, 1}}},
        {"WP1 units 2 to 5", {{16, area(2, 5)}},
         {{kFlash + 0x800, kFlash + 0x17FF, 1, 0}, {kFlash + 0x800, kFlash + 0x1BFF, 1, 1},
          {kFlash, kFlash + 0x7FF, 1, 1}}},
        {"end below start counts for nothing", {{8, area(5, 4)}, {12, area(9, 8)}},
         {{kFlash + 0x1000, kFlash + 0x17FF, 1, 1}, {kFlash + 0x2000, kFlash + 0x27FF, 1, 1}}},
        {"eight-bit units reach 256 KB", {{12, area(0xFE, 0xFF)}},
         {{kFlash + 0x3F800, kFlash + 0x3FFFF, 1, 0}, {kFlash + 0x40000, kFlash + 0x407FF, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegisterInfo_Orrin m(new RegisterInfoChild_Orrin(paramsFor(49, 64, QStringLiteral("VexaG0C1K8U6"))));
        ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
        // A copy for each case, so the words one case replaces are back at their shipped values in
        // the next.
        std::map<int, quint32> words = shipped;
        for (const auto& [offset, word] : c.words)
            words[offset] = word;
        ASSERT_EQ(m.decodeOptionBytes({{kBase, block(kBase, 32, words)}}), 1);
        for (const Query& q : c.queries) {
            SCOPED_TRACE(hex(q.start) + ".." + hex(q.end));
            EXPECT_EQ(m.isOutsideDcrpAreas(q.start, q.end, 0), q.dcrp);
            EXPECT_EQ(m.isOutsideWpAreas(q.start, q.end), q.wp);
        }
    }
}

TEST_F(OrrinModel, AreasKeepTheirBoundsWhenTheBlockIsMissing)
{
    RegisterInfo_Orrin m(new RegisterInfoChild_Orrin(paramsFor(49, 64, QStringLiteral("VexaG0C1K8U6"))));
    ASSERT_EQ(m.loadXml(), 1);
    // The range is the whole address space, so any area that counted would be overlapped.
    EXPECT_EQ(m.isOutsideDcrpAreas(0, 0xFFFFFFFFu, 0), 1) << "nothing before the first decode";
    ASSERT_EQ(m.decodeOptionBytes({{kBase, block(kBase, 32, {{0, 0xA5}, {4, area(1, 2)}})}}), 1);
    // The image has no block at kBase, yet the decode reports 1 and leaves the areas alone.
    ASSERT_EQ(m.decodeOptionBytes({{0x1FFFF800u, block(0x1FFFF800u, 16, {})}}), 1);
    // Still the bounds of units 1 to 2 from the first decode: 1 * 0x400 and 3 * 0x400 - 1.
    EXPECT_EQ(m.dcrpArea(0).startAddress, kFlash + 0x400);
    EXPECT_EQ(m.dcrpArea(0).endAddress, kFlash + 0xBFF);
}
