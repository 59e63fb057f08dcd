// The Kestin chip family, series 23 (VexaP101C8T6): the base chip's
// operations around an OTP model of the series' description.
#include "PlainChipTable.h"
#include "chip/families/VexaMCU_Kestin.h"

TEST(KestinChip, MadeOfTheBaseAndAnOtpModel)
{
    plain::expectPlainMake<VexaMCU_Kestin>("VexaP101C8T6");
}

TEST(KestinChip, ImageToFieldsAreasAndPageFlags)
{
    plain::runImages<VexaMCU_Kestin>({
        {"nothing protected", "VexaP101C8T6", 0xA5, {0xFF, 0xFF}, 0, {}, 64},
        {"groups 0 and 15", "VexaP101C8T6", 0xA5, {0xFE, 0x7F}, 0, {0, 1, 2, 3, 60, 61, 62, 63}, 64},
        {"read-protected", "VexaP101C8T6", 0xBB, {0xFF, 0xFF}, 1, {}, 64},
    });
}

TEST(KestinChip, OptionBytesWrittenAndEfuseOtpRouted)
{
    plain::runWrites<VexaMCU_Kestin>("VexaP101C8T6");
}
