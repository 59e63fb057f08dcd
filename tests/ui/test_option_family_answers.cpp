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
    int which = -1;
    for (Set chosen : setters) {
        ++which;
        for (Set set : setters)
            (answers.get()->*set)(0);
        (answers.get()->*chosen)(1);
        EXPECT_EQ(answers->scrMdfRequested(), which == 0 ? 1 : 0) << which;
        EXPECT_EQ(answers->scrEfuseRequested(), which == 1 ? 1 : 0) << which;
        EXPECT_EQ(answers->fwUpdateRequested(), which == 2 ? 1 : 0) << which;
        // A second editor on the same chip sees what the first one set.
        std::unique_ptr<OptionEditFamily> again = OptionEditFamily::create(chip);
        EXPECT_EQ(again->fwUpdateRequested(), which == 2 ? 1 : 0) << which;
    }
}

// A model without secure-area rules cannot tell: every secure-mode step is
// asked about, never skipped.
TEST(OptionEditFamilyAnswers, PlainChipsAskBeforeEverySecureStep)
{
    VexaMCU chip;
    std::unique_ptr<OptionEditFamily> answers = OptionEditFamily::create(chip);
    ASSERT_NE(answers, nullptr);
    EXPECT_EQ(answers->isScrAreaSet(), 1);
    EXPECT_EQ(answers->isScrArea32KSet(), 1);
    EXPECT_EQ(answers->scrAreaBoundFits(1, 0x08000000u), 1);
    EXPECT_EQ(answers->scrArea32KBoundFits(0, 0x08007FFFu), 1);
    EXPECT_EQ(answers->isAnyScrAreaInEffect(), 1);
    EXPECT_EQ(answers->isSecureModeRequested(), 0) << "nothing asked for yet";
    answers->setScrMdfRequested(1);
    answers->setScrEfuseRequested(1);
    EXPECT_EQ(answers->isSecureModeRequested(), 1);
    EXPECT_EQ(answers->isEfuseSecureModeRequested(), 1);
    EXPECT_EQ(answers->dieen(), 0);
}

TEST(OptionEditFamilyAnswers, SecureAreaBoundsAreTheModelsOwnRule)
{
    // The 32 KB secure area set from 3 to 5 units, the 4 KB one empty: the
    // editor's answers are the model's for every bound, 4 KB and 32 KB alike.
    VexaMCU_Zephyr chip;
    auto* model = dynamic_cast<RegisterInfo_Zephyr*>(chip.registerInfo.get());
    ASSERT_NE(model, nullptr);
    const auto area = [](const char* name, int value) {
        ProtectArea a;
        a.name = QString::fromLatin1(name);
        a.value = value;
        return a;
    };
    for (const ProtectArea& a : {area("SCR_AREA_START[7:0]", 3), area("SCR_AREA_END[7:0]", 5),
                                 area("SCR_AREA_START[10:0]", 2), area("SCR_AREA_END[10:0]", 1)})
        model->insertProtectArea(QStringLiteral("OPT##") + a.name, a);
    model->updateProtectAreas();
    std::unique_ptr<OptionEditFamily> answers = OptionEditFamily::create(chip);
    for (const quint32 address : {0x08000000u, 0x08017FFFu, 0x08018000u, 0x0802FFFFu, 0x08030000u, 0x08007FFFu}) {
        for (const int isStart : {0, 1}) {
            EXPECT_EQ(answers->scrArea32KBoundFits(isStart, address), model->scrArea32KBoundFits(isStart, address))
                << std::hex << address << " " << isStart;
            EXPECT_EQ(answers->scrAreaBoundFits(isStart, address), model->scrAreaBoundFits(isStart, address))
                << std::hex << address << " " << isStart;
        }
    }
    EXPECT_EQ(answers->isScrArea32KSet(), 1);
    EXPECT_EQ(answers->isScrAreaSet(), 0);
}

} // namespace
