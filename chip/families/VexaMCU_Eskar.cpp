/*
 * Runs Dunmore's read, page and write helpers on a chip that also has an eFuse block, and decides
 * by mode and link which blocks are sent. Over DFU the two option-byte blocks travel as one image
 * and the eFuse block follows separately. On other links the blocks are written one by one. The
 * eFuse block is left out of mode 1, so ordinary option bytes can be changed without writing it.
 */
#include "chip/families/VexaMCU_Eskar.h"

#include "chip/VexaMCUInternal.h"
#include "chip/families/VexaMCU_Dunmore.h"
#include "protocol/ProtocolGlobals.h"
#include "regmodel/RegisterInfoArchSize.h"
#include "regmodel/families/RegisterInfo_Eskar.h"

using namespace vexamcu_detail;

VexaMCU_Eskar::VexaMCU_Eskar()
{
    flashSizeRegister = 0x1FFF7A22u;
    sramSizeRegister = 0x1FFF7A20u;
    optionByteBase = 0x1FFFC000u;
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfo_Eskar(new RegisterInfoArchSize(params)));
}

VexaMCU_Eskar::~VexaMCU_Eskar() = default;

int VexaMCU_Eskar::Qz_BL_EvalReadProtection()
{
    return EvalSecurityCode(VexaMCU_Dunmore::kUnprotectedCode);
}

int VexaMCU_Eskar::Qz_BL_ReadoutUnprotect()
{
    if (VexaMCU_Dunmore::UnprotectsByCommand(linkType))
        return blProtocol && blProtocol->BL_ReadoutUnprotect() == 0 ? 1 : 0;
    if (linkType == LinkType::DFU || linkType == LinkType::HIDIap)
        return EditSecurityField(VexaMCU_Dunmore::kUnprotectedCode);
    return 0;
}

int VexaMCU_Eskar::Qz_BL_GetOptionBytes(int)
{
    if (!VexaMCU_Dunmore::ReadAndDecode(*this))
        return 0;
    // Unlike Dunmore, which tests the part number first, this applies the polarity to every part
    // that has an Eskar model.
    if (auto* model = dynamic_cast<RegisterInfo_Eskar*>(registerInfo.get()))
        model->applyDrpPolarity();
    return 1;
}

int VexaMCU_Eskar::Qz_BL_SetOptionBytes(OPBMap* image, int mode)
{
    if (!image)
        return 0;
    VexaMCU_Dunmore::Writer writer(*this, VexaMCU_Dunmore::kUnprotectedCode);
    if (!writer.ready())
        return 0;
    const bool dfu = linkType == LinkType::DFU;
    const int half = VexaMCU_Dunmore::kDfuHalfBytes;
    // Looked up once for all modes. The iterator stays valid because the writer takes the image as
    // const and removes blocks from its own copy.
    const auto efuse = image->constFind(efuseBlockBase);
    switch (mode) {
    case 0:
        if (image->isEmpty()) {
            logError(QStringLiteral("Option bytes: the image is empty"));
            return 0;
        }
        if (!dfu)
            return writer.writeEach(*image) ? 1 : 0;
        if (!writer.writeJoined(*image, optionByteBase, half, secondBlockBase, half))
            return 0;
        // This step separates the joined write from the eFuse write, and it is repeated at the end
        // even when the image has no eFuse block.
        PauseAndReconnect();
        // In mode 0 the eFuse block is optional and its absence is no error, whereas mode 2 fails
        // without it.
        if (efuse != image->constEnd() && !writer.write(efuseBlockBase, efuse.value()))
            return 0;
        PauseAndReconnect();
        return 1;
    case 1:
        if (dfu)
            return writer.writeJoined(*image, optionByteBase, half, secondBlockBase, half) ? 1 : 0;
        // writeEach sends whatever blocks it is given, so without this test an image lacking the
        // main block could still count as a success.
        if (!image->contains(optionByteBase)) {
            logError(QStringLiteral("Option bytes: the image has no block at 0x%1").arg(hexAddress(optionByteBase)));
            return 0;
        }
        // The eFuse block is passed over here even when the image contains it.
        return writer.writeEach(*image, true, efuseBlockBase) ? 1 : 0;
    case 2:
        if (efuse == image->constEnd()) {
            // Nothing written is not a successful eFuse write.
            logError(QStringLiteral("Option bytes: the image has no eFuse block at 0x%1").arg(hexAddress(efuseBlockBase)));
            return 0;
        }
        return writer.write(efuseBlockBase, efuse.value()) ? 1 : 0;
    default:
        return 0;  // no OTP among the option bytes of this family
    }
}

void VexaMCU_Eskar::Qz_BL_UpdatePageProtection() { VexaMCU_Dunmore::UpdateDrpPageProtection(*this); }
