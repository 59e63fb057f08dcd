// The Varrow chip family, series 43 (VexaL562CET6): option bytes laid out by
// the chip's DBANK bit, and the OTP write-protect flag read with them.
#include "PlainChipTable.h"
#include "chip/families/VexaMCU_Varrow.h"

TEST(VarrowChip, MadeOfTheBaseAndAnOtpModel)
{
    plain::expectPlainMake<VexaMCU_Varrow>("VexaL562CET6");
}

TEST(VarrowChip, ImageToLayoutPageFlagsAndOtpLock)
{
    plain::runModeImages<VexaMCU_Varrow>("VexaL562CET6");
}

TEST(VarrowChip, OptionBytesWrittenAndEfuseOtpRouted)
{
    plain::runWrites<VexaMCU_Varrow>("VexaL562CET6", plain::kOptionBase, 32);
}

TEST(VarrowChip, TheOtpLockFieldIsFoundByItsWholeName)
{
    plain::runOtpLockNames<VexaMCU_Varrow>(43, QStringLiteral("VexaDipper.xml"));
}
