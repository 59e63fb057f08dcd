// Series 13 end to end as the Rowan family, on a simulated VexaI401KBU6.
#include "BitFamilyFlow.h"
#include "chip/families/VexaMCU_Rowan.h"

using namespace family_e2e;

TEST_F(BitFamilyEndToEnd, RowanConnectWriteProtectReadProtectAndUnprotect)
{
    // Write protection of the first 8 KB group: eight 1 KB pages.
    runBitFlow<VexaMCU_Rowan>({"VexaI401KBU6", "VexaMCU_Rowan", 128, 32, 0x1FFFF800u, 8, 0xFE, 0xFF,
                              {0, 1, 2, 3, 4, 5, 6, 7}, 0x08000000u, 0, 0xBB, 0xA5, 0});
}
