// The Tamsin chip family, series 37 and 44 (VexaAvocet parts read VexaAvocet.xml, the others VexaBrambling.xml): the base chip's
// operations around an OTP model of the series' description.
#include "PlainChipTable.h"
#include "chip/families/VexaMCU_Tamsin.h"

TEST(TamsinChip, MadeOfTheBaseAndAnOtpModel)
{
    plain::expectPlainMake<VexaMCU_Tamsin>("VexaAvocet130K6T6");
    plain::expectPlainMake<VexaMCU_Tamsin>("VexaM0240RBT6");
}

TEST(TamsinChip, ImageToFieldsAreasAndPageFlags)
{
    plain::runImages<VexaMCU_Tamsin>({
        {"series 37 Avocet part, nothing protected", "VexaAvocet130K6T6", 0xA5, {0xFF, 0xFF}, 0, {}, 32},
        {"series 37 Avocet part, group 7", "VexaAvocet130K6T6", 0xA5, {0x7F, 0xFF}, 0, plain::range(28, 31), 32},
        {"series 44 part, group 31 of the fourth byte", "VexaM0240RBT6", 0xA5, {0xFF, 0xFF, 0xFF, 0x7F}, 0, plain::range(124, 127), 128},
        {"series 44 part, read-protected", "VexaM0240RBT6", 0xAA, {0xFF, 0xFF, 0xFF, 0xFF}, 1, {}, 128},
    });
}

TEST(TamsinChip, OptionBytesWrittenAndEfuseOtpRouted)
{
    plain::runWrites<VexaMCU_Tamsin>("VexaM0240RBT6");
}
