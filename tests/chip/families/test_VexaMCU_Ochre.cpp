// The Ochre chip family, series 20 (VexaL552CET6): option bytes laid out by
// the chip's DBANK bit, and the OTP write-protect flag read with them.
#include "PlainChipTable.h"
#include "chip/families/VexaMCU_Ochre.h"

TEST(OchreChip, MadeOfTheBaseAndAnOtpModel)
{
    plain::expectPlainMake<VexaMCU_Ochre>("VexaL552CET6");
}

TEST(OchreChip, ImageToLayoutPageFlagsAndOtpLock)
{
    plain::runModeImages<VexaMCU_Ochre>("VexaL552CET6");
}

TEST(OchreChip, OptionBytesWrittenAndEfuseOtpRouted)
{
    plain::runWrites<VexaMCU_Ochre>("VexaL552CET6", plain::kOptionBase, 32);
}

TEST(OchreChip, TheOtpLockFieldIsFoundByItsWholeName)
{
    plain::runOtpLockNames<VexaMCU_Ochre>(20, QStringLiteral("VexaLapwing.xml"));
}
