// Series 45 end to end as the Ashlar family, on a simulated VexaQ730VBT6:
// connect, read the option bytes in packets, read-protect through the
// security level and remove the protection.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Ashlar.h"

using namespace family_e2e;

// Each stage builds on the one before on the same chip: the image edited for protection starts
// from the bytes the connect read, and the removal needs the level applied first.
TEST_F(FamilyEndToEnd, AshlarConnectReadProtectAndUnprotect)
{
    constexpr uint32_t kFlash = 0x08000000u;
    constexpr uint32_t kOption = 0x5200201Cu;
    ASSERT_NO_FATAL_FAILURE(startChip("VexaQ730VBT6"));
    // Gives the final erase check something to lose; flash blank from the start would pass it
    // without any erase.
    ASSERT_TRUE(chip->poke(kFlash, Bytes(4096, 0x33)));
    std::vector<Report> r = connect();
    // A fatal mismatch ends the test here, before r[2] is indexed below.
    ASSERT_NO_FATAL_FAILURE(expectReports(
        r, {{1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}}, "connect"));
    EXPECT_EQ(r[2].result.getValue("FlashSize", 0), 128);
    EXPECT_EQ(r[2].result.getValue("SRAMSize", 0), 564);
    std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
    ASSERT_NE(dynamic_cast<VexaMCU_Ashlar*>(m.get()), nullptr) << "series 45 makes a VexaMCU_Ashlar";
    EXPECT_EQ(m->securityField.value, 0xAAu);
    EXPECT_EQ(m->readProtected, 0);

    // Security level 0xBB read-protects the chip.
    OPBMap image = *m->optionBytes;
    // Byte 1 is bits 8 to 15 of the block's first little-endian word; the edit touches only this
    // copy.
    image[kOption].data[1] = 0xBB;
    CommunicationParams apply;
    // Passes the address of a local, so image must outlive the run below.
    apply.setValue("optionBytesMap", &image);
    apply.setValue("ApplyRange", 1);
    apply.setValue("IfDisconnect", 1);
    expectReports(run([&](CommunicationService& s) { emit s.startApplyOptionBytes(apply); }),
                  {{10, 11, true, "Option Bytes set succeed!"}}, "read-protect");
    EXPECT_TRUE(chip->isReadProtected());
    EXPECT_EQ(m->readProtected, 1);

    r = run([](CommunicationService& s) { s.requestRemoveProtection(); });
    ASSERT_NO_FATAL_FAILURE(
        expectReports(r, {{8, 10, true, "Read protection removed successfully"}, {8, 11, true, ""}}, "unprotect"));
    EXPECT_FALSE(chip->isReadProtected());
    EXPECT_TRUE(chip->isErased(kFlash, 4096)) << "removing read protection mass-erases";
    // Fetched afresh, because m still holds the object from the connect even if the global has
    // been given another.
    EXPECT_EQ(g_CurrentMcu.get()->readProtected, 0);
}
