/*
 * Plugs this chip's register model into the inherited operations and starts them off with an empty
 * option-byte image.
 */
#include "chip/families/VexaMCU_Ivrel.h"

#include "regmodel/RegisterInfoArchSize.h"
#include "regmodel/families/RegisterInfo_Ivrel.h"

VexaMCU_Ivrel::VexaMCU_Ivrel()
{
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfo_Ivrel(new RegisterInfoArchSize(params, nullptr), nullptr));
}

VexaMCU_Ivrel::~VexaMCU_Ivrel() = default;
