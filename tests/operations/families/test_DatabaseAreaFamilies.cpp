// The area families on a database part whose geometry is the one their model
// counts in, end to end against the simulated chip: the areas are read back
// from the chip, the pages they guard are flagged, a download into them is
// refused by the host and the chip alike, and once the area goes the same
// download lands.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Bracken.h"
#include "chip/families/VexaMCU_Calder.h"
#include "regmodel/families/RegisterInfo_Bracken.h"

using namespace family_e2e;

namespace {

// Calder parts whose bank 1 starts where bank 0's pages end: VexaU7A3RET6
// (two banks of 32 pages of 8 KB, bank 1 at 0x08040000) and VexaU7A3ZIT6
// (two banks of 64 pages, bank 1 at 0x08080000).
constexpr uint32_t kCalderBlock = 0x40022020u;
constexpr int kBank0Wp = 8, kDcrp1 = 0x10, kBank1Wp = 0x14;
// Two 8-bit page fields of a WP register (1 KB units), the second area off.
constexpr uint32_t wpWord(uint32_t s, uint32_t e) { return s | (e << 8) | (0xFFu << 16); }
// A DCRP register: 15-bit start and end fields in 8-byte units.
constexpr uint32_t dcrpWord(uint32_t s, uint32_t e) { return s | (e << 16); }

} // namespace

TEST_F(FamilyEndToEnd, CalderAreasOfBothBanksOnAPartOfItsGeometry)
{
    const struct {
        const char* part;
        int flashKB, sramKB;
        const char* what;
        int offset;
        uint32_t on, off;
        std::vector<int> locked;
        uint32_t inside, outside;
    } cases[] = {
        // Bank 1 WP0 over 1 KB units 8 to 15: the bank's second 8 KB page.
        {"VexaU7A3RET6", 512, 512, "bank-1 write protection", kBank1Wp, wpWord(8, 15), wpWord(0xFF, 0), {33},
         0x08042000u, 0x08060000u},
        // Bank 1 DCRP over 8-byte units 0x400 to 0x7FF: the same page.
        {"VexaU7A3RET6", 512, 512, "bank-1 DCRP", kDcrp1, dcrpWord(0x400, 0x7FF), dcrpWord(0x7FFF, 0), {33},
         0x08042000u, 0x08060000u},
        // Bank 0 WP0 over units 16 to 23: its third page, not bank 1's.
        {"VexaU7A3RET6", 512, 512, "bank-0 write protection", kBank0Wp, wpWord(16, 23), wpWord(0xFF, 0), {2},
         0x08004000u, 0x08060000u},
        // The same bank-1 fields on the 1 MB part guard page 65 at 0x08082000,
        // leaving page 33 (0x08042000, still bank 0) writable.
        {"VexaU7A3ZIT6", 1024, 1024, "bank-1 write protection, 1 MB", kBank1Wp, wpWord(8, 15), wpWord(0xFF, 0),
         {65}, 0x08082000u, 0x08042000u},
        {"VexaU7A3ZIT6", 1024, 1024, "bank-1 DCRP, 1 MB", kDcrp1, dcrpWord(0x400, 0x7FF), dcrpWord(0x7FFF, 0),
         {65}, 0x08082000u, 0x08042000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (bl)
            bl->stop();
        AreaTraits t;
        t.partNo = c.part;
        t.family = "VexaMCU_Calder";
        t.flashKB = c.flashKB;
        t.sramKB = c.sramKB;
        t.optionBase = kCalderBlock;
        const int offset = c.offset;
        const uint32_t on = c.on, off = c.off;
        t.setArea = [offset, on](OPBytesRawBlock& b) { putWord(b, offset, on); };
        t.removeArea = [offset, off](OPBytesRawBlock& b) { putWord(b, offset, off); };
        t.locked = c.locked;
        t.inside = c.inside;
        t.outside = c.outside;
        t.isFamily = &isA<VexaMCU_Calder>;
        runAreaFlow(t);
        run([](CommunicationService& s) { s.requestDisconnect(); });
    }
}

// VexaC566RKT6: 1664 KB of CNVM from 0x08000000 in 4 KB pages, the flash and
// RRAM sum for which the Bracken model puts its CNVM at the flash base.
TEST_F(FamilyEndToEnd, BrackenCnvmDcrpAreaOnAPartOfItsGeometry)
{
    constexpr uint32_t kBlock = 0x5200201Cu;
    constexpr int kDcrpr = 4;
    constexpr uint32_t kCnvmEnable = 1u << 28;
    AreaTraits t;
    t.partNo = "VexaC566RKT6";
    t.family = "VexaMCU_Bracken";
    t.flashKB = 0;
    t.sramKB = 128;
    t.optionBase = kBlock;
    // DCRP over 4 KB units 2 to 5 of the CNVM, its enable set.
    t.setArea = [](OPBytesRawBlock& b) { putWord(b, kDcrpr, 2u | (5u << 16) | kCnvmEnable); };
    t.removeArea = [](OPBytesRawBlock& b) { putWord(b, kDcrpr, 0x1FFu); };
    t.locked = {2, 3, 4, 5};
    t.inside = 0x08003000u;
    t.outside = 0x08100000u;
    t.isFamily = &isA<VexaMCU_Bracken>;
    runAreaFlow(t);
    std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
    auto* model = dynamic_cast<RegisterInfo_Bracken*>(m->registerInfo.get());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->isCnvmWholeDcrp(), 0);
}
