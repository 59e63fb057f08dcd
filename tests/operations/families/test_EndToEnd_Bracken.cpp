// Series 38 end to end as the Bracken family, on a simulated VexaC581VGT6:
// connect, then OTP blocks written through the option-byte request once and
// locked against a second write.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Bracken.h"

using namespace family_e2e;

TEST_F(FamilyEndToEnd, BrackenOtpIsWrittenOnceAndLocked)
{
    constexpr uint32_t kOtp0 = 0x1FFF02C0u;
    ASSERT_NO_FATAL_FAILURE(startChip("VexaC581VGT6"));
    ASSERT_NO_FATAL_FAILURE(expectReports(
        connect(), {{1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}},
        "connect"));
    std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
    ASSERT_NE(dynamic_cast<VexaMCU_Bracken*>(m.get()), nullptr) << "series 38 makes a VexaMCU_Bracken";
    EXPECT_EQ(m->securityField.name, QString("SPC[7:0]"));
    EXPECT_EQ(m->securityField.value, 0xAAu);
    EXPECT_EQ(m->Qz_BL_EvalReadProtection(), 0);
    EXPECT_TRUE(lockedPages(*m).empty()) << "no DCRP, secure or write-protected area on a new chip";
    EXPECT_EQ(m->pageMap->pages.size(), 192);
    ASSERT_TRUE(m->optionBytes->contains(kOtp0));
    EXPECT_EQ(Bytes((*m->optionBytes)[kOtp0].data, (*m->optionBytes)[kOtp0].data + 32), Bytes(32, 0xFF));

    const auto applyOtp = [&](const OPBMap& image) {
        OPBMap copy = image;
        CommunicationParams apply;
        apply.setValue("optionBytesMap", &copy);
        apply.setValue("ApplyRange", 3);
        return run([&](CommunicationService& s) { emit s.startApplyOptionBytes(apply); });
    };
    OPBMap image = *m->optionBytes;
    const Bytes data{0x12, 0x34, 0x56, 0x78};
    std::copy(data.begin(), data.end(), image[kOtp0].data);
    expectReports(applyOtp(image), {{10, 11, true, "OTP set succeed!"}}, "first OTP write");
    Bytes expected(32, 0xFF);
    std::copy(data.begin(), data.end(), expected.begin());
    EXPECT_EQ(chip->optionBytes(kOtp0), expected);
    EXPECT_EQ(Bytes((*m->optionBytes)[kOtp0].data, (*m->optionBytes)[kOtp0].data + 32), expected)
        << "the image is read again after the write";

    // Other values need bits back: refused, nothing changes.
    image[kOtp0].data[0] = 0x21;
    expectReports(applyOtp(image), {{10, 11, false, "OTP set failed!"}}, "second OTP write");
    EXPECT_EQ(chip->optionBytes(kOtp0), expected);

    // An image without OTP blocks writes nothing and says so.
    OPBMap optionOnly{{0x5200201Cu, (*m->optionBytes)[0x5200201Cu]}};
    expectReports(applyOtp(optionOnly), {{10, 11, false, "OTP set failed!"}}, "no OTP block");
}
