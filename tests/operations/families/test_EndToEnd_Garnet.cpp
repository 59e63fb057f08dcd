// Series 41 end to end as the Garnet family, on a simulated VexaG431CBT6:
// write-protection bit WP[0] guards the first 8 KB.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Garnet.h"

using namespace family_e2e;

TEST_F(FamilyEndToEnd, GarnetWriteProtectionBitGuardsItsRange)
{
    runAreaFlow<VexaMCU_Garnet>({"VexaG431CBT6", "VexaMCU_Garnet", 128, 32, 0x1FFFF800u,
                                 [](OPBytesRawBlock& b) { b.data[8] = 0xFE; },
                                 [](OPBytesRawBlock& b) { b.data[8] = 0xFF; }, {0, 1, 2, 3}, 0x08000800u,
                                 0x08004000u});
}
