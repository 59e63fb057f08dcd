// Series 23 end to end as the Kestin family, on a simulated VexaP101C8T6.
#include "BitFamilyFlow.h"
#include "chip/families/VexaMCU_Kestin.h"

using namespace family_e2e;

TEST_F(BitFamilyEndToEnd, KestinConnectWriteProtectReadProtectAndUnprotect)
{
    // Write protection of the first 4 KB group: four 1 KB pages.
    runBitFlow<VexaMCU_Kestin>({"VexaP101C8T6", "VexaMCU_Kestin", 64, 10, 0x1FFFF800u, 8, 0xFE, 0xFF,
                              {0, 1, 2, 3}, 0x08000000u, 0, 0xBB, 0xA5, 0});
}
