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

int VexaMCU_Jaspen::EvalReadProtectionAA(VexaMCU& mcu)
{
    const int prot =
        mcu.registerInfo && !mcu.registerInfo->bitFields().isEmpty() && mcu.securityField.value != kUnprotectedCode
            ? 1
            : 0;
    mcu.readProtected = prot;
    return prot;
}

int VexaMCU_Jaspen::Qz_BL_EvalReadProtection() { return EvalReadProtectionAA(*this); }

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

int VexaMCU_Jaspen::WriteAllBlocks(VexaMCU& mcu, OPBMap* image, uint32_t unprotectedCode)
{
    if (!image || !mcu.blProtocol || !mcu.registerInfo)
        return 0;
    const int bitOffset = mcu.securityField.bitOffset.toInt();
    const int bitWidth = mcu.securityField.bitWidth.toInt();
    const RegisterItem reg = mcu.registerInfo->getRegister(mcu.securityField.registerName);
    if (reg.name.isEmpty())
        return 0;
    const uint32_t regOffset = RegNumber::hexU32(reg.addressOffset);
    for (auto it = image->constBegin(); it != image->constEnd(); ++it) {
        const OPBytesRawBlock& block = it.value();
        if (block.length > uint32_t(kOptionBlockBytes))
            return 0;
        if (mcu.blProtocol->BL_WriteBlock(it.key(), int(block.length), block.data) != 0)
            return 0;
        if (it.key() == mcu.optionByteBase) {
            mcu.securityField.value =
                regOffset < uint32_t(kOptionBlockBytes) - 3u
                    ? extractBits(block.data, kOptionBlockBytes, int(regOffset), bitOffset, bitWidth)
                    : 0;
            mcu.readProtected = mcu.securityField.value != unprotectedCode ? 1 : 0;
        }
    }
    return 1;
}

int VexaMCU_Jaspen::Qz_BL_SetOptionBytes(OPBMap* image, int)
{
    return WriteAllBlocks(*this, image, kUnprotectedCode);
}
