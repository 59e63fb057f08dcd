/*
 * Sets the chip's addresses and register model, and marks pages from the WP areas and the
 * chip-wide read protection.
 */
#include "chip/families/VexaMCU_Yarrow.h"

#include "regmodel/families/RegisterInfoChildren.h"
#include "regmodel/families/RegisterInfo_Yarrow.h"

VexaMCU_Yarrow::VexaMCU_Yarrow()
{
    flashSizeRegister = 0x1FFF0BE0u;
    sramSizeRegister = 0x1FFF0BE2u;
    optionByteBase = 0x40022020u;
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfo_Yarrow(new RegisterInfoChild_Yarrow(params), nullptr));
}

VexaMCU_Yarrow::~VexaMCU_Yarrow() = default;

void VexaMCU_Yarrow::Qz_BL_UpdatePageProtection()
{
    if (!pageMap)
        return;
    const auto* m = dynamic_cast<const RegisterInfo_Yarrow*>(registerInfo.get());
    for (FlashPage& page : pageMap->pages) {
        // WP areas affect writing only, so a guarded page stays readable while readProtected is 0.
        // With no model of this type, all pages are writable.
        const bool wp = m && !m->isOutsideWpAreas(page.start, page.end);
        page.writable = !wp ? 1 : 0;
        page.readable = !readProtected ? 1 : 0;
    }
}
