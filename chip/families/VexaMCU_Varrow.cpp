/*
 * Builds the same kind of register model as Ochre and borrows its static read, so both chips take
 * the OTP lock flag from the option bytes in one way.
 */
#include "chip/families/VexaMCU_Varrow.h"

#include "chip/families/VexaMCU_Ochre.h"
#include "regmodel/RegisterInfoArchFBMode.h"
#include "regmodel/RegisterInfoOTP.h"

VexaMCU_Varrow::VexaMCU_Varrow()
{
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfoOTP(new RegisterInfoArchFBMode(params), params));
}

VexaMCU_Varrow::~VexaMCU_Varrow() = default;

int VexaMCU_Varrow::Qz_BL_GetOptionBytes(int mode) { return VexaMCU_Ochre::GetOptionBytesWithOtpLock(*this, mode); }

int VexaMCU_Varrow::Qz_BL_SetOptionBytes(OPBMap* image, int mode) { return SetOptionBytesOfRange(image, mode); }
