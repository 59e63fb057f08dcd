// Series 35 end to end as the Ivrel family, on a simulated VexaW303CCT6:
// WP[1] guards the second 8 KB.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Ivrel.h"

using namespace family_e2e;

TEST_F(FamilyEndToEnd, IvrelWriteProtectionOfTheSizesLayout)
{
    runAreaFlow<VexaMCU_Ivrel>({"VexaW303CCT6", "VexaMCU_Ivrel", 256, 48, 0x1FFFF800u,
                                [](OPBytesRawBlock& b) { b.data[8] = 0xFD; },
                                [](OPBytesRawBlock& b) { b.data[8] = 0xFF; }, {4, 5, 6, 7}, 0x08002000u,
                                0x08008000u});
}
