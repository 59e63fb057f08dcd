// The Wendel chip family, series 29 (VexaX010F6P6, 512-byte pages): the base chip's
// operations around an OTP model of the series' description.
#include "PlainChipTable.h"
#include "chip/families/VexaMCU_Wendel.h"

TEST(WendelChip, MadeOfTheBaseAndAnOtpModel)
{
    plain::expectPlainMake<VexaMCU_Wendel>("VexaX010F6P6");
}

TEST(WendelChip, ImageToFieldsAreasAndPageFlags)
{
    plain::runImages<VexaMCU_Wendel>({
        {"nothing protected", "VexaX010F6P6", 0xA5, {0xFF}, 0, {}, 64},
        {"group 1: eight pages", "VexaX010F6P6", 0xA5, {0xFD}, 0, plain::range(8, 15), 64},
        {"read-protected", "VexaX010F6P6", 0x00, {0xFF}, 1, {}, 64},
    });
}

TEST(WendelChip, OptionBytesWrittenAndEfuseOtpRouted)
{
    plain::runWrites<VexaMCU_Wendel>("VexaX010F6P6");
}
