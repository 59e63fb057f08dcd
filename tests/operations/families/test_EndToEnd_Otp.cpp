// Families whose descriptions carry OTP blocks answer the OTP read the editor
// opens on, end to end against the simulated chip.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Dunmore.h"
#include "chip/families/VexaMCU_Tamsin.h"

using namespace family_e2e;

TEST_F(FamilyEndToEnd, FamiliesWithOtpBlocksReadTheirOtp)
{
    for (const char* partNo : {"VexaD401CCU6", "VexaT405VET6"}) {
        SCOPED_TRACE(partNo);
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(startChip(partNo));
        std::vector<Report> r = connect();
        ASSERT_FALSE(r.empty());
        ASSERT_TRUE(r.back().ok) << describe(r);
        std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        ASSERT_TRUE(m && m->registerInfo);
        EXPECT_EQ(m->registerInfo->hasRegionType(2), 1) << "the OTP button opens the editor for this series";

        r = run([](CommunicationService& s) { s.requestGetOTP(); });
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back().task, Task::GetOTP) << describe(r);
        EXPECT_EQ(r.back().step, Step::Final) << describe(r);
        EXPECT_TRUE(r.back().ok) << describe(r);
    }
}
