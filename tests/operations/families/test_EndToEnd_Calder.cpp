// Series 28 end to end as the Calder family, on a simulated VexaU7A3ZIT6:
// a bank-0 WP area guards an 8 KB page against downloads; read protection
// with the 0xAA code is set and removed.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Calder.h"

using namespace family_e2e;

namespace {

constexpr uint32_t kBase = 0x40022020u;
// Bank 0's two WP areas: WP0 over 1 KB units s..e, WP1 off.
constexpr uint32_t bank0Wp(uint32_t s, uint32_t e) { return s | (e << 8) | (0xFFu << 16); }

} // namespace

TEST_F(FamilyEndToEnd, CalderWriteProtectionAreaAndReadProtection)
{
    ASSERT_NO_FATAL_FAILURE(startChip("VexaU7A3ZIT6"));
    const Bytes old(2048, 0x33);
    ASSERT_TRUE(chip->poke(0x08002000u, old));
    ASSERT_NO_FATAL_FAILURE(expectReports(
        connect(), {{1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}},
        "connect"));
    std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
    ASSERT_NE(dynamic_cast<VexaMCU_Calder*>(m.get()), nullptr);
    EXPECT_EQ(m->sramBase, 0x24000000u);
    expectReports(run([](CommunicationService& s) { s.requestGetOptionBytes(CommunicationParams()); }),
                  {{3, 11, true, "Successfully get OptionBytes!"}}, "read option bytes");
    EXPECT_EQ(m->securityField.value, 0xAAu);
    EXPECT_TRUE(lockedPages(*m).empty());

    // Bank 0 WP0 over 1 KB units 8 to 15: the 8 KB page 1.
    putWord((*m->optionBytes)[kBase], 8, bank0Wp(8, 15));
    expectReports(applyOwnImage(false), {{10, 11, true, "Option Bytes set succeed!"}}, "set the area");
    EXPECT_EQ(lockedPages(*m), (std::vector<int>{1}));
    const Bytes image(1024, 0x5C);
    expectReports(downloadTo(0x08002000u, image, "in.bin"),
                  {{Task::Download, Step::DownloadFailed, false, Msg::WriteProtected}}, "download into the area");
    EXPECT_EQ(chip->peek(0x08002000u, old.size()), old) << "nothing erased, nothing written";

    putWord((*m->optionBytes)[kBase], 8, bank0Wp(0xFF, 0));
    expectReports(applyOwnImage(false), {{10, 11, true, "Option Bytes set succeed!"}}, "remove the area");
    EXPECT_TRUE(lockedPages(*m).empty());
    expectReports(downloadTo(0x08002000u, image, "in.bin"), {{Task::Download, Step::Final, true, Msg::DownloadOk}},
                  "download into the former area");
    EXPECT_EQ(chip->peek(0x08002000u, image.size()), image);

    // Read protection through the security code, then its removal.
    (*m->optionBytes)[kBase].data[0] = 0x00;
    expectReports(applyOwnImage(true), {{10, 11, true, "Option Bytes set succeed!"}}, "read-protect");
    EXPECT_TRUE(chip->isReadProtected());
    const std::vector<Report> r = run([](CommunicationService& s) { s.requestRemoveProtection(); });
    ASSERT_NO_FATAL_FAILURE(
        expectReports(r, {{8, 10, true, "Read protection removed successfully"}, {8, 11, true, ""}}, "unprotect"));
    EXPECT_FALSE(chip->isReadProtected());
    EXPECT_TRUE(chip->isErased(0x08002000u, 1024)) << "removing read protection mass-erases";
    EXPECT_EQ(g_OperationRunning.load(), 0);
}
