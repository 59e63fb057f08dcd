/*
 * Prepares a chip whose option bytes lie in two blocks and writes them in a fixed order. The
 * constructor supplies the objects the inherited operations work on. An option-byte write then
 * takes one of three paths: a single apply range, one joined DFU image, or the word block followed
 * by the main block.
 */
#include "chip/families/VexaMCU_Fennel.h"

#include "chip/VexaMCUInternal.h"
#include "chip/families/VexaMCU_Dunmore.h"
#include "protocol/ProtocolGlobals.h"
#include "regmodel/RegisterInfoArchSize.h"
#include "regmodel/families/RegisterInfo_Fennel.h"

using namespace vexamcu_detail;

VexaMCU_Fennel::VexaMCU_Fennel()
{
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfo_Fennel(new RegisterInfoArchSize(params)));
}

VexaMCU_Fennel::~VexaMCU_Fennel() = default;

int VexaMCU_Fennel::Qz_BL_ReadoutUnprotect()
{
    switch (linkType) {
    case LinkType::UART: case LinkType::I2C: case LinkType::CAN: case LinkType::LIN:
        return blProtocol && blProtocol->BL_ReadoutUnprotect() == 0 ? 1 : 0;
    default:
        return 0;
    }
}

int VexaMCU_Fennel::Qz_BL_SetOptionBytes(OPBMap* image, int mode)
{
    if (!image)
        return 0;
    VexaMCU_Dunmore::Writer writer(*this, kUnprotectedCode);
    if (!writer.ready())
        return 0;
    // A mode that names an apply range is settled before the link is looked at, so it takes this
    // path over DFU too.
    if (!RegTypeOfApplyRange(mode).isEmpty())
        return SetOptionBytesOfRange(image, mode);
    // The joined image takes 24 + 4 = 28 bytes, both blocks in one call.
    if (linkType == LinkType::DFU)
        return writer.writeJoined(*image, optionByteBase, kDfuMainBytes, kWordBlockBase, kDfuWordBytes) ? 1 : 0;
    const auto word = image->constFind(kWordBlockBase);
    const auto main = image->constFind(optionByteBase);
    // One block is enough: only an image with neither is refused.
    if (word == image->constEnd() && main == image->constEnd()) {
        logError(QStringLiteral("Option bytes: the image has neither the block at 0x%1 nor the one at 0x%2")
                     .arg(hexAddress(kWordBlockBase), hexAddress(optionByteBase)));
        return 0;
    }
    if (word != image->constEnd() && !writer.write(kWordBlockBase, word.value()))
        return 0;
    PauseAndReconnect();
    if (main != image->constEnd()) {
        if (!writer.write(optionByteBase, main.value()))
            return 0;
        writer.refresh(main.value());
    }
    PauseAndReconnect();
    return 1;
}
