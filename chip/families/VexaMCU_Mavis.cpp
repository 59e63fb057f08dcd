/*
 * Sets the chip's addresses and register model, then derives each page's access flags from the
 * protected areas that model reports and from the chip-wide read protection.
 */
#include "chip/families/VexaMCU_Mavis.h"

#include "regmodel/families/RegisterInfoChildren.h"
#include "regmodel/families/RegisterInfo_Mavis.h"

VexaMCU_Mavis::VexaMCU_Mavis()
{
    flashSizeRegister = 0x1FFF0BE0u;
    sramSizeRegister = 0x1FFF0BE2u;
    optionByteBase = 0x40022020u;
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfo_Mavis(new RegisterInfoChild_Mavis(params), nullptr));
}

VexaMCU_Mavis::~VexaMCU_Mavis() = default;

void VexaMCU_Mavis::Qz_BL_UpdatePageProtection()
{
    if (!pageMap)
        return;
    // Without a model of this type the three area flags stay false, so only readProtected still
    // limits a page.
    const auto* m = dynamic_cast<const RegisterInfo_Mavis*>(registerInfo.get());
    for (FlashPage& page : pageMap->pages) {
        const bool dcrp = m && !m->isOutsideDcrpAreas(page.start, page.end, 0);
        const bool wp = m && !m->isOutsideWpAreas(page.start, page.end);
        const bool secure = m && !m->isOutsideSecureArea(page.start, page.end);
        // A page in a WP area alone gets writable 0 but stays readable 1 while readProtected is 0.
        page.writable = !dcrp && !wp && !secure ? 1 : 0;
        page.readable = !readProtected && !dcrp && !secure ? 1 : 0;
    }
}
