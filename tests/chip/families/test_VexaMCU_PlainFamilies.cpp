// The plain chip families (Kestin, Lorcan, Rowan, Sorrel, Wendel, Tamsin,
// Pellam) and the two whose layout follows the DBANK bit (Ochre, Varrow): the
// base chip's operations around an OTP model of the series' description, one
// row per part number.
#include "PlainChipTable.h"
#include "chip/families/VexaMCU_Kestin.h"
#include "chip/families/VexaMCU_Lorcan.h"
#include "chip/families/VexaMCU_Ochre.h"
#include "chip/families/VexaMCU_Pellam.h"
#include "chip/families/VexaMCU_Rowan.h"
#include "chip/families/VexaMCU_Sorrel.h"
#include "chip/families/VexaMCU_Tamsin.h"
#include "chip/families/VexaMCU_Varrow.h"
#include "chip/families/VexaMCU_Wendel.h"

#include <ostream>

namespace {

using plain::range;

// The runners of one family's class.
struct Runners {
    void (*make)(const char* part);
    void (*images)(const std::vector<plain::Case>& cases);
    void (*writes)(const char* part, uint32_t base, int length);
    void (*modeImages)(const char* part);
    void (*otpLockNames)(int series, const QString& file);
};

template <class Chip>
Runners runnersOf()
{
    return {&plain::expectPlainMake<Chip>, &plain::runImages<Chip>, &plain::runWrites<Chip>,
            &plain::runModeImages<Chip>, &plain::runOtpLockNames<Chip>};
}

// An image of the base block: what it shows, its SPC and write-protect bytes,
// the read protection and locked pages that follow, and the page count.
struct Image {
    const char* what;
    uint8_t spc;
    std::vector<uint8_t> wrp;
    int readProtected;
    std::vector<int> locked;
    int pages;
};

struct PlainPart {
    const char* part;
    const char* family;
    Runners run;
    std::vector<Image> images;   // Ochre and Varrow: none, their layout follows DBANK
    int optionLength = 16;       // bytes of the option-byte block written
    int series = 0;              // DBANK families: the series and description
    const char* description = nullptr;  // that names the OTP lock field
};

void PrintTo(const PlainPart& p, std::ostream* os) { *os << p.family << " " << p.part; }

const std::vector<PlainPart>& plainParts()
{
    static const std::vector<PlainPart> parts = {
        {"VexaP101C8T6", "Kestin, series 23", runnersOf<VexaMCU_Kestin>(),
         {{"nothing protected", 0xA5, {0xFF, 0xFF}, 0, {}, 64},
          {"groups 0 and 15", 0xA5, {0xFE, 0x7F}, 0, {0, 1, 2, 3, 60, 61, 62, 63}, 64},
          {"read-protected", 0xBB, {0xFF, 0xFF}, 1, {}, 64}}},
        {"VexaS030C6T6", "Lorcan, series 26", runnersOf<VexaMCU_Lorcan>(),
         {{"nothing protected", 0xA5, {0xFF}, 0, {}, 32},
          {"group 2", 0xA5, {0xFB}, 0, range(8, 11), 32},
          {"read-protected", 0xAA, {0xFF}, 1, {}, 32}}},
        {"VexaI401KBU6", "Rowan, series 13, 8 KB groups of 1 KB pages", runnersOf<VexaMCU_Rowan>(),
         {{"nothing protected", 0xA5, {0xFF, 0xFF}, 0, {}, 128},
          {"group 1", 0xA5, {0xFD, 0xFF}, 0, range(8, 15), 128},
          {"read-protected", 0xAA, {0xFF, 0xFF}, 1, {}, 128}}},
        {"VexaI431RCT6", "Sorrel, series 16, 8 KB groups of 2 KB pages", runnersOf<VexaMCU_Sorrel>(),
         {{"nothing protected", 0xA5, {0xFF, 0xFF, 0xFF, 0xFF}, 0, {}, 128},
          {"group 31", 0xA5, {0xFF, 0xFF, 0xFF, 0x7F}, 0, range(124, 127), 128},
          {"read-protected", 0x00, {0xFF, 0xFF, 0xFF, 0xFF}, 1, {}, 128}}},
        {"VexaX010F6P6", "Wendel, series 29, 512-byte pages", runnersOf<VexaMCU_Wendel>(),
         {{"nothing protected", 0xA5, {0xFF}, 0, {}, 64},
          {"group 1: eight pages", 0xA5, {0xFD}, 0, range(8, 15), 64},
          {"read-protected", 0x00, {0xFF}, 1, {}, 64}}},
        {"VexaAvocet130K6T6", "Tamsin, series 37 (VexaAvocet.xml)", runnersOf<VexaMCU_Tamsin>(),
         {{"nothing protected", 0xA5, {0xFF, 0xFF}, 0, {}, 32},
          {"group 7", 0xA5, {0x7F, 0xFF}, 0, range(28, 31), 32}}},
        {"VexaM0240RBT6", "Tamsin, series 44 (VexaBrambling.xml)", runnersOf<VexaMCU_Tamsin>(),
         {{"group 31 of the fourth byte", 0xA5, {0xFF, 0xFF, 0xFF, 0x7F}, 0, range(124, 127), 128},
          {"read-protected", 0xAA, {0xFF, 0xFF, 0xFF, 0xFF}, 1, {}, 128}}},
        {"VexaH100C8T6", "Pellam, series 12", runnersOf<VexaMCU_Pellam>(),
         {{"nothing protected", 0xA5, {0xFF, 0xFF, 0xFF, 0xFF}, 0, {}, 64},
          {"group 0", 0xA5, {0xFE, 0xFF, 0xFF, 0xFF}, 0, range(0, 3), 64}}},
        {"VexaH101RBT6", "Pellam, series 31", runnersOf<VexaMCU_Pellam>(),
         {{"group 16 of the third byte", 0xA5, {0xFF, 0xFF, 0xFE, 0xFF}, 0, range(64, 67), 128},
          {"read-protected", 0x00, {0xFF, 0xFF, 0xFF, 0xFF}, 1, {}, 128}}},
        {"VexaL552CET6", "Ochre, series 20", runnersOf<VexaMCU_Ochre>(), {}, 32, 20, "VexaLapwing.xml"},
        {"VexaL562CET6", "Varrow, series 43", runnersOf<VexaMCU_Varrow>(), {}, 32, 43, "VexaDipper.xml"},
    };
    return parts;
}

class PlainFamilyChip : public ::testing::TestWithParam<PlainPart> {};

} // namespace

TEST_P(PlainFamilyChip, MadeOfTheBaseAndAnOtpModel)
{
    GetParam().run.make(GetParam().part);
}

TEST_P(PlainFamilyChip, ImageToFieldsAreasAndPageFlags)
{
    const PlainPart& p = GetParam();
    if (p.series != 0) {
        p.run.modeImages(p.part); // the layout follows DBANK; OB_WP[31] locks the OTP area
        return;
    }
    ASSERT_FALSE(p.images.empty());
    std::vector<plain::Case> cases;
    for (const Image& i : p.images)
        cases.push_back({i.what, p.part, i.spc, i.wrp, i.readProtected, i.locked, i.pages});
    p.run.images(cases);
}

TEST_P(PlainFamilyChip, OptionBytesWrittenAndEfuseOtpRouted)
{
    GetParam().run.writes(GetParam().part, plain::kOptionBase, GetParam().optionLength);
}

INSTANTIATE_TEST_SUITE_P(ByPartNumber, PlainFamilyChip, ::testing::ValuesIn(plainParts()),
                         [](const ::testing::TestParamInfo<PlainPart>& info) {
                             return std::string(info.param.part);
                         });

// Ochre and Varrow find their OTP lock field by its upper-cased name, whole.
TEST(DbankFamilyChip, TheOtpLockFieldIsFoundByItsWholeName)
{
    int rows = 0;
    for (const PlainPart& p : plainParts()) {
        if (p.series == 0)
            continue;
        SCOPED_TRACE(p.part);
        p.run.otpLockNames(p.series, QString::fromLatin1(p.description));
        ++rows;
    }
    EXPECT_EQ(rows, 2);
}
