/*
 * Drives a chip with three protectable flash regions, turning register-model fields into page
 * access flags and protection requests into boot loader commands or option-byte edits. Over UART,
 * I2C and SPI, write protection goes out as a command. Over DFU, a copy of the cached option bytes
 * is patched and written, and it replaces the cache once the write has worked. The DFU edits
 * therefore need a successful Qz_BL_GetOptionBytes first, which sets optionBytesValid. The int
 * operations return 1 for success and 0 for failure, the reverse of the protocol calls, where 0 is
 * success.
 */
#include "chip/families/VexaMCU_Bracken.h"

#include "chip/VexaMCUInternal.h"
#include "platform/Sleep.h"
#include "protocol/ProtocolGlobals.h"
#include "regmodel/families/RegisterInfo_Bracken.h"

#include <algorithm>

using namespace vexamcu_detail;

VexaMCU_Bracken::VexaMCU_Bracken()
{
    sramBase = 0x24000000u;
    flashSizeRegister = 0x1FF0F7E0u;
    sramSizeRegister = 0x1FF0F7E2u;
    optionByteBase = 0x5200201Cu;
    // Data block i lies at the first address plus i times 0x20, so the last one, i = 185, is at
    // 0x1FFF19E0. The control block is appended after them, which makes it the last one a mode 3
    // write reaches.
    for (int i = 0; i < kOtpDataBlocks; ++i)
        otpBlocks.append(kOtpFirstBlock + uint(i) * kOtpBlockStep);
    otpBlocks.append(kOtpControlBlock);
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfo_Bracken(params));
}

VexaMCU_Bracken::~VexaMCU_Bracken() = default;

// Gives null when registerInfo is empty or holds another model type, so callers test the result
// before using it.
RegisterInfo_Bracken* VexaMCU_Bracken::regionModel() const
{
    return dynamic_cast<RegisterInfo_Bracken*>(registerInfo.get());
}

void VexaMCU_Bracken::Qz_BL_SetPacketSize(int type)
{
    if (!blProtocol)
        return;
    // DFU changes the download size alone, and other links keep both sizes they had.
    if (type == LinkType::UART) {
        blProtocol->SetDownloadSize(256);
        blProtocol->SetUploadSize(256);
    } else if (type == LinkType::DFU) {
        blProtocol->SetDownloadSize(256);
    }
}

int VexaMCU_Bracken::Qz_BL_FullErase()
{
    // A missing protocol counts as a failed erase and raises errorFlag just as a refused command
    // does.
    if (!blProtocol || blProtocol->BL_MassErase(params.series) != 0) {
        errorFlag = 1;
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Read protection and page protection

int VexaMCU_Bracken::Qz_BL_EvalReadProtection()
{
    // SPC_H or SPC_L read-protect the chip whatever the security level says.
    const RegisterInfo_Bracken* model = regionModel();
    return EvalSecurityCode(kUnprotectedCode, model && (model->spcH() == 1 || model->spcL() == 1));
}

int VexaMCU_Bracken::Qz_BL_ReadoutUnprotect() { return UnprotectByCommandOrField(kUnprotectedCode); }

void VexaMCU_Bracken::Qz_BL_UpdatePageProtection()
{
    // The flags come from the decoded register fields and from readProtected, so both must be up
    // to date before this runs.
    RegisterInfo_Bracken* rm = regionModel();
    if (!pageMap || !rm)
        return;
    const bool cnvmWhole = rm->isCnvmWholeDcrp() == 1 || rm->isCnvmWholeScr() == 1;
    const bool bank0Whole = rm->isBank0WholeDcrp() == 1 || rm->isBank0WholeScr() == 1;
    const bool bank1Whole = rm->isBank1WholeDcrp() == 1 || rm->isBank1WholeScr() == 1;
    for (FlashPage& page : pageMap->pages) {
        const bool cnvm = page.type == QLatin1String("CNVM");
        const bool bank0 = page.type == QLatin1String("Flash") && page.bank == 0;
        const bool bank1 = page.type == QLatin1String("Flash") && page.bank == 1;
        int allowed = 1;
        // A region that is protected as a whole settles the answer for its pages, and the area
        // checks below are then skipped.
        if ((cnvm && cnvmWhole) || (bank0 && bank0Whole) || (bank1 && bank1Whole))
            allowed = 0;
        // Both start as "outside", so a page that is neither CNVM nor in Flash bank 0 or 1 is not
        // limited by any DCRP or secure area.
        int d = 1, s = 1;
        if (allowed == 1) {
            if (cnvm) {
                d = rm->isOutsideCnvmDcrpArea(page.start, page.end);
                s = rm->isOutsideCnvmScrArea(page.start, page.end);
            } else if (bank0) {
                d = rm->isOutsideBank0DcrpArea(page.start, page.end);
                s = rm->isOutsideBank0ScrArea(page.start, page.end);
            } else if (bank1) {
                d = rm->isOutsideBank1DcrpArea(page.start, page.end);
                s = rm->isOutsideBank1ScrArea(page.start, page.end);
            }
        }
        const bool clear = d == 1 && s == 1 && allowed == 1;
        // Write protection affects writable alone. A page outside the DCRP and secure areas whose
        // protect value is 0 gets writable 0, yet stays readable while readProtected is 0. A page
        // inside one of those areas loses both.
        page.writable = rm->protectValueForRange(page.start, page.end, 0) != 0 && clear ? 1 : 0;
        page.readable = readProtected == 0 && clear ? 1 : 0;
    }
}

// ---------------------------------------------------------------------------
// Option bytes

int VexaMCU_Bracken::Qz_BL_GetOptionBytes(int)
{
    if (!ReadOptionImage())
        return 0;
    const QMap<QString, BitFieldItem> fields = registerInfo->bitFields();
    // There is no early exit, so the last match in key order is kept. Without a match,
    // securityField keeps its earlier value.
    for (const BitFieldItem& f : fields)
        if (f.name == QLatin1String("SPC[7:0]") && f.brief.toUpper().contains(QLatin1String("SECURITY")))
            securityField = f;
    optionBytesValid = 1;
    return 1;
}

int VexaMCU_Bracken::Qz_BL_SetOptionBytes(OPBMap* image, int mode)
{
    uint32_t regOffset = 0;
    // Nothing is written, OTP blocks included, unless the security field can be located in the
    // register model.
    if (!image || !blProtocol || !registerInfo || !LocateSecurityField(&regOffset))
        return 0;
    // Mode 0 writes the whole image, mode 1 the block at optionByteBase and mode 3 the OTP blocks.
    // Other modes fail without writing.
    switch (mode) {
    case 0:
        return WriteOptionImage(*image, kUnprotectedCode, true);
    case 1:
        return WriteOptionBlockOf(*image, optionByteBase, kUnprotectedCode);
    case 3: {
        int written = 0;
        // The order comes from otpBlocks and not from the image, and blocks the image lacks are
        // skipped. A failure ends the loop, but blocks written before it stay in the chip.
        for (uint address : otpBlocks) {
            const auto it = image->constFind(address);
            if (it == image->constEnd())
                continue;
            if (!WriteBlockWhole(it.key(), it.value()))
                return 0;
            ++written;
        }
        // An image without OTP blocks wrote nothing: not a success.
        if (written == 0) {
            logError(QStringLiteral("OTP: the image holds none of the OTP blocks"));
            return 0;
        }
        return 1;
    }
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Write protection

int VexaMCU_Bracken::WriteEditedImage(OPBMap& image)
{
    // The cache and the decoded fields change after the write has succeeded, so a failed write
    // leaves them describing the state read before.
    if (!Qz_BL_SetOptionBytes(&image, 1))
        return 0;
    *optionBytes = image;
    registerInfo->decodeOptionBytes(*optionBytes);
    return 1;
}

// Clears one field per number to protect the matching areas. Patching happens in a copy, so an
// unknown number anywhere in the list ends the call before the chip or the cache is touched. A
// count of 0 still writes the image back unchanged.
int VexaMCU_Bracken::EditProtectFields(uint8_t count, const uint8_t* numbers, const QString& prefix)
{
    if (!registerInfo || (count > 0 && !numbers))
        return 0;
    if (!optionBytesValid) {
        logError(QStringLiteral("Write protection: the option bytes were not read"));
        return 0;
    }
    const QMap<QString, BitFieldItem> fields = registerInfo->bitFields();
    OPBMap image = *optionBytes;
    for (int i = 0; i < count; ++i) {
        // Prefix WP_CNVM with number 3 gives the name WP_CNVM[3]. The uint8_t is formatted as a
        // number, not as a character.
        const QString name = QStringLiteral("%1[%2]").arg(prefix).arg(numbers[i]);
        const BitFieldItem* field = nullptr;
        for (const BitFieldItem& f : fields)
            if (f.name == name)
                field = &f;
        if (!field) {
            logError(QStringLiteral("Write protection: the description has no field %1").arg(name));
            return 0;
        }
        const RegisterItem reg = registerInfo->getRegister(field->registerName);
        if (reg.name.isEmpty())
            return 0;
        // The field must belong to the layout in force, not another one's
        // register of the same name.
        if (std::none_of(reg.fields.begin(), reg.fields.end(), [&](const BitFieldItem& g) { return g.name == name; })) {
            logError(QStringLiteral("Write protection: this chip's layout has no field %1").arg(name));
            return 0;
        }
        if (!image.contains(reg.groupBaseAddress))
            continue;  // a block the image lacks is left alone
        // Zero is the protecting value here; EditUnprotectFields writes ones to lift the
        // protection.
        if (!PatchField(image, reg, field->bitOffset.toInt(), field->bitWidth.toInt(), 0))
            return 0;
    }
    return WriteEditedImage(image);
}

// Works from the page map rather than from a list of numbers: each page that begins a protect area
// has that area's field set to ones. All edits are collected in one copy and written once at the
// end.
int VexaMCU_Bracken::EditUnprotectFields(bool cnvm)
{
    if (!registerInfo || !pageMap)
        return 0;
    if (!optionBytesValid) {
        logError(QStringLiteral("Write unprotection: the option bytes were not read"));
        return 0;
    }
    const QMap<QString, ProtectArea> areas = registerInfo->protectAreas();
    const QMap<QString, BitFieldItem> fields = registerInfo->bitFields();
    OPBMap image = *optionBytes;
    for (const FlashPage& page : pageMap->pages) {
        QString key;
        // An area is matched by its start address alone, so when it spans several pages the first
        // one selects it and the others are passed over. The key found here also looks up the bit
        // field below.
        for (auto it = areas.constBegin(); it != areas.constEnd(); ++it)
            if (it->startAddress == page.start)
                key = it.key();
        if (key.isEmpty())
            continue;
        // Keeps flash and CNVM apart: with cnvm true the areas named WP_CNVM are edited, with
        // false all the others.
        if (areas.value(key).name.contains(QLatin1String("WP_CNVM")) != cnvm)
            continue;
        const auto f = fields.constFind(key);
        if (f == fields.constEnd())
            continue;
        const RegisterItem reg = registerInfo->getRegister(f->registerName);
        if (reg.name.isEmpty())
            return 0;
        if (!image.contains(reg.groupBaseAddress))
            continue;
        if (!PatchField(image, reg, f->bitOffset.toInt(), f->bitWidth.toInt(), 0xFFu))
            return 0;
    }
    return WriteEditedImage(image);
}

int VexaMCU_Bracken::Qz_BL_WriteProtect(uint8_t count, const uint8_t* numbers)
{
    // A null list is accepted when count is 0, since no number is then read from it.
    if (count > 0 && !numbers)
        return 0;
    // The link decides the route, and a link not listed here returns 0 without sending anything.
    switch (linkType) {
    case LinkType::UART:
    case LinkType::I2C:
    case LinkType::SPI:
        return blProtocol && blProtocol->BL_WriteProtect(count, numbers) == 0 ? 1 : 0;
    case LinkType::DFU:
        return EditProtectFields(count, numbers, QStringLiteral("WP"));
    default:
        return 0;
    }
}

int VexaMCU_Bracken::Qz_BL_WriteProtectCNVM(uint8_t count, const uint8_t* numbers)
{
    if (count > 0 && !numbers)
        return 0;
    switch (linkType) {
    case LinkType::UART:
    case LinkType::I2C:
    case LinkType::SPI:
        return blProtocol && blProtocol->BL_WriteProtectCNVM(count, numbers) == 0 ? 1 : 0;
    // The prefix is what directs the shared edit to the CNVM fields instead of the flash ones.
    case LinkType::DFU:
        return EditProtectFields(count, numbers, QStringLiteral("WP_CNVM"));
    default:
        return 0;
    }
}

int VexaMCU_Bracken::Qz_BL_WriteUnprotect()
{
    switch (linkType) {
    case LinkType::UART:
    case LinkType::I2C:
    case LinkType::SPI:
        return blProtocol && blProtocol->BL_WriteUnprotect() == 0 ? 1 : 0;
    // The command links unprotect without a list, and this route likewise covers every matching
    // area in the page map.
    case LinkType::DFU:
        return EditUnprotectFields(false);
    default:
        return 0;
    }
}

int VexaMCU_Bracken::Qz_BL_WriteUnprotectCNVM()
{
    switch (linkType) {
    case LinkType::UART:
    case LinkType::I2C:
    case LinkType::SPI:
        return blProtocol && blProtocol->BL_WriteUnprotectCNVM() == 0 ? 1 : 0;
    case LinkType::DFU:
        return EditUnprotectFields(true);
    default:
        return 0;
    }
}
