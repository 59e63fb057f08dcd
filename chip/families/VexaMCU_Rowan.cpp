/*
 * Uses the inherited chip operations with an OTP register model, and hands each option-byte write
 * to the range-aware writer.
 */
#include "chip/families/VexaMCU_Rowan.h"

#include "regmodel/RegisterInfoOTP.h"

VexaMCU_Rowan::VexaMCU_Rowan()
{
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfoOTP(new RegisterInfo(params)));
}

VexaMCU_Rowan::~VexaMCU_Rowan() = default;

int VexaMCU_Rowan::Qz_BL_SetOptionBytes(OPBMap* image, int mode) { return SetOptionBytesOfRange(image, mode); }
