/*
 * Runs the inherited operations over a register model with OTP support and sends each option-byte
 * write down the range-aware path.
 */
#include "chip/families/VexaMCU_Kestin.h"

#include "regmodel/RegisterInfoOTP.h"

VexaMCU_Kestin::VexaMCU_Kestin()
{
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfoOTP(new RegisterInfo(params)));
}

VexaMCU_Kestin::~VexaMCU_Kestin() = default;

int VexaMCU_Kestin::Qz_BL_SetOptionBytes(OPBMap* image, int mode) { return SetOptionBytesOfRange(image, mode); }
