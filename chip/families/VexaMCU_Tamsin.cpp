/*
 * Supplies the inherited operations with a register model that knows OTP blocks, and writes option
 * bytes by the requested range.
 */
#include "chip/families/VexaMCU_Tamsin.h"

#include "regmodel/RegisterInfoOTP.h"

VexaMCU_Tamsin::VexaMCU_Tamsin()
{
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfoOTP(new RegisterInfo(params)));
}

VexaMCU_Tamsin::~VexaMCU_Tamsin() = default;

int VexaMCU_Tamsin::Qz_BL_SetOptionBytes(OPBMap* image, int mode) { return SetOptionBytesOfRange(image, mode); }
