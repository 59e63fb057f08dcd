/*
 * Pairs the inherited operations with an OTP register model and passes option-byte writes to the
 * range-aware writer.
 */
#include "chip/families/VexaMCU_Wendel.h"

#include "regmodel/RegisterInfoOTP.h"

VexaMCU_Wendel::VexaMCU_Wendel()
{
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfoOTP(new RegisterInfo(params)));
}

VexaMCU_Wendel::~VexaMCU_Wendel() = default;

int VexaMCU_Wendel::Qz_BL_SetOptionBytes(OPBMap* image, int mode) { return SetOptionBytesOfRange(image, mode); }
