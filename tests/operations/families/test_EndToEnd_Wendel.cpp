// Series 29 end to end as the Wendel family, on a simulated VexaX010F6P6.
#include "BitFamilyFlow.h"
#include "chip/families/VexaMCU_Wendel.h"

using namespace family_e2e;

TEST_F(BitFamilyEndToEnd, WendelConnectWriteProtectReadProtectAndUnprotect)
{
    // Write protection of the first 4 KB group: eight 512-byte pages.
    runBitFlow<VexaMCU_Wendel>({"VexaX010F6P6", "VexaMCU_Wendel", 32, 4, 0x1FFFF800u, 8, 0xFE, 0xFF,
                              {0, 1, 2, 3, 4, 5, 6, 7}, 0x08000000u, 0, 0xBB, 0xA5, 0});
}
