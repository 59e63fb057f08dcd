/*
 * Ties the chip's read protection to one security code: the same constant goes to the check, to
 * the removal over USB and to the option-byte write, so the three agree on what unprotected means.
 */
#include "chip/families/VexaMCU_Jaspen.h"

#include "protocol/ProtocolGlobals.h"
#include "regmodel/families/RegisterInfo_Jaspen.h"

VexaMCU_Jaspen::VexaMCU_Jaspen()
{
    optionByteBase = 0x40022018u;
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfo_Jaspen(new RegisterInfo(params), nullptr));
}

VexaMCU_Jaspen::~VexaMCU_Jaspen() = default;

int VexaMCU_Jaspen::Qz_BL_EvalReadProtection() { return EvalSecurityCode(kUnprotectedCode); }

int VexaMCU_Jaspen::Qz_BL_ReadoutUnprotect()
{
    switch (linkType) {
    case LinkType::UART: case LinkType::I2C: case LinkType::CAN:
        return blProtocol && blProtocol->BL_ReadoutUnprotect() == 0 ? 1 : 0;
    case LinkType::DFU: case LinkType::HIDIap:
        // A fresh image with the code set; an image without the option-byte
        // block is refused rather than written back unchanged.
        return EditSecurityField(kUnprotectedCode);
    default:
        return 0;
    }
}

int VexaMCU_Jaspen::Qz_BL_SetOptionBytes(OPBMap* image, int)
{
    // The mode is not looked at, so a request for one range makes the same call as any other. A
    // null image gives 0.
    return image ? WriteOptionImage(*image, kUnprotectedCode, false) : 0;
}
