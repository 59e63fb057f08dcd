// Series 21 end to end as the Alvar family, on a simulated VexaM421CBT6.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Alvar.h"

using namespace family_e2e;

TEST_F(FamilyEndToEnd, AlvarConnectWriteProtectReadProtectAndUnprotect)
{
    runFlow<VexaMCU_Alvar>({"VexaM421CBT6", "VexaMCU_Alvar", 128, 32, 0x40022040u, {0xFF, 0x00, 0x00, 0x00}, 0xBB});
}
