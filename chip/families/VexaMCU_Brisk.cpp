/*
 * Changes protection by boot loader command over UART and by editing the security code or WRP
 * areas over DFU. The constructor runs after Alvar's and puts its own option-byte map, page map
 * and register model in place.
 */
#include "chip/families/VexaMCU_Brisk.h"

#include "protocol/ProtocolGlobals.h"
#include "regmodel/families/RegisterInfo_Brisk.h"

VexaMCU_Brisk::VexaMCU_Brisk()
{
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfo_Brisk(params));
}

VexaMCU_Brisk::~VexaMCU_Brisk() = default;

int VexaMCU_Brisk::Qz_BL_ReadoutUnprotect()
{
    switch (linkType) {
    case LinkType::UART:
        return blProtocol && blProtocol->BL_ReadoutUnprotect() == 0 ? 1 : 0;
    case LinkType::DFU:
    // HID IAP can remove read protection through this edit, but setting it in Qz_BL_ReadoutProtect
    // returns 0 on that link.
    case LinkType::HIDIap:
        return EditSecurityCode(kUnprotectedCode, true);
    default:
        return 0;
    }
}

int VexaMCU_Brisk::Qz_BL_ReadoutProtect()
{
    switch (linkType) {
    case LinkType::UART:
        return blProtocol && blProtocol->BL_ReadoutProtect() == 0 ? 1 : 0;
    case LinkType::DFU:
        return EditSecurityCode(kProtectCode, false);
    default:
        return 0;
    }
}

int VexaMCU_Brisk::Qz_BL_WriteUnprotect()
{
    switch (linkType) {
    case LinkType::UART:
        return blProtocol && blProtocol->BL_WriteUnprotect() == 0 ? 1 : 0;
    case LinkType::DFU:
        return EditWrpAreasEmpty();
    default:
        return 0;
    }
}
