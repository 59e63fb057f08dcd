#include "chip/families/VexaMCU_Tamsin.h"

#include "regmodel/RegisterInfoOTP.h"

VexaMCU_Tamsin::VexaMCU_Tamsin()
{
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfoOTP(new RegisterInfo(params)));
}

VexaMCU_Tamsin::~VexaMCU_Tamsin() = default;

int VexaMCU_Tamsin::Qz_BL_SetOptionBytes(OPBMap* image, int mode)
{
    const QString typed = RegTypeOfApplyRange(mode);
    if (!typed.isEmpty())
        return image ? WriteBlocksOfType(*image, typed) : 0;
    return VexaMCU::Qz_BL_SetOptionBytes(image, mode);
}
