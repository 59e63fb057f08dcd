// The Lorcan chip family, series 26 (VexaS030C6T6): the base chip's
// operations around an OTP model of the series' description.
#include "PlainChipTable.h"
#include "chip/families/VexaMCU_Lorcan.h"

TEST(LorcanChip, MadeOfTheBaseAndAnOtpModel)
{
    plain::expectPlainMake<VexaMCU_Lorcan>("VexaS030C6T6");
}

TEST(LorcanChip, ImageToFieldsAreasAndPageFlags)
{
    plain::runImages<VexaMCU_Lorcan>({
        {"nothing protected", "VexaS030C6T6", 0xA5, {0xFF}, 0, {}, 32},
        {"group 2", "VexaS030C6T6", 0xA5, {0xFB}, 0, plain::range(8, 11), 32},
        {"read-protected", "VexaS030C6T6", 0xAA, {0xFF}, 1, {}, 32},
    });
}

TEST(LorcanChip, OptionBytesWrittenAndEfuseOtpRouted)
{
    plain::runWrites<VexaMCU_Lorcan>("VexaS030C6T6");
}
