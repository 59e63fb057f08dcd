// Series 7 end to end as the Dunmore family, on a simulated VexaD401CCU6.
#include "BitFamilyFlow.h"
#include "chip/families/VexaMCU_Dunmore.h"

using namespace family_e2e;

TEST_F(BitFamilyEndToEnd, DunmoreConnectWriteProtectReadProtectAndUnprotect)
{
    // Sector 0 (16 KB) by WP0 bit 0; the simulated chip does not model
    // sectors of mixed sizes, so only the chip's own flags are checked.
    runBitFlow<VexaMCU_Dunmore>(
        {"VexaD401CCU6", "VexaMCU_Dunmore", 256, 64, 0x1FFFC000u, 8, 0xFE, 0xFF, {0}, 0, 1, 0xBB, 0xAA, 0});
}
