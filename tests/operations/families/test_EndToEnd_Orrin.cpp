// Series 49 end to end as the Orrin family, on a simulated VexaG0C1K8U6: a
// WP area of 1 KB start and end units guards pages.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Orrin.h"

using namespace family_e2e;

namespace {

void putWord(OPBytesRawBlock& b, int offset, uint32_t word)
{
    for (int i = 0; i < 4; ++i)
        b.data[offset + i] = uint8_t(word >> (8 * i));
}

constexpr uint32_t area(uint32_t start, uint32_t end) { return start | (end << 16); }

} // namespace

TEST_F(FamilyEndToEnd, OrrinWriteProtectionArea)
{
    // WP1 over 1 KB units 2 to 5: the 2 KB pages 1 and 2.
    runAreaFlow<VexaMCU_Orrin>({"VexaG0C1K8U6", "VexaMCU_Orrin", 64, 12, 0x40022020u,
                                [](OPBytesRawBlock& b) { putWord(b, 16, area(2, 5)); },
                                [](OPBytesRawBlock& b) { putWord(b, 16, area(0xFF, 0)); }, {1, 2}, 0x08000800u,
                                0x08004000u});
}
