#include "chip/families/VexaMCU_Garnet.h"

#include "regmodel/families/RegisterInfoChildren.h"
#include "regmodel/families/RegisterInfo_Garnet.h"

VexaMCU_Garnet::VexaMCU_Garnet()
{
    flashSizeRegister = 0x1FFF605Au;
    sramSizeRegister = 0x1FFF6058u;
    optionByteBase = 0x1FFFF800u;
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfo_Garnet(new RegisterInfoChild_Garnet(params), nullptr));
}

VexaMCU_Garnet::~VexaMCU_Garnet() = default;

RegisterInfo_Garnet* VexaMCU_Garnet::garnetModel() const
{
    return dynamic_cast<RegisterInfo_Garnet*>(registerInfo.get());
}

int VexaMCU_Garnet::Qz_BL_CheckReadProtection()
{
    // A read-protected chip refuses the option-byte read itself: that is no
    // answer, so the trial reads decide (over DFU an unreadable image counts
    // as protected), and a protected chip is offered its removal.
    if (!Qz_BL_GetOptionBytes(0))
        return VexaMCU::Qz_BL_CheckReadProtection();
    return Qz_BL_EvalReadProtection() != 0 ? 1 : 0;
}

void VexaMCU_Garnet::Qz_BL_UpdatePageProtection()
{
    if (!pageMap)
        return;
    const RegisterInfo_Garnet* model = garnetModel();
    const int readable = readProtected ? 0 : 1;
    for (FlashPage& page : pageMap->pages) {
        // Only the areas whose bit is cleared guard the page: the ranges are
        // fixed in the description, the bits say which of them are on.
        QString active;
        if (model) {
            for (const QString& key : model->protectAreaKeysInRange(page.start, page.end)) {
                ProtectArea area;
                if (model->getProtectArea(key, area) && area.value == 0)
                    active += key.toUpper() + QLatin1Char(RegisterInfo_Garnet::kKeySeparator);
            }
        }
        if (active.contains(QLatin1String("_WP"))) {
            page.writable = 0;
            page.readable = readable;
        } else if (active.contains(QLatin1String("_RP"))) {
            page.writable = 1;
            page.readable = 0;
        } else {
            page.writable = 1;
            page.readable = readable;
        }
    }
}
