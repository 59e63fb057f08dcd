// Series 30 end to end as the Mavis family, on a simulated VexaN071CBT6: a
// DCRP area hides its pages, and its flash is erased when it is removed (its
// WP area runs with the other area families' rows).
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Mavis.h"

using namespace family_e2e;

TEST_F(FamilyEndToEnd, MavisDcrpAreaHidesItsPagesAndIsErasedWhenRemoved)
{
    constexpr uint32_t kBase = 0x40022020u;
    ASSERT_NO_FATAL_FAILURE(startChip("VexaN071CBT6"));
    const Bytes code(4096, 0x42);
    ASSERT_TRUE(chip->poke(0x08002000u, code));
    ASSERT_TRUE(chip->poke(0x08003000u, Bytes(2048, 0x24)));
    ASSERT_NO_FATAL_FAILURE(
        expectReports(connect(), {{1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}},
                      "connect"));
    std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
    expectReports(run([](CommunicationService& s) { s.requestGetOptionBytes(CommunicationParams()); }),
                  {{3, 11, true, "Successfully get OptionBytes!"}}, "read option bytes");

    // DCRP0 over 512-byte units 16 to 23: 0x08002000 to 0x08002FFF, pages 4 and 5.
    putWord((*m->optionBytes)[kBase], 4, area(16, 23));
    expectReports(applyOwnImage(false), {{10, 11, true, "Option Bytes set succeed!"}}, "set DCRP");
    EXPECT_EQ(lockedPages(*m), (std::vector<int>{4, 5}));
    std::vector<int> unreadable;
    for (auto it = m->pageMap->pages.constBegin(); it != m->pageMap->pages.constEnd(); ++it)
        if (!it->readable)
            unreadable.push_back(it.key());
    EXPECT_EQ(unreadable, (std::vector<int>{4, 5}));
    uint8_t byte = 0;
    EXPECT_EQ(chip->hostRead(0x08002800u, &byte, 1), SimAccess::ReadProtected);
    EXPECT_EQ(chip->hostRead(0x08003000u, &byte, 1), SimAccess::Ok);
    expectReports(downloadTo(0x08002000u, Bytes(256, 0x01), "dcrp.bin"),
                  {{Task::Download, Step::DownloadFailed, false, Msg::WriteProtected}}, "download into DCRP");
    EXPECT_EQ(chip->peek(0x08002000u, code.size()), code);

    // Shrunk to its first unit: the rest of the old area is erased.
    putWord((*m->optionBytes)[kBase], 4, area(16, 16));
    expectReports(applyOwnImage(false), {{10, 11, true, "Option Bytes set succeed!"}}, "shrink DCRP");
    EXPECT_EQ(chip->peek(0x08002000u, 512), Bytes(512, 0x42));
    EXPECT_TRUE(chip->isErased(0x08002200u, 4096 - 512));
    EXPECT_EQ(lockedPages(*m), (std::vector<int>{4}));

    // Removed: its last unit goes too; the flash beyond never was touched.
    putWord((*m->optionBytes)[kBase], 4, area(0x7F, 0));
    expectReports(applyOwnImage(false), {{10, 11, true, "Option Bytes set succeed!"}}, "remove DCRP");
    EXPECT_TRUE(lockedPages(*m).empty());
    EXPECT_TRUE(chip->isErased(0x08002000u, 4096));
    EXPECT_EQ(chip->peek(0x08003000u, 2048), Bytes(2048, 0x24));
    EXPECT_EQ(chip->hostRead(0x08002000u, &byte, 1), SimAccess::Ok);
}
