// Series 34 end to end as the Hollin family, on a simulated VexaV103CBT6:
// WP[16] of the 128 KB layout guards 4 KB at 64 KB.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Hollin.h"

using namespace family_e2e;

TEST_F(FamilyEndToEnd, HollinWriteProtectionOfTheSizesLayout)
{
    runAreaFlow<VexaMCU_Hollin>({"VexaV103CBT6", "VexaMCU_Hollin", 128, 20, 0x1FFFF800u,
                                 [](OPBytesRawBlock& b) { b.data[12] = 0xFE; },
                                 [](OPBytesRawBlock& b) { b.data[12] = 0xFF; }, {64, 65, 66, 67}, 0x08010400u,
                                 0x08004000u});
}
