// Series 26 end to end as the Lorcan family, on a simulated VexaS030C6T6.
#include "BitFamilyFlow.h"
#include "chip/families/VexaMCU_Lorcan.h"

using namespace family_e2e;

TEST_F(BitFamilyEndToEnd, LorcanConnectWriteProtectReadProtectAndUnprotect)
{
    // Write protection of the first 4 KB group: four 1 KB pages.
    runBitFlow<VexaMCU_Lorcan>({"VexaS030C6T6", "VexaMCU_Lorcan", 32, 6, 0x1FFFF800u, 8, 0xFE, 0xFF,
                              {0, 1, 2, 3}, 0x08000000u, 0, 0xBB, 0xA5, 0});
}
