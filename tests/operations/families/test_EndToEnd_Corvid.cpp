// Series 25 end to end as the Corvid family, on a simulated VexaR403CCT6.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Corvid.h"

using namespace family_e2e;

TEST_F(FamilyEndToEnd, CorvidConnectWriteProtectReadProtectAndUnprotect)
{
    runFlow<VexaMCU_Corvid>({"VexaR403CCT6", "VexaMCU_Corvid", 256, 64, 0x40022040u, {0xFF, 0x03, 0x00, 0x00}, 0xBB});
}
