// Series 22 end to end as the Fennel family, on a simulated VexaO030K8U6.
#include "BitFamilyFlow.h"
#include "chip/families/VexaMCU_Fennel.h"

using namespace family_e2e;

TEST_F(BitFamilyEndToEnd, FennelConnectWriteProtectReadProtectAndUnprotect)
{
    // Group 0: the first four 1 KB pages, which the simulated chip then guards.
    runBitFlow<VexaMCU_Fennel>({"VexaO030K8U6", "VexaMCU_Fennel", 64, 8, 0x1FFFF800u, 8, 0xFE, 0xFF, {0, 1, 2, 3},
                                0x08000000u, 0, 0xBB, 0xA5, 0});
}
