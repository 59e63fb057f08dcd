/*
 * Reads and writes the option bytes of one chip family and derives page access from the decoded
 * areas. Qz_BL_GetOptionBytes fills the register model and picks out the security field.
 * Qz_BL_UpdatePageProtection then combines the model's areas with readProtected, so it gives
 * current flags when run after the read and the protection check.
 */
#include "chip/families/VexaMCU_Calder.h"

#include "chip/VexaMCUInternal.h"
#include "protocol/ProtocolGlobals.h"
#include "regmodel/families/RegisterInfoChildren.h"
#include "regmodel/families/RegisterInfo_Calder.h"

using namespace vexamcu_detail;

VexaMCU_Calder::VexaMCU_Calder()
{
    sramBase = 0x24000000u;
    flashSizeRegister = 0x1FFFB3E0u;
    sramSizeRegister = 0x1FFFB3E2u;
    optionByteBase = 0x40022020u;
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfo_Calder(new RegisterInfoChild_Calder(params), nullptr));
}

VexaMCU_Calder::~VexaMCU_Calder() = default;

int VexaMCU_Calder::Qz_BL_EvalReadProtection() { return EvalSecurityCode(kUnprotectedCode); }

int VexaMCU_Calder::Qz_BL_ReadoutUnprotect()
{
    // UART, I2C, CAN and SPI have a command for this, while DFU and HID IAP rewrite the security
    // code in the option bytes.
    switch (linkType) {
    case LinkType::UART: case LinkType::I2C: case LinkType::CAN: case LinkType::SPI:
        return blProtocol && blProtocol->BL_ReadoutUnprotect() == 0 ? 1 : 0;
    case LinkType::DFU: case LinkType::HIDIap:
        return EditSecurityField(kUnprotectedCode);
    default:
        return 0;
    }
}

int VexaMCU_Calder::Qz_BL_GetOptionBytes(int)
{
    if (!ReadOptionImage())
        return 0;
    const QMap<QString, BitFieldItem> fields = registerInfo->bitFields();
    // The last match in key order wins, and securityField is left as it was when nothing matches.
    for (const BitFieldItem& f : fields)
        if (f.name == QLatin1String("SPC[7:0]") && f.brief.toUpper().contains(QLatin1String("SECURITY")))
            securityField = f;
    optionBytesValid = 1;
    return 1;
}

int VexaMCU_Calder::Qz_BL_SetOptionBytes(OPBMap* image, int)
{
    // An image without the option-byte block wrote nothing: not a success.
    return image ? WriteOptionBlockOf(*image, optionByteBase, kUnprotectedCode) : 0;
}

void VexaMCU_Calder::Qz_BL_UpdatePageProtection()
{
    if (!pageMap)
        return;
    const auto* m = dynamic_cast<const RegisterInfo_Calder*>(registerInfo.get());
    for (FlashPage& page : pageMap->pages) {
        // Without a Calder model the three flags are false, so pages count as writable and
        // readProtected alone decides whether they are readable.
        const bool dcrp = m && !m->isOutsideDcrpAreas(page.start, page.end, 0);
        const bool wp = m && !m->isOutsideWpAreas(page.start, page.end);
        const bool secure = m && !m->isOutsideSecureAreas(page.start, page.end);
        // A page that lies just in a WP area gets writable 0 and, on a chip that is not
        // read-protected, readable 1.
        page.writable = !wp && !dcrp && !secure ? 1 : 0;
        page.readable = !readProtected && !dcrp && !secure ? 1 : 0;
    }
}
