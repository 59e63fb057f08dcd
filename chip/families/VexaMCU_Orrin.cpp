/*
 * Sets the chip's addresses and register model, limits option-byte writes to a single block, and
 * marks pages from the WP and DCRP areas.
 */
#include "chip/families/VexaMCU_Orrin.h"

#include "regmodel/families/RegisterInfoChildren.h"
#include "regmodel/families/RegisterInfo_Orrin.h"

VexaMCU_Orrin::VexaMCU_Orrin()
{
    flashSizeRegister = 0x1FFF0BE0u;
    sramSizeRegister = 0x1FFF0BE2u;
    optionByteBase = 0x40022020u;
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfo_Orrin(new RegisterInfoChild_Orrin(params), nullptr));
}

VexaMCU_Orrin::~VexaMCU_Orrin() = default;

int VexaMCU_Orrin::Qz_BL_SetOptionBytes(OPBMap* image, int)
{
    // Without the option-byte block there is nothing this chip writes: a
    // request that wrote nothing is not reported as done.
    return image ? WriteOptionBlockOf(*image, optionByteBase, 0xA5) : 0;
}

void VexaMCU_Orrin::Qz_BL_UpdatePageProtection()
{
    if (!pageMap)
        return;
    // With no model of this type neither area applies, and the pages depend on readProtected
    // alone.
    const auto* m = dynamic_cast<const RegisterInfo_Orrin*>(registerInfo.get());
    for (FlashPage& page : pageMap->pages) {
        const bool dcrp = m && !m->isOutsideDcrpAreas(page.start, page.end, 0);
        const bool wp = m && !m->isOutsideWpAreas(page.start, page.end);
        // A DCRP area takes away both rights, a WP area only writing: with readProtected 0, a page
        // in WP alone ends as writable 0, readable 1.
        page.writable = !wp && !dcrp ? 1 : 0;
        page.readable = !readProtected && !dcrp ? 1 : 0;
    }
}
