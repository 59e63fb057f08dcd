// The Rowan chip family, series 13 (VexaI401KBU6, 8 KB groups of 1 KB pages): the base chip's
// operations around an OTP model of the series' description.
#include "PlainChipTable.h"
#include "chip/families/VexaMCU_Rowan.h"

TEST(RowanChip, MadeOfTheBaseAndAnOtpModel)
{
    plain::expectPlainMake<VexaMCU_Rowan>("VexaI401KBU6");
}

TEST(RowanChip, ImageToFieldsAreasAndPageFlags)
{
    plain::runImages<VexaMCU_Rowan>({
        {"nothing protected", "VexaI401KBU6", 0xA5, {0xFF, 0xFF}, 0, {}, 128},
        {"group 1", "VexaI401KBU6", 0xA5, {0xFD, 0xFF}, 0, plain::range(8, 15), 128},
        {"read-protected", "VexaI401KBU6", 0xAA, {0xFF, 0xFF}, 1, {}, 128},
    });
}

TEST(RowanChip, OptionBytesWrittenAndEfuseOtpRouted)
{
    plain::runWrites<VexaMCU_Rowan>("VexaI401KBU6");
}
