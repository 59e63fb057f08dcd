// The Pellam chip family, series 12 and 31 (VexaH100C8T6, VexaH101RBT6): the base chip's
// operations around an OTP model of the series' description.
#include "PlainChipTable.h"
#include "chip/families/VexaMCU_Pellam.h"

TEST(PellamChip, MadeOfTheBaseAndAnOtpModel)
{
    plain::expectPlainMake<VexaMCU_Pellam>("VexaH100C8T6");
    plain::expectPlainMake<VexaMCU_Pellam>("VexaH101RBT6");
}

TEST(PellamChip, ImageToFieldsAreasAndPageFlags)
{
    plain::runImages<VexaMCU_Pellam>({
        {"series 12, nothing protected", "VexaH100C8T6", 0xA5, {0xFF, 0xFF, 0xFF, 0xFF}, 0, {}, 64},
        {"series 12, group 0", "VexaH100C8T6", 0xA5, {0xFE, 0xFF, 0xFF, 0xFF}, 0, plain::range(0, 3), 64},
        {"series 31, group 16 of the third byte", "VexaH101RBT6", 0xA5, {0xFF, 0xFF, 0xFE, 0xFF}, 0, plain::range(64, 67), 128},
        {"series 31, read-protected", "VexaH101RBT6", 0x00, {0xFF, 0xFF, 0xFF, 0xFF}, 1, {}, 128},
    });
}

TEST(PellamChip, OptionBytesWrittenAndEfuseOtpRouted)
{
    plain::runWrites<VexaMCU_Pellam>("VexaH101RBT6");
}
