// Series 16 end to end as the Sorrel family, on a simulated VexaI431RCT6.
#include "BitFamilyFlow.h"
#include "chip/families/VexaMCU_Sorrel.h"

using namespace family_e2e;

TEST_F(BitFamilyEndToEnd, SorrelConnectWriteProtectReadProtectAndUnprotect)
{
    // Write protection of the first 8 KB group: four 2 KB pages.
    runBitFlow<VexaMCU_Sorrel>({"VexaI431RCT6", "VexaMCU_Sorrel", 256, 64, 0x1FFFF800u, 8, 0xFE, 0xFF,
                              {0, 1, 2, 3}, 0x08000000u, 0, 0xBB, 0xA5, 0});
}
