// End to end, one row per family whose write protection is one bit per
// sector or page group: connect, write-protect and release, eFuse, read
// protection and its removal, on a simulated chip of the row's part.
#include "BitFamilyFlow.h"
#include "chip/families/VexaMCU_Dunmore.h"
#include "chip/families/VexaMCU_Eskar.h"
#include "chip/families/VexaMCU_Fennel.h"
#include "chip/families/VexaMCU_Kestin.h"
#include "chip/families/VexaMCU_Lorcan.h"
#include "chip/families/VexaMCU_Ochre.h"
#include "chip/families/VexaMCU_Pellam.h"
#include "chip/families/VexaMCU_Rowan.h"
#include "chip/families/VexaMCU_Sorrel.h"
#include "chip/families/VexaMCU_Tamsin.h"
#include "chip/families/VexaMCU_Varrow.h"
#include "chip/families/VexaMCU_Wendel.h"


using namespace family_e2e;

namespace {

class BitFlow : public BitFamilyEndToEnd, public ::testing::WithParamInterface<BitTraits> {};

const std::vector<BitTraits>& rows()
{
    static const std::vector<BitTraits> table = {
        // Series 7 end to end as the Dunmore family, on a simulated VexaD401CCU6.
        // Sector 0 (16 KB) by WP0 bit 0; the simulated chip does not model
        // sectors of mixed sizes, so only the chip's own flags are checked.
        {"VexaD401CCU6", "VexaMCU_Dunmore", 256, 64, 0x1FFFC000u, 8, 0xFE, 0xFF, {0}, 0, 1, 0xBB, 0xAA, 0, &isA<VexaMCU_Dunmore>},
        // Series 27 end to end as the Eskar family, on a simulated VexaT405VET6.
        {"VexaT405VET6", "VexaMCU_Eskar", 512, 128, 0x1FFFC000u, 8, 0xFE, 0xFF, {0}, 0, 1, 0xBB, 0xAA, 0x40023E08u, &isA<VexaMCU_Eskar>},
        // Series 22 end to end as the Fennel family, on a simulated VexaO030K8U6.
        // Group 0: the first four 1 KB pages, which the simulated chip then guards.
        {"VexaO030K8U6", "VexaMCU_Fennel", 64, 8, 0x1FFFF800u, 8, 0xFE, 0xFF, {0, 1, 2, 3},
            0x08000000u, 0, 0xBB, 0xA5, 0, &isA<VexaMCU_Fennel>},
        // Series 23 end to end as the Kestin family, on a simulated VexaP101C8T6.
        // Write protection of the first 4 KB group: four 1 KB pages.
        {"VexaP101C8T6", "VexaMCU_Kestin", 64, 10, 0x1FFFF800u, 8, 0xFE, 0xFF,
            {0, 1, 2, 3}, 0x08000000u, 0, 0xBB, 0xA5, 0, &isA<VexaMCU_Kestin>},
        // Series 26 end to end as the Lorcan family, on a simulated VexaS030C6T6.
        // Write protection of the first 4 KB group: four 1 KB pages.
        {"VexaS030C6T6", "VexaMCU_Lorcan", 32, 6, 0x1FFFF800u, 8, 0xFE, 0xFF,
            {0, 1, 2, 3}, 0x08000000u, 0, 0xBB, 0xA5, 0, &isA<VexaMCU_Lorcan>},
        // Series 20 end to end as the Ochre family, on a simulated VexaL552CET6.
        // Write protection of the first 64 KB group of the two-bank layout: 32 pages of 2 KB.
        {"VexaL552CET6", "VexaMCU_Ochre", 512, 256, 0x1FFFF800u, 8, 0xFE, 0xFF,
            {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}, 0x08000000u, 0, 0xBB, 0xA5, 0, &isA<VexaMCU_Ochre>},
        // Series 31 end to end as the Pellam family, on a simulated VexaH101RBT6.
        // Write protection of the first 4 KB group: four 1 KB pages.
        {"VexaH101RBT6", "VexaMCU_Pellam", 128, 32, 0x1FFFF800u, 8, 0xFE, 0xFF,
            {0, 1, 2, 3}, 0x08000000u, 0, 0xBB, 0xA5, 0, &isA<VexaMCU_Pellam>},
        // Series 13 end to end as the Rowan family, on a simulated VexaI401KBU6.
        // Write protection of the first 8 KB group: eight 1 KB pages.
        {"VexaI401KBU6", "VexaMCU_Rowan", 128, 32, 0x1FFFF800u, 8, 0xFE, 0xFF,
            {0, 1, 2, 3, 4, 5, 6, 7}, 0x08000000u, 0, 0xBB, 0xA5, 0, &isA<VexaMCU_Rowan>},
        // Series 16 end to end as the Sorrel family, on a simulated VexaI431RCT6.
        // Write protection of the first 8 KB group: four 2 KB pages.
        {"VexaI431RCT6", "VexaMCU_Sorrel", 256, 64, 0x1FFFF800u, 8, 0xFE, 0xFF,
            {0, 1, 2, 3}, 0x08000000u, 0, 0xBB, 0xA5, 0, &isA<VexaMCU_Sorrel>},
        // Series 44 end to end as the Tamsin family, on a simulated VexaM0240RBT6.
        // Write protection of the first 4 KB group: four 1 KB pages.
        {"VexaM0240RBT6", "VexaMCU_Tamsin", 128, 16, 0x1FFFF800u, 8, 0xFE, 0xFF,
            {0, 1, 2, 3}, 0x08000000u, 0, 0xBB, 0xA5, 0, &isA<VexaMCU_Tamsin>},
        // Series 43 end to end as the Varrow family, on a simulated VexaL562CET6.
        // Write protection of the first 64 KB group of the two-bank layout: 32 pages of 2 KB.
        {"VexaL562CET6", "VexaMCU_Varrow", 512, 256, 0x1FFFF800u, 8, 0xFE, 0xFF,
            {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}, 0x08000000u, 0, 0xBB, 0xA5, 0, &isA<VexaMCU_Varrow>},
        // Series 29 end to end as the Wendel family, on a simulated VexaX010F6P6.
        // Write protection of the first 4 KB group: eight 512-byte pages.
        {"VexaX010F6P6", "VexaMCU_Wendel", 32, 4, 0x1FFFF800u, 8, 0xFE, 0xFF,
            {0, 1, 2, 3, 4, 5, 6, 7}, 0x08000000u, 0, 0xBB, 0xA5, 0, &isA<VexaMCU_Wendel>},
    };
    return table;
}

} // namespace

TEST_P(BitFlow, ConnectWriteProtectReadProtectAndUnprotect)
{
    runBitFlow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Families, BitFlow, ::testing::ValuesIn(rows()), familyRowName<BitTraits>);
