// The page's OTP button: when it asks the chip, when the editor opens, and
// what the user learns of the editor's late reports.
#include "SinglePageFixture.h"
#include "operations/OperationCodes.h"

namespace {

using testsupport::SinglePageTest;

// Walks the button's checks in turn: not connected, no OTP blocks, write protected, and last a
// request with its report. The refused clicks are told apart by their message.
TEST_F(SinglePageTest, OtpButtonReadsTheChipThenOpensTheEditor)
{
    click("Btn_EditOTP");
    EXPECT_EQ(prompts.texts(), QStringList{QStringLiteral("Please Connect first!")});
    EXPECT_EQ(count("otp"), 0);

    auto mcu = connectChip();
    ASSERT_TRUE(mcu);
    // A chip whose description lists OTP blocks shows the button, one without hides it.
    mcu->registerInfo->setRegionType(2);
    // The page looks at the chip's description again when a part-number report (task 9, step 3)
    // arrives, so the changed region type shows only after this call.
    page->On0perationComplete(9, 3, true, QString());
    EXPECT_TRUE(child("Btn_EditOTP")->isVisibleTo(page.get()));
    mcu->registerInfo.reset(new RegisterInfo());
    page->On0perationComplete(9, 3, true, QString());
    EXPECT_FALSE(child("Btn_EditOTP")->isVisibleTo(page.get()));
    prompts.messages.clear();
    // The click reaches the slot although the button is hidden, so the slot has to check for OTP
    // blocks itself.
    click("Btn_EditOTP");
    EXPECT_EQ(prompts.texts(), QStringList{QStringLiteral("There is no OTP module in this series!")});
    EXPECT_EQ(count("otp"), 0);

    mcu->registerInfo->setRegionType(2);
    mcu->otpWriteProtected = 1;
    prompts.messages.clear();
    click("Btn_EditOTP");
    EXPECT_EQ(prompts.texts(), QStringList{QStringLiteral("The OTP area is write protected by the option bytes.")});
    mcu->otpWriteProtected = 0;

    // The failed read comes first and the good one follows on the same page, so a guard left taken
    // by the failure would block the second row.
    struct Case {
        bool ok;
        QStringList dialogs;
        QStringList messages;
        const char* progress;
    } cases[] = {
        {false, {}, {QStringLiteral("OTP block data get failed!")}, "Failed"},
        {true, {QStringLiteral("EditOTPBytesDlg")}, {}, "Finish"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ok);
        prompts.messages.clear();
        dialogs.clear();
        // Requests add up over the rows, so each click is measured against the count just before
        // it.
        const int before = count("otp");
        click("Btn_EditOTP");
        EXPECT_EQ(count("otp"), before + 1);
        EXPECT_TRUE(page->isRunning());
        // On success the editor opens within this call, and its class name lands in the dialogs
        // list; on failure the list stays empty and the message is shown instead.
        page->On0perationComplete(Task::GetOTP, c.ok ? 11 : 4, c.ok,
                                  c.ok ? QString() : QStringLiteral("OTP block data get failed!"));
        EXPECT_EQ(dialogs, c.dialogs);
        EXPECT_EQ(prompts.texts(), c.messages);
        EXPECT_EQ(text("label_Progress"), QString::fromLatin1(c.progress));
        EXPECT_FALSE(page->isRunning());
    }
}

// No editor is open when these reports arrive, so the page is the only place left to show them.
// Failures get a message box, while a success stays silent.
TEST_F(SinglePageTest, OtpReportsAfterTheEditorClosedStillReachTheUser)
{
    connectChip();
    struct Case {
        int task;
        bool ok;
        const char* message;
        bool shown;
    } cases[] = {
        {Task::DownloadOTP, false, "Verify Fail!", true},
        {Task::ApplyOTP, false, "Write OTP Lock failed!", true},
        {Task::ApplyOTP, true, "Write OTP Lock succeed!", false},
    };
    for (const Case& c : cases) {
        prompts.messages.clear();
        page->On0perationComplete(c.task, 11, c.ok, QString::fromLatin1(c.message));
        EXPECT_EQ(prompts.texts(), c.shown ? QStringList{QString::fromLatin1(c.message)} : QStringList()) << c.message;
    }
}

// The argument is the chip's series; for 38 the button stays hidden after the connect.
TEST_F(SinglePageTest, OtpButtonHiddenWhereTheOptionByteEditorCarriesOtp)
{
    connectChip(38);
    EXPECT_FALSE(child("Btn_EditOTP")->isVisibleTo(page.get()));
}

} // namespace
