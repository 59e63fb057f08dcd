/*
 * Handles option bytes that lie in two separate blocks, taking memory sizes from the chip
 * parameters and page protection from Alvar's static helpers. Reading and writing compare the
 * security code with different constants, so the two must not be merged.
 */
#include "chip/families/VexaMCU_Corvid.h"

#include "chip/VexaMCUInternal.h"
#include "chip/families/VexaMCU_Alvar.h"
#include "platform/Sleep.h"
#include "protocol/ProtocolGlobals.h"
#include "regmodel/families/RegisterInfo_Corvid.h"

using namespace vexamcu_detail;

VexaMCU_Corvid::VexaMCU_Corvid()
{
    optionByteBase = 0x40022040u;
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfo_Corvid(params));
}

VexaMCU_Corvid::~VexaMCU_Corvid() = default;

// The size comes from params, so the chip is not asked and params must describe the connected
// part.
int VexaMCU_Corvid::Qz_BL_GetFlashSize(int* kb) { return VexaMCU_Alvar::SizeFromDatabase(params.flashSizeKB, kb); }

int VexaMCU_Corvid::Qz_BL_GetSRAMSize(int* kb)
{
    return VexaMCU_Alvar::SizeFromDatabase(int(params.sramSizeKB), kb);
}

void VexaMCU_Corvid::Qz_BL_UpdatePageProtection() { VexaMCU_Alvar::UpdateWrpPageProtection(*this); }

int VexaMCU_Corvid::Qz_BL_EvalReadProtection() { return EvalSecurityCode(kReadUnprotectedCode); }

int VexaMCU_Corvid::Qz_BL_ReadoutUnprotect()
{
    // UART sends a command and DFU edits the field; any other link returns 0.
    switch (linkType) {
    case LinkType::UART:
        return blProtocol && blProtocol->BL_ReadoutUnprotect() == 0 ? 1 : 0;
    case LinkType::DFU:
        // Writes the code that the next read takes as not protected.
        return EditSecurityField(kReadUnprotectedCode);
    default:
        return 0;
    }
}

int VexaMCU_Corvid::Qz_BL_SetOptionBytes(OPBMap* image, int mode)
{
    if (!image)
        return 0;
    // Mode 0 writes the whole image, mode 1 the block at optionByteBase and mode 2 the one at
    // extraBlockBase. Any other mode writes nothing and returns 0.
    switch (mode) {
    case 0:
        return WriteOptionImage(*image, kWriteUnprotectedCode, true);
    case 1:
        return WriteOptionBlockOf(*image, optionByteBase, kWriteUnprotectedCode);
    case 2:
        return WriteOptionBlockOf(*image, extraBlockBase, kWriteUnprotectedCode);
    default:
        return 0;
    }
}
