// Series 46 end to end as the Quarry family, on a simulated VexaJ460CBT6: a
// WP area of 2 KB start and end units guards pages.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Quarry.h"

using namespace family_e2e;

namespace {

void putWord(OPBytesRawBlock& b, int offset, uint32_t word)
{
    for (int i = 0; i < 4; ++i)
        b.data[offset + i] = uint8_t(word >> (8 * i));
}

constexpr uint32_t area(uint32_t start, uint32_t end) { return start | (end << 16); }

} // namespace

TEST_F(FamilyEndToEnd, QuarryWriteProtectionArea)
{
    // WP3 over 2 KB units 1 to 2: pages 1 and 2.
    runAreaFlow<VexaMCU_Quarry>({"VexaJ460CBT6", "VexaMCU_Quarry", 128, 16, 0x40022028u,
                                 [](OPBytesRawBlock& b) { putWord(b, 16, area(1, 2)); },
                                 [](OPBytesRawBlock& b) { putWord(b, 16, area(0xFF, 0)); }, {1, 2}, 0x08000800u,
                                 0x08004000u});
}
