// Series 40 end to end as the Brisk family, on a simulated VexaM432KCU6.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Brisk.h"

using namespace family_e2e;

TEST_F(FamilyEndToEnd, BriskConnectWriteProtectReadProtectAndUnprotect)
{
    runFlow<VexaMCU_Brisk>({"VexaM432KCU6", "VexaMCU_Brisk", 256, 64, 0x40022040u, {0xFF, 0x00, 0x00, 0x00}, 0xBB});
}
