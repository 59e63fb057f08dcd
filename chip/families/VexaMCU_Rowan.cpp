#include "chip/families/VexaMCU_Rowan.h"

#include "regmodel/RegisterInfoOTP.h"

VexaMCU_Rowan::VexaMCU_Rowan()
{
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfoOTP(new RegisterInfo(params)));
}

VexaMCU_Rowan::~VexaMCU_Rowan() = default;

int VexaMCU_Rowan::Qz_BL_SetOptionBytes(OPBMap* image, int mode)
{
    const QString typed = RegTypeOfApplyRange(mode);
    if (!typed.isEmpty())
        return image ? WriteBlocksOfType(*image, typed) : 0;
    return VexaMCU::Qz_BL_SetOptionBytes(image, mode);
}
