/*
 * Reads, decodes and writes option bytes split over two distant blocks, and derives page access
 * from the sector bits and the DRP bit. The static helpers take the chip object as an argument, so
 * another family can run the same steps on its own state. Writes go through a Writer, which must
 * report ready before use. It then sends either one joined image, as DFU needs, or block by block.
 */
#include "chip/families/VexaMCU_Dunmore.h"

#include "chip/VexaMCUInternal.h"
#include "protocol/ProtocolGlobals.h"
#include "regmodel/RegisterInfoArchSize.h"
#include "regmodel/families/RegisterInfo_Dunmore.h"

#include <algorithm>
#include <vector>

using namespace vexamcu_detail;

VexaMCU_Dunmore::VexaMCU_Dunmore()
{
    flashSizeRegister = 0x1FFF7A22u;
    sramSizeRegister = 0x1FFF7A20u;
    optionByteBase = 0x1FFFC000u;
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    // The series' parts differ in sectors and banks: the description has one
    // layout per flash size, so each part shows only what it has.
    registerInfo.reset(new RegisterInfo_Dunmore(new RegisterInfoArchSize(params)));
}

VexaMCU_Dunmore::~VexaMCU_Dunmore() = default;

// ---------------------------------------------------------------------------
// Shared steps

int VexaMCU_Dunmore::ReadAndDecode(VexaMCU& mcu)
{
    // A failed read returns before securityField and optionBytesValid are touched.
    if (!mcu.ReadOptionImage())
        return 0;
    // Every match is taken, so the last one in key order stays.
    const QMap<QString, BitFieldItem> fields = mcu.registerInfo->bitFields();
    for (const BitFieldItem& f : fields) {
        // Both texts are compared in upper case, so the spelling in the description may vary in
        // case.
        if (f.name.toUpper().contains(QLatin1String("SPC")) && f.brief.toUpper().contains(QLatin1String("SECURITY")))
            mcu.securityField = f;
    }
    mcu.optionBytesValid = 1;
    return 1;
}

void VexaMCU_Dunmore::UpdateDrpPageProtection(VexaMCU& mcu)
{
    if (!mcu.pageMap || !mcu.registerInfo)
        return;
    const QMap<QString, BitFieldItem> fields = mcu.registerInfo->bitFields();
    const auto drp = fields.constFind(RegisterInfo_Dunmore::drpKey());
    // A description without the DRP field is treated as if the bit were clear.
    const bool drpSet = drp != fields.constEnd() && drp->value != 0;
    for (FlashPage& page : mcu.pageMap->pages) {
        // The area value is stored as it comes. For a sector with value 0 on a chip that is not
        // read-protected, writable is 0, and readable is 0 with DRP set but 1 with it clear.
        page.writable = mcu.registerInfo->protectValueForRange(page.start, page.end, 0);
        if (mcu.readProtected)
            page.readable = 0;
        else
            page.readable = drpSet ? page.writable : 1;
    }
}

// ---------------------------------------------------------------------------
// Writer

VexaMCU_Dunmore::Writer::Writer(VexaMCU& mcu, uint32_t unprotectedCode) : m_mcu(mcu), m_unprotected(unprotectedCode)
{
    // The checks run left to right, so the register offset is looked up when both the protocol and
    // the model exist. refresh relies on that offset, hence the need for ready.
    m_ready = mcu.blProtocol && mcu.registerInfo && mcu.LocateSecurityField(&m_regOffset);
}

bool VexaMCU_Dunmore::Writer::write(uint32_t address, const OPBytesRawBlock& block)
{
    return m_mcu.WriteBlockWhole(address, block);
}

void VexaMCU_Dunmore::Writer::refresh(const OPBytesRawBlock& block, bool flagOnly)
{
    m_mcu.TakeSecurityField(block, m_regOffset, m_unprotected, flagOnly);
}

bool VexaMCU_Dunmore::Writer::writeJoined(const OPBMap& image, uint32_t first, int firstBytes, uint32_t second,
                                          int secondBytes)
{
    const auto a = image.constFind(first);
    const auto b = image.constFind(second);
    if (a == image.constEnd() || b == image.constEnd()) {
        // Half an image would put undefined bytes into the chip.
        logError(QStringLiteral("Option bytes: the image needs the blocks at 0x%1 and 0x%2")
                     .arg(hexAddress(first), hexAddress(second)));
        return false;
    }
    // The second block's bytes follow the first's directly, whatever its own address: with 16
    // bytes from each, the packet is 32 bytes and the second block starts at offset 16.
    std::vector<uint8_t> joined(size_t(firstBytes + secondBytes), 0);
    std::copy(a->data, a->data + firstBytes, joined.begin());
    std::copy(b->data, b->data + secondBytes, joined.begin() + firstBytes);
    if (m_mcu.blProtocol->BL_WriteBlock(first, int(joined.size()), joined.data()) != 0)
        return false;
    // The flag is refreshed from the first block, after the chip has accepted the whole packet.
    refresh(*a, true);
    return true;
}

bool VexaMCU_Dunmore::Writer::writeEach(const OPBMap& image, bool skipping, uint32_t skip)
{
    // Removing the skipped block from a copy leaves the caller's image whole.
    OPBMap blocks = image;
    if (skipping)
        blocks.remove(skip);
    return m_mcu.WriteOptionImage(blocks, m_unprotected, true) != 0;
}

// ---------------------------------------------------------------------------
// Operations

int VexaMCU_Dunmore::Qz_BL_EvalReadProtection() { return EvalSecurityCode(kUnprotectedCode); }

int VexaMCU_Dunmore::Qz_BL_ReadoutUnprotect()
{
    // The command links are tried first; a link that is in neither group falls through to 0.
    if (UnprotectsByCommand(linkType))
        return blProtocol && blProtocol->BL_ReadoutUnprotect() == 0 ? 1 : 0;
    if (linkType == LinkType::DFU || linkType == LinkType::HIDIap)
        return EditSecurityField(kUnprotectedCode);
    return 0;
}

int VexaMCU_Dunmore::Qz_BL_GetOptionBytes(int)
{
    if (!ReadAndDecode(*this))
        return 0;
    // Only these parts carry the DRP bit in the sense the rule expects.
    if (params.partNo.contains(QLatin1String("Snipe")) || params.partNo.contains(QLatin1String("Stilt"))) {
        // The polarity is applied after decoding, because it works on the model that ReadAndDecode
        // has just filled.
        if (auto* model = dynamic_cast<RegisterInfo_Dunmore*>(registerInfo.get()))
            model->applyDrpPolarity();
    }
    return 1;
}

int VexaMCU_Dunmore::Qz_BL_SetOptionBytes(OPBMap* image, int mode)
{
    if (!image)
        return 0;
    Writer writer(*this, kUnprotectedCode);
    if (!writer.ready())
        return 0;
    // Modes that name a register range leave here, before the empty-image check and the choice by
    // link, which concern whole images.
    if (!RegTypeOfApplyRange(mode).isEmpty())
        return SetOptionBytesOfRange(image, mode);
    if (image->isEmpty()) {
        logError(QStringLiteral("Option bytes: the image is empty"));
        return 0;
    }
    // Over DFU the image must hold both blocks, and any further block in it is not sent. Other
    // links write each block the image has.
    if (linkType == LinkType::DFU)
        return writer.writeJoined(*image, optionByteBase, kDfuHalfBytes, kSecondBlockBase, kDfuHalfBytes) ? 1 : 0;
    return writer.writeEach(*image) ? 1 : 0;
}

void VexaMCU_Dunmore::Qz_BL_UpdatePageProtection() { UpdateDrpPageProtection(*this); }
