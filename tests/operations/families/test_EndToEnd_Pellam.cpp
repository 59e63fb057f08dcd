// Series 31 end to end as the Pellam family, on a simulated VexaH101RBT6.
#include "BitFamilyFlow.h"
#include "chip/families/VexaMCU_Pellam.h"

using namespace family_e2e;

TEST_F(BitFamilyEndToEnd, PellamConnectWriteProtectReadProtectAndUnprotect)
{
    // Write protection of the first 4 KB group: four 1 KB pages.
    runBitFlow<VexaMCU_Pellam>({"VexaH101RBT6", "VexaMCU_Pellam", 128, 32, 0x1FFFF800u, 8, 0xFE, 0xFF,
                              {0, 1, 2, 3}, 0x08000000u, 0, 0xBB, 0xA5, 0});
}
