/*
 * Sets up an OTP register model for the inherited operations; an option-byte write covers what its
 * mode selects.
 */
#include "chip/families/VexaMCU_Sorrel.h"

#include "regmodel/RegisterInfoOTP.h"

VexaMCU_Sorrel::VexaMCU_Sorrel()
{
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfoOTP(new RegisterInfo(params)));
}

VexaMCU_Sorrel::~VexaMCU_Sorrel() = default;

int VexaMCU_Sorrel::Qz_BL_SetOptionBytes(OPBMap* image, int mode) { return SetOptionBytesOfRange(image, mode); }
