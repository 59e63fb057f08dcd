// The option-byte editor asks the family classes themselves where the chip
// object is one of them, so the flags it sets are the ones the chip reads.
#include "chip/VexaMCU.h"
#include "chip/families/VexaMCU_Ashlar.h"
#include "chip/families/VexaMCU_Bracken.h"
#include "chip/families/VexaMCU_Zephyr.h"
#include "regmodel/families/RegisterInfo_Bracken.h"
#include "regmodel/families/RegisterInfo_Zephyr.h"
#include "ui/editors/OptionEditFamily.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

template <class Chip>
void expectZephyrAnswers(const char* what)
{
    Chip chip;
    auto* model = dynamic_cast<RegisterInfo_Zephyr*>(chip.registerInfo.get());
    ASSERT_NE(model, nullptr) << what;
    std::unique_ptr<OptionEditFamily> answers = OptionEditFamily::create(chip);
    ASSERT_NE(answers, nullptr) << what;
    EXPECT_EQ(dynamic_cast<ModelOptionEditFamily*>(answers.get()) != nullptr, true) << what;

    answers->setScrMdfRequested(1);
    answers->setScrEfuseRequested(1);
    EXPECT_EQ(model->scrMdfRequested(), 1) << what << ": the flag lands in the family's own model";
    EXPECT_EQ(model->scrEfuseRequested(), 1) << what;
    EXPECT_EQ(answers->isSecureModeRequested(), chip.IsSecureModeRequested()) << what;
    EXPECT_EQ(answers->isEfuseSecureModeRequested(), chip.IsEfuseSecureModeRequested()) << what;
    EXPECT_EQ(answers->isScrAreaSet(), model->isScrAreaSet()) << what;
    answers->setScrMdfRequested(0);
    EXPECT_EQ(model->scrMdfRequested(), 0) << what;
}

TEST(OptionEditFamilyAnswers, ZephyrAndAshlarAnswerFromTheirOwnModel)
{
    expectZephyrAnswers<VexaMCU_Zephyr>("Zephyr");
    expectZephyrAnswers<VexaMCU_Ashlar>("Ashlar");
}

TEST(OptionEditFamilyAnswers, BrackenKeepsItsFirmwareUpdateFlag)
{
    VexaMCU_Bracken chip;
    auto* model = dynamic_cast<RegisterInfo_Bracken*>(chip.registerInfo.get());
    ASSERT_NE(model, nullptr);
    std::unique_ptr<OptionEditFamily> answers = OptionEditFamily::create(chip);
    ASSERT_NE(answers, nullptr);
    answers->setFwUpdateRequested(1);
    EXPECT_EQ(model->fwUpdateRequested(), 1);
    EXPECT_EQ(answers->dieen(), model->dieen());
    EXPECT_EQ(answers->isAnyScrAreaInEffect(), model->isAnyScrAreaInEffect());
}

// A plain chip keeps the three requests on its register model: each one set
// alone is read back alone, so no request answers for another.
TEST(OptionEditFamilyAnswers, PlainChipsKeepEachRequestApart)
{
    VexaMCU chip;
    std::unique_ptr<OptionEditFamily> answers = OptionEditFamily::create(chip);
    ASSERT_NE(answers, nullptr);
    using Set = void (OptionEditFamily::*)(int);
    const Set setters[] = {&OptionEditFamily::setScrMdfRequested, &OptionEditFamily::setScrEfuseRequested,
                           &OptionEditFamily::setFwUpdateRequested};
    for (int which = 0; which < 3; ++which) {
        for (Set set : setters)
            (answers.get()->*set)(0);
        (answers.get()->*setters[which])(1);
        EXPECT_EQ(answers->scrMdfRequested(), which == 0 ? 1 : 0) << which;
        EXPECT_EQ(answers->scrEfuseRequested(), which == 1 ? 1 : 0) << which;
        EXPECT_EQ(answers->fwUpdateRequested(), which == 2 ? 1 : 0) << which;
        // A second editor on the same chip sees what the first one set.
        std::unique_ptr<OptionEditFamily> again = OptionEditFamily::create(chip);
        EXPECT_EQ(again->fwUpdateRequested(), which == 2 ? 1 : 0) << which;
    }
}

} // namespace
