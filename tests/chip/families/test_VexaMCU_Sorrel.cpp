// The Sorrel chip family, series 16 (VexaI431RCT6, 8 KB groups of 2 KB pages): the base chip's
// operations around an OTP model of the series' description.
#include "PlainChipTable.h"
#include "chip/families/VexaMCU_Sorrel.h"

TEST(SorrelChip, MadeOfTheBaseAndAnOtpModel)
{
    plain::expectPlainMake<VexaMCU_Sorrel>("VexaI431RCT6");
}

TEST(SorrelChip, ImageToFieldsAreasAndPageFlags)
{
    plain::runImages<VexaMCU_Sorrel>({
        {"nothing protected", "VexaI431RCT6", 0xA5, {0xFF, 0xFF, 0xFF, 0xFF}, 0, {}, 128},
        {"group 31", "VexaI431RCT6", 0xA5, {0xFF, 0xFF, 0xFF, 0x7F}, 0, plain::range(124, 127), 128},
        {"read-protected", "VexaI431RCT6", 0x00, {0xFF, 0xFF, 0xFF, 0xFF}, 1, {}, 128},
    });
}

TEST(SorrelChip, OptionBytesWrittenAndEfuseOtpRouted)
{
    plain::runWrites<VexaMCU_Sorrel>("VexaI431RCT6");
}
