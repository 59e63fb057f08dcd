/*
 * Keeps the inherited operations, gives them a register model with OTP support, and lets the mode
 * choose what an option-byte write covers.
 */
#include "chip/families/VexaMCU_Pellam.h"

#include "regmodel/RegisterInfoOTP.h"

VexaMCU_Pellam::VexaMCU_Pellam()
{
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfoOTP(new RegisterInfo(params)));
}

VexaMCU_Pellam::~VexaMCU_Pellam() = default;

int VexaMCU_Pellam::Qz_BL_SetOptionBytes(OPBMap* image, int mode) { return SetOptionBytesOfRange(image, mode); }
