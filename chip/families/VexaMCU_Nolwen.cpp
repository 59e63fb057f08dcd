/*
 * Sets the chip's addresses and register model, and works out page access from four kinds of
 * protected area plus the chip-wide read protection.
 */
#include "chip/families/VexaMCU_Nolwen.h"

#include "regmodel/families/RegisterInfoChildren.h"
#include "regmodel/families/RegisterInfo_Nolwen.h"

VexaMCU_Nolwen::VexaMCU_Nolwen()
{
    flashSizeRegister = 0x1FFF0BE0u;
    sramSizeRegister = 0x1FFF0BE2u;
    optionByteBase = 0x40022020u;
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfo_Nolwen(new RegisterInfoChild_Nolwen(params), nullptr));
}

VexaMCU_Nolwen::~VexaMCU_Nolwen() = default;

void VexaMCU_Nolwen::Qz_BL_UpdatePageProtection()
{
    if (!pageMap)
        return;
    // A model of another type gives null; the area flags are then all false and pages count as
    // writable.
    const auto* m = dynamic_cast<const RegisterInfo_Nolwen*>(registerInfo.get());
    for (FlashPage& page : pageMap->pages) {
        const bool dcrp = m && !m->isOutsideDcrpAreas(page.start, page.end, 0);
        const bool wp = m && !m->isOutsideWpAreas(page.start, page.end);
        const bool secure = m && !m->isOutsideSecureArea(page.start, page.end);
        const bool dataFlashWp = m && !m->isOutsideDataFlashWpAreas(page.start, page.end);
        // The data-flash blocks count here but not in the next line: a page touched by them alone
        // is writable 0 and, with readProtected 0, readable 1.
        page.writable = !dcrp && !wp && !secure && !dataFlashWp ? 1 : 0;
        page.readable = !readProtected && !dcrp && !secure ? 1 : 0;
    }
}
