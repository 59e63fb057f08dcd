/*
 * Combines the inherited operations with an OTP register model; option-byte writes pass image and
 * mode on to the range-aware writer.
 */
#include "chip/families/VexaMCU_Lorcan.h"

#include "regmodel/RegisterInfoOTP.h"

VexaMCU_Lorcan::VexaMCU_Lorcan()
{
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfoOTP(new RegisterInfo(params)));
}

VexaMCU_Lorcan::~VexaMCU_Lorcan() = default;

int VexaMCU_Lorcan::Qz_BL_SetOptionBytes(OPBMap* image, int mode) { return SetOptionBytesOfRange(image, mode); }
