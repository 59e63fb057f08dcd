// End to end, one row per family with WRP registers: connect, write-protect
// and release, read protection and its removal, on a simulated chip of the
// row's part.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Alvar.h"
#include "chip/families/VexaMCU_Brisk.h"
#include "chip/families/VexaMCU_Corvid.h"


using namespace family_e2e;

namespace {

class WrpFlow : public FamilyEndToEnd, public ::testing::WithParamInterface<Traits> {};

const std::vector<Traits>& rows()
{
    static const std::vector<Traits> table = {
        // Series 21 end to end as the Alvar family, on a simulated VexaM421CBT6.
        {"VexaM421CBT6", "VexaMCU_Alvar", 128, 32, 0x40022040u, {0xFF, 0x00, 0x00, 0x00}, 0xBB, &isA<VexaMCU_Alvar>},
        // Series 40 end to end as the Brisk family, on a simulated VexaM432KCU6.
        {"VexaM432KCU6", "VexaMCU_Brisk", 256, 64, 0x40022040u, {0xFF, 0x00, 0x00, 0x00}, 0xBB, &isA<VexaMCU_Brisk>},
        // Series 25 end to end as the Corvid family, on a simulated VexaR403CCT6.
        {"VexaR403CCT6", "VexaMCU_Corvid", 256, 64, 0x40022040u, {0xFF, 0x03, 0x00, 0x00}, 0xBB, &isA<VexaMCU_Corvid>},
    };
    return table;
}

} // namespace

TEST_P(WrpFlow, ConnectWriteProtectReadProtectAndUnprotect)
{
    runFlow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Families, WrpFlow, ::testing::ValuesIn(rows()), familyRowName<Traits>);
