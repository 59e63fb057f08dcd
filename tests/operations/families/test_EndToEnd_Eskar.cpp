// Series 27 end to end as the Eskar family, on a simulated VexaT405VET6.
#include "BitFamilyFlow.h"
#include "chip/families/VexaMCU_Eskar.h"

using namespace family_e2e;

TEST_F(BitFamilyEndToEnd, EskarConnectWriteProtectEfuseReadProtectAndUnprotect)
{
    runBitFlow<VexaMCU_Eskar>(
        {"VexaT405VET6", "VexaMCU_Eskar", 512, 128, 0x1FFFC000u, 8, 0xFE, 0xFF, {0}, 0, 1, 0xBB, 0xAA, 0x40023E08u});
}
