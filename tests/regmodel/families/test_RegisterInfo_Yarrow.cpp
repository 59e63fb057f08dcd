// The Yarrow register model over its child and the shipped Firecrest
// description: option-byte images to two WP areas in 512-byte units.
#include "AreaModelTable.h"
#include "regmodel/families/RegisterInfoChildren.h"
#include "regmodel/families/RegisterInfo_Yarrow.h"

using namespace areamodel;

namespace {

constexpr quint32 kBase = 0x40022020u;

class YarrowModel : public ShippedFamilyData {};

} // namespace

TEST_F(YarrowModel, ImagesToAreasAndAnswers)
{
    struct Query {
        quint32 start, end;
        int wp;
    };
    // The bounds of WP0 are compared directly; WP1 shows its effect through the queries alone.
    struct Case {
        const char* what;
        quint32 wp0, wp1;
        quint32 wp0Start, wp0End;
        std::vector<Query> queries;
    };
    // A start unit gives unit * 512 and an end unit (unit + 1) * 512 - 1, so units 4 to 7 become
    // 0x800 to 0xFFF. The erased pair 0x7F and 0 puts the start, 0xFE00, above the end, 0x1FF, and
    // protects nothing. In the last case 0xFF80 is cut to 0 and 0x81 to 1, which leaves the first
    // two units. A range that sticks out on either side answers 1.
    const std::vector<Case> cases = {
        {"as shipped", area(0x7F, 0), area(0x7F, 0), kFlash + 0x7F * 512, kFlash + 511,
         {{kFlash, kFlash + 511, 1}, {kFlash + 0xFE00, kFlash + 0xFFFF, 1}}},
        {"WP0 units 4 to 7", area(4, 7), area(0x7F, 0), kFlash + 0x800, kFlash + 0xFFF,
         {{kFlash + 0x800, kFlash + 0xFFF, 0}, {kFlash + 0xA00, kFlash + 0xBFF, 0}, {kFlash + 0x600, kFlash + 0xFFF, 1}}},
        {"WP1 a single unit", area(0x7F, 0), area(0x10, 0x10), kFlash + 0x7F * 512, kFlash + 511,
         {{kFlash + 0x2000, kFlash + 0x21FF, 0}, {kFlash + 0x2000, kFlash + 0x27FF, 1}}},
        {"fields beyond seven bits are cut", area(0xFF80, 0x81), area(0x7F, 0), kFlash, kFlash + 2 * 512 - 1,
         {{kFlash, kFlash + 0x3FF, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegisterInfo_Yarrow m(new RegisterInfoChild_Yarrow(paramsFor(47, 256, QStringLiteral("VexaY0B1CCT6"))));
        ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
        // WP0 is read from offset 12 and WP1 from offset 16 of the block.
        ASSERT_EQ(m.decodeOptionBytes({{kBase, block(kBase, 32, {{0, 0xFFFFFFA5u}, {12, c.wp0}, {16, c.wp1}})}}), 1);
        // Comparing the hex texts makes a failure print readable addresses.
        EXPECT_EQ(hex(m.wpArea(0).startAddress), hex(c.wp0Start));
        EXPECT_EQ(hex(m.wpArea(0).endAddress), hex(c.wp0End));
        for (const Query& q : c.queries) {
            SCOPED_TRACE(hex(q.start) + ".." + hex(q.end));
            EXPECT_EQ(m.isOutsideWpAreas(q.start, q.end), q.wp);
        }
    }
}
