/*
 * Reads and writes the option bytes by block, with the mode choosing which, and derives read
 * protection and page access from them. A read refreshes the image, finds the security field and
 * evaluates it; lifting protection over USB depends on that field, so it reads the block, patches
 * the code and writes the block back.
 */
#include "chip/families/VexaMCU_Quarry.h"

#include "chip/VexaMCUInternal.h"
#include "protocol/ProtocolGlobals.h"
#include "regmodel/families/RegisterInfoChildren.h"
#include "regmodel/families/RegisterInfo_Quarry.h"

using namespace vexamcu_detail;

namespace {

// Value 2 has no meaning here: a read with it chooses no block, and a write with it returns 0.
enum Mode { Every = 0, OptionBlock = 1, Otp = 3 };

} // namespace

VexaMCU_Quarry::VexaMCU_Quarry()
{
    optionByteBase = 0x40022028u;
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfo_Quarry(new RegisterInfoChild_Quarry(params), nullptr));
}

VexaMCU_Quarry::~VexaMCU_Quarry() = default;

void VexaMCU_Quarry::Qz_BL_SetPacketSize(int type)
{
    // The argument decides, not the linkType member. Other links keep the sizes they have.
    if (type == LinkType::HIDIap && blProtocol) {
        blProtocol->SetDownloadSize(kHidPacketBytes);
        blProtocol->SetUploadSize(kHidPacketBytes);
    }
}

int VexaMCU_Quarry::Qz_BL_CheckReadProtection()
{
    // Only DFU is judged by the option bytes; the other links go to the probe.
    if (linkType != LinkType::DFU)
        return Qz_BL_ProbeReadProtection();
    if (!Qz_BL_GetOptionBytes(OptionBlock)) {
        // Option bytes that cannot be read count as protected.
        readProtected = 1;
        return 1;
    }
    return Qz_BL_EvalReadProtection();
}

int VexaMCU_Quarry::Qz_BL_ReadoutUnprotect()
{
    switch (linkType) {
    case LinkType::UART: case LinkType::I2C: case LinkType::CAN:
        return blProtocol && blProtocol->BL_ReadoutUnprotect() == 0 ? 1 : 0;
    case LinkType::DFU: case LinkType::HIDIap: {
        // Only an option-byte block read from the chip is written back.
        if (!Qz_BL_GetOptionBytes(OptionBlock) || !registerInfo)
            return 0;
        // The read above also sets securityField, which names the register and gives the offset
        // and width of the bits to patch.
        RegisterItem reg = registerInfo->getRegister(securityField.registerName);
        if (reg.name.isEmpty())
            return 0;
        reg.groupBaseAddress = optionByteBase;
        OPBMap image = *optionBytes;
        if (!PatchField(image, reg, securityField.bitOffset.toInt(), securityField.bitWidth.toInt(),
                        kUnprotectedCode))
            return 0;
        const int written = Qz_BL_SetOptionBytes(&image, OptionBlock);
        // This read leaves the returned result alone. When it succeeds it also clears
        // optionBytesValid, so a full read is needed before the whole image may be edited.
        Qz_BL_GetOptionBytes(Otp);
        return written;
    }
    default:
        return 0;
    }
}

int VexaMCU_Quarry::Qz_BL_GetOptionBytes(int mode)
{
    // The filter works on block addresses: mode 1 accepts only 0x40022028, mode 3 only 0x1FFF6800,
    // and mode 0 accepts any address.
    const auto chosen = [this, mode](uint32_t address) {
        return mode == Every || (mode == OptionBlock && address == optionByteBase) ||
               (mode == Otp && address == otpBlockBase);
    };
    if (!ReadOptionImage({}, chosen))
        return 0;
    // Only a whole image may be edited and written back whole.
    optionBytesValid = mode == Every ? 1 : 0;
    // A read of the OTP block alone holds no security code: the one taken
    // last (say, just written by an unprotection) stays.
    if (!optionBytes->contains(optionByteBase))
        return 1;
    const QMap<QString, BitFieldItem> fields = registerInfo->bitFields();
    // The first field with SPC in its name and SECURITY in its description wins, in any letter
    // case. If there is none, the earlier securityField stays.
    for (const BitFieldItem& f : fields) {
        if (f.name.toUpper().contains(QLatin1String("SPC")) && f.brief.toUpper().contains(QLatin1String("SECURITY"))) {
            securityField = f;
            break;
        }
    }
    Qz_BL_EvalReadProtection();
    return 1;
}

int VexaMCU_Quarry::Qz_BL_SetOptionBytes(OPBMap* image, int mode)
{
    if (!image || !blProtocol || !registerInfo)
        return 0;
    switch (mode) {
    case Every:
        return WriteOptionImage(*image, kUnprotectedCode, false);
    case OptionBlock:
        // An image without the block wrote nothing: not a success.
        return WriteOptionBlockOf(*image, optionByteBase, kUnprotectedCode);
    case Otp:
        return WriteOptionBlockOf(*image, otpBlockBase, kUnprotectedCode);
    default:
        return 0;
    }
}

void VexaMCU_Quarry::Qz_BL_UpdatePageProtection()
{
    if (!pageMap)
        return;
    // Without a model of this type no area or lock applies.
    const auto* m = dynamic_cast<const RegisterInfo_Quarry*>(registerInfo.get());
    for (FlashPage& page : pageMap->pages) {
        const bool wp = m && !m->isOutsideWpAreas(page.start, page.end);
        // Write and read locks are separate: a page touched only by a read-locked block stays
        // writable 1 but gets readable 0.
        const bool writeLocked = m && !m->isOutsideWriteLockedScrBlocks(page.start, page.end);
        const bool readLocked = m && !m->isOutsideReadLockedScrBlocks(page.start, page.end);
        page.writable = !wp && !writeLocked ? 1 : 0;
        page.readable = !readProtected && !readLocked ? 1 : 0;
    }
}
