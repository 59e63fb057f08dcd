// The Brisk register model on the Nightjar description: the page fields and
// areas of Alvar.
#include "WrpModelTable.h"
#include "regmodel/families/RegisterInfo_Brisk.h"

namespace {

// Runs two hand-worked register images through the shared wrptable runner against the shipped
// description.
class BriskModel : public ::testing::Test {
protected:
    void SetUp() override { DataPath::setRoot(QStringLiteral(VEXA_SOURCE_DATA_DIR)); }
    void TearDown() override { DataPath::setRoot(QString()); }
};

} // namespace

TEST_F(BriskModel, ImageToFieldsAreasAndRanges)
{
    using wrptable::Case;
    // Pages are 4 KB with an inclusive end: 0x000F0008 covers 0x08008000 to 0x0800FFFF. A start of
    // 0xFF with an end of 0 is an empty range. A query reaching only one byte into a range answers
    // 1.
    const std::vector<Case> cases = {
        {"pages 8 to 15", 0x000F0008u, 0x000000FFu, 0x08008000u, 0x0800FFFFu, 0x080FF000u, 0x08000FFFu,
         {{0x08008000u, 0x080087FFu, 0}, {0x0800F800u, 0x0800FFFFu, 0}, {0x08007800u, 0x08008000u, 1},
          {0x08010000u, 0x080107FFu, 1}}},
        {"range 1 at the end of 256 KB", 0x000000FFu, 0x003F0030u, 0x080FF000u, 0x08000FFFu, 0x08030000u, 0x0803FFFFu,
         {{0x08030000u, 0x0803FFFFu, 0}, {0x0802F800u, 0x0802FFFFu, 1}}},
    };
    wrptable::run(
        [] { return std::make_unique<RegisterInfo_Brisk>(paramsFor(40, 256, QStringLiteral("VexaM432KCU6"))); },
        cases, 8);
}
