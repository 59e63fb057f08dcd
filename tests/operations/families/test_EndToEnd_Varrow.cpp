// Series 43 end to end as the Varrow family, on a simulated VexaL562CET6.
#include "BitFamilyFlow.h"
#include "chip/families/VexaMCU_Varrow.h"

using namespace family_e2e;

TEST_F(BitFamilyEndToEnd, VarrowConnectWriteProtectReadProtectAndUnprotect)
{
    // Write protection of the first 64 KB group of the two-bank layout: 32 pages of 2 KB.
    runBitFlow<VexaMCU_Varrow>({"VexaL562CET6", "VexaMCU_Varrow", 512, 256, 0x1FFFF800u, 8, 0xFE, 0xFF,
                              {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}, 0x08000000u, 0, 0xBB, 0xA5, 0});
}
