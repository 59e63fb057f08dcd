// Series 39 end to end as the Jaspen family, on a simulated VexaZ103C8T6
// whose option bytes sit at 0x40022018: WP[2] guards 2 KB at 4 KB.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Jaspen.h"

using namespace family_e2e;

TEST_F(FamilyEndToEnd, JaspenWriteProtectionBit)
{
    runAreaFlow<VexaMCU_Jaspen>({"VexaZ103C8T6", "VexaMCU_Jaspen", 64, 20, 0x40022018u,
                                 [](OPBytesRawBlock& b) { b.data[4] = 0xFB; },
                                 [](OPBytesRawBlock& b) { b.data[4] = 0xFF; }, {4, 5}, 0x08001000u, 0x08004000u});
}
