// Series 47 end to end as the Yarrow family, on a simulated VexaY0B1CCT6: a
// WP area of 512-byte start and end units guards pages.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Yarrow.h"

using namespace family_e2e;

namespace {

void putWord(OPBytesRawBlock& b, int offset, uint32_t word)
{
    for (int i = 0; i < 4; ++i)
        b.data[offset + i] = uint8_t(word >> (8 * i));
}

constexpr uint32_t area(uint32_t start, uint32_t end) { return start | (end << 16); }

} // namespace

TEST_F(FamilyEndToEnd, YarrowWriteProtectionArea)
{
    // WP0 over 512-byte units 4 to 11: the 2 KB pages 1 and 2.
    runAreaFlow<VexaMCU_Yarrow>({"VexaY0B1CCT6", "VexaMCU_Yarrow", 256, 144, 0x40022020u,
                                 [](OPBytesRawBlock& b) { putWord(b, 12, area(4, 11)); },
                                 [](OPBytesRawBlock& b) { putWord(b, 12, area(0x7F, 0)); }, {1, 2}, 0x08000800u,
                                 0x08004000u});
}
