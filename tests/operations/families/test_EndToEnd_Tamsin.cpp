// Series 44 end to end as the Tamsin family, on a simulated VexaM0240RBT6.
#include "BitFamilyFlow.h"
#include "chip/families/VexaMCU_Tamsin.h"

using namespace family_e2e;

TEST_F(BitFamilyEndToEnd, TamsinConnectWriteProtectReadProtectAndUnprotect)
{
    // Write protection of the first 4 KB group: four 1 KB pages.
    runBitFlow<VexaMCU_Tamsin>({"VexaM0240RBT6", "VexaMCU_Tamsin", 128, 16, 0x1FFFF800u, 8, 0xFE, 0xFF,
                              {0, 1, 2, 3}, 0x08000000u, 0, 0xBB, 0xA5, 0});
}
