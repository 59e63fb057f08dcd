/*
 * Gives the inherited chip operations an empty option-byte image, a page map and a register model
 * of this chip's own.
 */
#include "chip/families/VexaMCU_Hollin.h"

#include "regmodel/RegisterInfoArchSize.h"
#include "regmodel/families/RegisterInfo_Hollin.h"

VexaMCU_Hollin::VexaMCU_Hollin()
{
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfo_Hollin(new RegisterInfoArchSize(params, nullptr), nullptr));
}

VexaMCU_Hollin::~VexaMCU_Hollin() = default;
