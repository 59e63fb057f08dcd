#include "chip/families/VexaMCU_Orrin.h"

#include "chip/VexaMCUInternal.h"
#include "regmodel/families/RegisterInfoChildren.h"
#include "regmodel/families/RegisterInfo_Orrin.h"

using namespace vexamcu_detail;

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

int VexaMCU_Orrin::WriteOptionBlock(VexaMCU& mcu, const OPBMap& image, uint32_t unprotectedCode, int missingResult)
{
    if (!mcu.blProtocol || !mcu.registerInfo)
        return 0;
    const int bitOffset = mcu.securityField.bitOffset.toInt();
    const int bitWidth = mcu.securityField.bitWidth.toInt();
    const RegisterItem reg = mcu.registerInfo->getRegister(mcu.securityField.registerName);
    if (reg.name.isEmpty())
        return 0;
    const uint32_t regOffset = RegNumber::hexU32(reg.addressOffset);
    const auto it = image.constFind(mcu.optionByteBase);
    if (it == image.constEnd()) {
        logError(QStringLiteral("Option bytes: the image has no block at 0x%1").arg(hexAddress(mcu.optionByteBase)));
        return missingResult;
    }
    const OPBytesRawBlock& block = it.value();
    if (block.length > uint32_t(kOptionBlockBytes))
        return 0;
    if (mcu.blProtocol->BL_WriteBlock(it.key(), int(block.length), block.data) != 0)
        return 0;
    mcu.securityField.value = regOffset < uint32_t(kOptionBlockBytes) - 3u
                                  ? extractBits(block.data, kOptionBlockBytes, int(regOffset), bitOffset, bitWidth)
                                  : 0;
    mcu.readProtected = mcu.securityField.value != unprotectedCode ? 1 : 0;
    return 1;
}

int VexaMCU_Orrin::Qz_BL_SetOptionBytes(OPBMap* image, int)
{
    // Without the option-byte block there is nothing this chip writes: a
    // request that wrote nothing is not reported as done.
    return image ? WriteOptionBlock(*this, *image, 0xA5, 0) : 0;
}

void VexaMCU_Orrin::Qz_BL_UpdatePageProtection()
{
    if (!pageMap)
        return;
    const auto* m = dynamic_cast<const RegisterInfo_Orrin*>(registerInfo.get());
    for (FlashPage& page : pageMap->pages) {
        const bool dcrp = m && !m->isOutsideDcrpAreas(page.start, page.end, 0);
        const bool wp = m && !m->isOutsideWpAreas(page.start, page.end);
        page.writable = !wp && !dcrp ? 1 : 0;
        page.readable = !readProtected && !dcrp ? 1 : 0;
    }
}
