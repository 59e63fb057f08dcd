// End to end, one row per family whose pages are guarded by areas or bits
// of their option bytes: the guarded pages refuse a download before anything
// is erased, and take it once the guard goes.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Garnet.h"
#include "chip/families/VexaMCU_Hollin.h"
#include "chip/families/VexaMCU_Ivrel.h"
#include "chip/families/VexaMCU_Jaspen.h"
#include "chip/families/VexaMCU_Mavis.h"
#include "chip/families/VexaMCU_Nolwen.h"
#include "chip/families/VexaMCU_Orrin.h"
#include "chip/families/VexaMCU_Quarry.h"
#include "chip/families/VexaMCU_Yarrow.h"


using namespace family_e2e;

namespace {

class AreaFlow : public FamilyEndToEnd, public ::testing::WithParamInterface<AreaTraits> {};

const std::vector<AreaTraits>& rows()
{
    static const std::vector<AreaTraits> table = {
        // Series 41 end to end as the Garnet family, on a simulated VexaG431CBT6:
        // write-protection bit WP[0] guards the first 8 KB.
        {"VexaG431CBT6", "VexaMCU_Garnet", 128, 32, 0x1FFFF800u,
            [](OPBytesRawBlock& b) { b.data[8] = 0xFE; },
            [](OPBytesRawBlock& b) { b.data[8] = 0xFF; }, {0, 1, 2, 3}, 0x08000800u,
            0x08004000u, &isA<VexaMCU_Garnet>},
        // Series 34 end to end as the Hollin family, on a simulated VexaV103CBT6:
        // WP[16] of the 128 KB layout guards 4 KB at 64 KB.
        {"VexaV103CBT6", "VexaMCU_Hollin", 128, 20, 0x1FFFF800u,
            [](OPBytesRawBlock& b) { b.data[12] = 0xFE; },
            [](OPBytesRawBlock& b) { b.data[12] = 0xFF; }, {64, 65, 66, 67}, 0x08010400u,
            0x08004000u, &isA<VexaMCU_Hollin>},
        // Series 35 end to end as the Ivrel family, on a simulated VexaW303CCT6:
        // WP[1] guards the second 8 KB.
        {"VexaW303CCT6", "VexaMCU_Ivrel", 256, 48, 0x1FFFF800u,
            [](OPBytesRawBlock& b) { b.data[8] = 0xFD; },
            [](OPBytesRawBlock& b) { b.data[8] = 0xFF; }, {4, 5, 6, 7}, 0x08002000u,
            0x08008000u, &isA<VexaMCU_Ivrel>},
        // Series 39 end to end as the Jaspen family, on a simulated VexaZ103C8T6
        // whose option bytes sit at 0x40022018: WP[2] guards 2 KB at 4 KB.
        {"VexaZ103C8T6", "VexaMCU_Jaspen", 64, 20, 0x40022018u,
            [](OPBytesRawBlock& b) { b.data[4] = 0xFB; },
            [](OPBytesRawBlock& b) { b.data[4] = 0xFF; }, {4, 5}, 0x08001000u, 0x08004000u, &isA<VexaMCU_Jaspen>},
        // Series 30 end to end as the Mavis family, on a simulated VexaN071CBT6:
        // a WP area of start and end units guards pages.
        // WP0 over 1 KB units 2 to 5: the 2 KB pages 1 and 2.
        {"VexaN071CBT6", "VexaMCU_Mavis", 128, 36, 0x40022020u,
            [](OPBytesRawBlock& b) { putWord(b, 12, area(2, 5)); },
            [](OPBytesRawBlock& b) { putWord(b, 12, area(0x3F, 0)); }, {1, 2}, 0x08000800u,
            0x08004000u, &isA<VexaMCU_Mavis>},
        // Series 36 end to end as the Nolwen family, on a simulated VexaY474RET6: a
        // WP area of 512-byte start and end units guards pages.
        // WP0 over 512-byte units 4 to 11: the 2 KB pages 1 and 2.
        {"VexaY474RET6", "VexaMCU_Nolwen", 512, 128, 0x40022020u,
            [](OPBytesRawBlock& b) { putWord(b, 12, area(4, 11)); },
            [](OPBytesRawBlock& b) { putWord(b, 12, area(0x3F, 0)); }, {1, 2}, 0x08000800u,
            0x08004000u, &isA<VexaMCU_Nolwen>},
        // Series 49 end to end as the Orrin family, on a simulated VexaG0C1K8U6: a
        // WP area of 1 KB start and end units guards pages.
        // WP1 over 1 KB units 2 to 5: the 2 KB pages 1 and 2.
        {"VexaG0C1K8U6", "VexaMCU_Orrin", 64, 12, 0x40022020u,
            [](OPBytesRawBlock& b) { putWord(b, 16, area(2, 5)); },
            [](OPBytesRawBlock& b) { putWord(b, 16, area(0xFF, 0)); }, {1, 2}, 0x08000800u,
            0x08004000u, &isA<VexaMCU_Orrin>},
        // Series 46 end to end as the Quarry family, on a simulated VexaJ460CBT6: a
        // WP area of 2 KB start and end units guards pages.
        // WP3 over 2 KB units 1 to 2: pages 1 and 2.
        {"VexaJ460CBT6", "VexaMCU_Quarry", 128, 16, 0x40022028u,
            [](OPBytesRawBlock& b) { putWord(b, 16, area(1, 2)); },
            [](OPBytesRawBlock& b) { putWord(b, 16, area(0xFF, 0)); }, {1, 2}, 0x08000800u,
            0x08004000u, &isA<VexaMCU_Quarry>},
        // Series 47 end to end as the Yarrow family, on a simulated VexaY0B1CCT6: a
        // WP area of 512-byte start and end units guards pages.
        // WP0 over 512-byte units 4 to 11: the 2 KB pages 1 and 2.
        {"VexaY0B1CCT6", "VexaMCU_Yarrow", 256, 144, 0x40022020u,
            [](OPBytesRawBlock& b) { putWord(b, 12, area(4, 11)); },
            [](OPBytesRawBlock& b) { putWord(b, 12, area(0x7F, 0)); }, {1, 2}, 0x08000800u,
            0x08004000u, &isA<VexaMCU_Yarrow>},
    };
    return table;
}

} // namespace

TEST_P(AreaFlow, GuardedPagesRefuseADownloadUntilReleased)
{
    runAreaFlow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Families, AreaFlow, ::testing::ValuesIn(rows()), familyRowName<AreaTraits>);
