/*
 * Finds out and changes the chip's read and write protection, either by loader commands or by
 * editing option bytes, depending on linkType. Option-byte edits start from an image in
 * optionBytes, patch a copy, write the copy to the chip and replace the cached image only when the
 * write succeeded. ReadOptionImage fills that cache, and Qz_BL_GetOptionBytes marks it valid and
 * picks the security field. After a write, TakeSecurityField brings securityField and
 * readProtected in line with the bytes sent, so both must be changed together with the image.
 */
#include "chip/VexaMCU.h"

#include "platform/Sleep.h"
#include "chip/VexaMCUInternal.h"
#include "link/InterfaceAbstract.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "protocol/ProtocolGlobals.h"

#include <QStringList>
#include <algorithm>
#include <cstring>
#include <vector>

using namespace vexamcu_detail;

// ---------------------------------------------------------------------------
// Read protection

int VexaMCU::Qz_BL_ProbeReadProtection()
{
    // An old fault text must not outlive this probe, as it is only set again on the line-fault
    // exit.
    readProbeFault.clear();
    if (!blProtocol) {
        readProtected = 1;
        return 1;
    }
    // Only the chip's refusal makes it protected: a trial after a line fault
    // first brings the loader back in step, so an earlier trial's stray byte
    // cannot pass for a later trial's answer, and the last trial decides.
    TrialRead last = TrialRead::LineFault;
    QString fault;
    // A readable answer ends the loop at once, while a refusal or a fault is tried again. Fault,
    // fault, refused therefore gives protected; refused, refused, fault gives kProbeLineFault.
    for (int attempt = 0; attempt < 3; ++attempt) {
        QString what;
        last = blProtocol->BL_TrialRead(&what);
        if (last == TrialRead::Readable) {
            readProtected = 0;
            return 0;
        }
        if (last == TrialRead::LineFault)
            fault = what;
    }
    if (last == TrialRead::Refused) {
        readProtected = 1;
        return 1;
    }
    // A line fault proves nothing about protection, so the flag is cleared and the distinct return
    // value and readProbeFault carry the outcome. Callers must not treat a nonzero result as
    // simply protected.
    readProtected = 0;
    readProbeFault = fault.isEmpty() ? QStringLiteral("no answer to Read Memory") : fault;
    return kProbeLineFault;
}

int VexaMCU::Qz_BL_CheckReadProtection()
{
    // DFU judges by the decoded option bytes; the other links judge by whether a trial read gets
    // through.
    if (linkType != LinkType::DFU)
        return Qz_BL_ProbeReadProtection();
    if (!Qz_BL_GetOptionBytes(0)) {
        // Option bytes that cannot be read count as protected.
        readProtected = 1;
        return 1;
    }
    return Qz_BL_EvalReadProtection();
}

int VexaMCU::EvalSecurityCode(uint32_t unprotectedCode, bool alsoProtected)
{
    // The comparison needs described bit fields: without them the result is 0. With them, a stored
    // value of 0xBB against an unprotectedCode of 0xA5 gives 1, and alsoProtected forces 1 even
    // when the codes match. The value compared is the cached one in securityField, so the option
    // bytes must have been read before.
    const bool described = registerInfo && !registerInfo->bitFields().isEmpty();
    const int prot = described && (securityField.value != unprotectedCode || alsoProtected) ? 1 : 0;
    readProtected = prot;
    return prot;
}

int VexaMCU::Qz_BL_EvalReadProtection() { return EvalSecurityCode(0xA5); }

int VexaMCU::Qz_BL_IAPReadProtectionState()
{
    // Set before the query, so it records that the question was put, not that it was answered.
    iapProtectionQueried = 1;
    const int state = blProtocol ? blProtocol->BL_GetProtectionState() : 20;
    if (state == 1) { // 0xA5: the unprotected level
        readProtected = 0;
        return 0;
    }
    // 0xBB, or no answer: a state we could not read is never taken as unprotected.
    readProtected = 1;
    return 1;
}

int VexaMCU::Qz_BL_ReadoutUnprotect()
{
    switch (linkType) {
    case LinkType::UART: case LinkType::I2C: case LinkType::CAN: case LinkType::SPI:
        return blProtocol && blProtocol->BL_ReadoutUnprotect() == 0 ? 1 : 0;
    // These links have no command for it here: the security field in the option bytes is rewritten
    // with the unprotected code instead.
    case LinkType::DFU: case LinkType::HIDIap:
        return EditSecurityField(0xA5);
    default:
        return 0;
    }
}

int VexaMCU::Qz_BL_ReadoutProtect()
{
    switch (linkType) {
    case LinkType::UART: case LinkType::I2C: case LinkType::SPI:
        return blProtocol && blProtocol->BL_ReadoutProtect() == 0 ? 1 : 0;
    case LinkType::DFU:
        // Any code other than 0xA5 is evaluated as protected, so once 0xAF is written
        // TakeSecurityField sets readProtected to 1.
        return EditSecurityField(0xAF);
    default:
        return 0;
    }
}

int VexaMCU::Qz_BL_WriteUnprotect()
{
    switch (linkType) {
    case LinkType::UART: case LinkType::I2C: case LinkType::SPI:
        return blProtocol && blProtocol->BL_WriteUnprotect() == 0 ? 1 : 0;
    case LinkType::DFU:
        return EditWriteUnprotect();
    default:
        return 0;
    }
}

// Reached by command on UART and SPI alone; there is no option-byte route for it, so DFU returns
// 0.
int VexaMCU::Qz_BL_WriteUnprotectCNVM()
{
    switch (linkType) {
    case LinkType::UART: case LinkType::SPI:
        return blProtocol && blProtocol->BL_WriteUnprotectCNVM() == 0 ? 1 : 0;
    default:
        return 0;
    }
}

int VexaMCU::Qz_BL_WriteProtect(uint8_t count, const uint8_t* numbers)
{
    // A null list is accepted for a count of 0 only, since both routes below are handed the
    // pointer as it is.
    if (count > 0 && !numbers)
        return 0;
    switch (linkType) {
    case LinkType::UART: case LinkType::I2C: case LinkType::SPI:
        return blProtocol && blProtocol->BL_WriteProtect(count, numbers) == 0 ? 1 : 0;
    case LinkType::DFU:
        return EditWriteProtect(count, numbers);
    default:
        return 0;
    }
}

int VexaMCU::Qz_BL_WriteProtectCNVM(uint8_t count, const uint8_t* numbers)
{
    if (count > 0 && !numbers)
        return 0;
    switch (linkType) {
    case LinkType::UART: case LinkType::SPI:
        return blProtocol && blProtocol->BL_WriteProtectCNVM(count, numbers) == 0 ? 1 : 0;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Option bytes

int VexaMCU::Qz_BL_GetOptionBytes(int)
{
    // A successful read also guarantees that registerInfo is set, which is why it is used below
    // without a check.
    if (!ReadOptionImage())
        return 0;
    const QMap<QString, BitFieldItem> fields = registerInfo->bitFields();
    for (const BitFieldItem& f : fields) {
        // Both the name and the brief must match, in either letter case, and the first match in
        // key order wins. The copy taken includes the value that decodeOptionBytes left in the
        // field.
        if (f.name.toUpper().contains(QLatin1String("SPC")) && f.brief.toUpper().contains(QLatin1String("SECURITY"))) {
            securityField = f;
            break;
        }
    }
    // Set only here, after read and decode both succeeded; the write-protection edits refuse to
    // work on the cache without it.
    optionBytesValid = 1;
    Qz_BL_EvalReadProtection();
    return 1;
}

// Changes one field inside one register of the image and touches nothing when it returns false.
// For a 32-bit register at offset 4, putting 0xA5 at bit 8 with width 8 turns 0xFFFFFFFF into
// 0xFFFFA5FF, stored low byte first as FF A5 FF FF in bytes 4 to 7.
bool VexaMCU::PatchField(OPBMap& image, const RegisterItem& reg, int bitOffset, int bitWidth, uint32_t value) const
{
    auto block = image.find(reg.groupBaseAddress);
    if (block == image.end())
        return false;
    // Both texts are parsed as hexadecimal, so a size of 20 means 32 bits.
    const uint32_t regOffset = RegNumber::hexU32(reg.addressOffset);
    const int regSize = int(RegNumber::hexU32(reg.size));
    // The register and the field must lie inside the bytes the block writes
    // back; otherwise the edit would be dropped while reported done.
    if (regSize < 1 || regSize > 32 || bitOffset < 0 || bitWidth < 1 || bitWidth > regSize
        || bitOffset > regSize - bitWidth)
        return false;
    const uint32_t validBytes = std::min<uint32_t>(block->length, uint32_t(kOptionBlockBytes));
    // Rounded up to whole bytes: a 12-bit register takes 2.
    const uint32_t regBytes = uint32_t(regSize + 7) / 8;
    // Testing regOffset first keeps the subtraction from wrapping. With 16 valid bytes and a
    // 32-bit register at offset 14, 4 > 2 refuses the edit.
    if (regOffset >= validBytes || regBytes > validBytes - regOffset)
        return false;
    uint32_t word = extractBits(block->data, kOptionBlockBytes, int(regOffset), 0, regSize);
    insertBits(word, bitOffset, bitWidth, value);
    // The register is put back into the full 32 bits found there, so neighbouring bits in a shared
    // byte survive. For a 12-bit register the upper half of its second byte comes from this value.
    uint32_t stored = extractBits(block->data, kOptionBlockBytes, int(regOffset), 0, 32);
    insertBits(stored, 0, regSize, word);
    for (uint32_t i = 0; i < regBytes; ++i)
        block->data[regOffset + i] = uint8_t(stored >> (8 * i));
    return true;
}

int VexaMCU::EditSecurityField(uint32_t value)
{
    // Only an image read completely from the chip is ever written back.
    if (!Qz_BL_GetOptionBytes(0))
        return 0;
    const int bitOffset = securityField.bitOffset.toInt();
    const int bitWidth = securityField.bitWidth.toInt();
    RegisterItem reg = registerInfo->getRegister(securityField.registerName);
    if (reg.name.isEmpty())
        return 0;
    // The SPC field lives in the block at optionByteBase.
    reg.groupBaseAddress = optionByteBase;
    // Edits go to a copy, so a refused patch or a failed write leaves the cached image as it was
    // read.
    OPBMap image = *optionBytes;
    if (!PatchField(image, reg, bitOffset, bitWidth, value))
        return 0;
    if (!Qz_BL_SetOptionBytes(&image, 1))
        return 0;
    *optionBytes = image;
    return 1;
}

// Same routing as Qz_BL_ReadoutUnprotect, but the caller supplies the code for the option-byte
// route. The command route does not use the code.
int VexaMCU::UnprotectByCommandOrField(uint32_t unprotectedCode)
{
    switch (linkType) {
    case LinkType::UART:
    case LinkType::I2C:
    case LinkType::CAN:
    case LinkType::SPI:
        return blProtocol && blProtocol->BL_ReadoutUnprotect() == 0 ? 1 : 0;
    case LinkType::DFU:
    case LinkType::HIDIap:
        return EditSecurityField(unprotectedCode);
    default:
        return 0;
    }
}

bool VexaMCU::LocateSecurityField(uint32_t* regOffset) const
{
    // registerInfo must be set; the callers test it before coming here.
    const RegisterItem reg = registerInfo->getRegister(securityField.registerName);
    if (reg.name.isEmpty())
        return false;
    *regOffset = RegNumber::hexU32(reg.addressOffset);
    return true;
}

// Reads the security code out of any given image without changing securityField or readProtected.
// *code is written only when the result is true.
bool VexaMCU::SecurityCodeOf(const OPBMap& image, uint32_t* code) const
{
    uint32_t regOffset = 0;
    if (!registerInfo || securityField.registerName.isEmpty() || !LocateSecurityField(&regOffset))
        return false;
    const auto block = image.constFind(optionByteBase);
    const int bitWidth = securityField.bitWidth.toInt();
    if (block == image.constEnd() || bitWidth < 1 || bitWidth > 32 ||
        regOffset >= std::min<uint32_t>(block->length, uint32_t(kOptionBlockBytes)))
        return false;
    *code = extractBits(block->data, kOptionBlockBytes, int(regOffset), securityField.bitOffset.toInt(), bitWidth);
    return true;
}

void VexaMCU::TakeSecurityField(const OPBytesRawBlock& block, uint32_t regOffset, uint32_t unprotectedCode,
                                bool flagOnly)
{
    const int bitOffset = securityField.bitOffset.toInt();
    const int bitWidth = securityField.bitWidth.toInt();
    // The bounded read takes the bytes of the block that are there.
    const uint32_t code = regOffset < uint32_t(kOptionBlockBytes)
                              ? extractBits(block.data, kOptionBlockBytes, int(regOffset), bitOffset, bitWidth)
                              : 0;
    // With flagOnly set, the cached field keeps its old value and just readProtected follows the
    // block. An offset outside the block buffer gives code 0, which counts as protected against
    // 0xA5.
    if (!flagOnly)
        securityField.value = code;
    readProtected = code != unprotectedCode ? 1 : 0;
}

int VexaMCU::Qz_BL_SetOptionBytes(OPBMap* image, int)
{
    // Blocks are written one after another without a reconnect in between, and 0xA5 is taken as
    // the unprotected code.
    return image ? WriteOptionImage(*image, 0xA5, false) : 0;
}

int VexaMCU::SetOptionBytesOfRange(OPBMap* image, int mode)
{
    // Modes 2 and 3 restrict the write to blocks of one register type; any other mode writes the
    // whole image. The class-qualified call below bypasses virtual dispatch, so an override would
    // not be entered.
    const QString typed = RegTypeOfApplyRange(mode);
    if (!typed.isEmpty())
        return image ? WriteBlocksOfType(*image, typed) : 0;
    return VexaMCU::Qz_BL_SetOptionBytes(image, mode);
}

QString VexaMCU::RegTypeOfApplyRange(int mode)
{
    switch (mode) {
    case 2: return QStringLiteral("Efuse");
    case 3: return QStringLiteral("OTP");
    default: return QString();
    }
}

int VexaMCU::WriteBlocksOfType(const OPBMap& image, const QString& regType)
{
    if (!blProtocol || !registerInfo)
        return 0;
    const QMap<quint32, MemoryBlockInfo> described = registerInfo->memoryBlocks();
    int written = 0;
    for (auto it = image.constBegin(); it != image.constEnd(); ++it) {
        // Blocks of other types are passed over without an error. The type comes from the chip
        // description, looked up by the block's address, not from the image.
        if (described.value(it.key()).RegType != regType)
            continue;
        if (!WriteBlockWhole(it.key(), it.value()))
            return 0;
        ++written;
    }
    // An image without a matching block would otherwise report success though nothing was written.
    if (written == 0) {
        logError(QStringLiteral("Option bytes: the image holds no %1 block of this chip").arg(regType));
        return 0;
    }
    return 1;
}

// Maps a flat sector number to the name of its field. When a key holding WP0[0] exists, sectors
// are counted across numbered groups: with 32 keys each in WP0 and WP1, sector 40 skips the first
// 32 and becomes WP1[8]. Otherwise the number is used directly, as in WP[40].
QString VexaMCU::WriteProtectFieldName(int sector) const
{
    const QStringList keys = registerInfo->protectAreas().keys();
    const bool numbered = std::any_of(keys.begin(), keys.end(),
                                      [](const QString& k) { return k.contains(QLatin1String("WP0[0]")); });
    if (!numbered)
        return QStringLiteral("WP[%1]").arg(sector);
    int before = 0; // S(k - 1)
    for (int k = 0;; ++k) {
        const QString tag = QStringLiteral("WP%1").arg(k);
        const int count = int(std::count_if(keys.begin(), keys.end(), [&tag](const QString& key) { return key.contains(tag); }));
        // The first group without keys ends the search, so a sector beyond the described ones gets
        // an empty name, which EditWriteProtect takes as failure.
        if (count == 0)
            return QString();
        if (sector < before + count)
            return QStringLiteral("WP%1[%2]").arg(k).arg(sector - before);
        before += count;
    }
}

int VexaMCU::EditWriteProtect(uint8_t count, const uint8_t* numbers)
{
    // The cached image is the base of the edit and is not read again here, so it must still match
    // the chip.
    if (!optionBytesValid || !registerInfo) {
        logError(QStringLiteral("Write protection: the option bytes were not read"));
        return 0;
    }
    OPBMap image = *optionBytes;
    const QMap<QString, BitFieldItem> fields = registerInfo->bitFields();
    // All fields are patched before the single write below, so one unknown sector fails the
    // request with nothing sent to the chip.
    for (int n = 0; n < count; ++n) {
        const QString name = WriteProtectFieldName(numbers[n]);
        if (name.isEmpty())
            return 0;
        const BitFieldItem* field = nullptr;
        for (const BitFieldItem& f : fields)
            if (f.name == name)
                field = &f;
        if (!field)
            return 0;
        const RegisterItem reg = registerInfo->getRegister(field->registerName);
        if (reg.name.isEmpty())
            return 0;
        // A cleared field means write-protected here; EditWriteUnprotect inserts 0xFF instead.
        if (!PatchField(image, reg, field->bitOffset.toInt(), field->bitWidth.toInt(), 0))
            return 0;
    }
    if (!Qz_BL_SetOptionBytes(&image, 1))
        return 0;
    *optionBytes = image;
    return 1;
}

int VexaMCU::EditWriteUnprotect()
{
    if (!optionBytesValid || !registerInfo || !pageMap) {
        logError(QStringLiteral("Write unprotection: the option bytes were not read"));
        return 0;
    }
    OPBMap image = *optionBytes;
    const QMap<QString, ProtectArea> areas = registerInfo->protectAreas();
    const QMap<QString, BitFieldItem> fields = registerInfo->bitFields();
    for (const FlashPage& page : pageMap->pages) {
        QString key;
        // A page belongs to an area when both start at the same address. Pages that start no area,
        // or whose area has no bit field, are skipped, since one area may span several pages.
        for (auto it = areas.constBegin(); it != areas.constEnd(); ++it)
            if (it->startAddress == page.start)
                key = it.key();
        if (key.isEmpty() || !fields.contains(key))
            continue;
        const BitFieldItem field = fields.value(key);
        const RegisterItem reg = registerInfo->getRegister(field.registerName);
        if (reg.name.isEmpty())
            return 0;
        if (!PatchField(image, reg, field.bitOffset.toInt(), field.bitWidth.toInt(), 0xFF))
            return 0;
    }
    if (!Qz_BL_SetOptionBytes(&image, 1))
        return 0;
    *optionBytes = image;
    return 1;
}

// Relies on option bytes already decoded into registerInfo and on readProtected being current, so
// it belongs after a protection check. Readability is the same for all pages, while writability is
// looked up by page range.
void VexaMCU::Qz_BL_UpdatePageProtection()
{
    if (!pageMap || !registerInfo)
        return;
    for (FlashPage& page : pageMap->pages) {
        page.writable = registerInfo->protectValueForRange(page.start, page.end, 0);
        page.readable = readProtected ? 0 : 1;
    }
}


// Returns 0 so that callers can log and fail in a single return statement.
int VexaMCU::MissingOptionBlock(uint32_t address)
{
    logError(QStringLiteral("Option bytes: the image has no block at 0x%1").arg(hexAddress(address)));
    return 0;
}

bool VexaMCU::WriteBlockWhole(uint32_t address, const OPBytesRawBlock& block)
{
    if (!blProtocol)
        return false;
    // The length must fit the fixed block buffer, because the protocol is told to send that many
    // bytes from it.
    if (block.length > uint32_t(kOptionBlockBytes)) {
        logError(QStringLiteral("Option bytes: block 0x%1 is longer than %2 bytes")
                     .arg(hexAddress(address)).arg(kOptionBlockBytes));
        return false;
    }
    return blProtocol->BL_WriteBlock(address, int(block.length), block.data) == 0;
}

void VexaMCU::PauseAndReconnect()
{
    Sleep::pause(1500);
    if (blProtocol)
        blProtocol->BL_Connect();
}

int VexaMCU::WriteOptionImage(const OPBMap& image, uint32_t unprotectedCode, bool reloadAfterEach,
                              const OptionBlockWriter& write)
{
    uint32_t regOffset = 0;
    // The security register is located before anything is sent, so an unusable description fails
    // with the chip untouched. A failure later in the loop leaves the earlier blocks written.
    if (!blProtocol || !registerInfo || !LocateSecurityField(&regOffset))
        return 0;
    if (image.isEmpty())
        return MissingOptionBlock(optionByteBase);
    for (auto it = image.constBegin(); it != image.constEnd(); ++it) {
        // A supplied writer replaces the default whole-block write, and its true result counts as
        // success.
        if (!(write ? write(it.key(), it.value()) : WriteBlockWhole(it.key(), it.value())))
            return 0;
        // Only the block at optionByteBase carries the security field, and the cached state
        // follows it after the write was accepted.
        if (it.key() == optionByteBase)
            TakeSecurityField(it.value(), regOffset, unprotectedCode);
        if (reloadAfterEach)
            PauseAndReconnect();
    }
    return 1;
}

int VexaMCU::WriteOptionBlockOf(const OPBMap& image, uint32_t address, uint32_t unprotectedCode,
                                const OptionBlockWriter& write)
{
    uint32_t regOffset = 0;
    if (!blProtocol || !registerInfo || !LocateSecurityField(&regOffset))
        return 0;
    // Writes one block of the image and ignores the others; an address the image does not hold is
    // logged and fails before any transfer.
    const auto it = image.constFind(address);
    if (it == image.constEnd())
        return MissingOptionBlock(address);
    if (!(write ? write(it.key(), it.value()) : WriteBlockWhole(it.key(), it.value())))
        return 0;
    if (address == optionByteBase)
        TakeSecurityField(it.value(), regOffset, unprotectedCode);
    return 1;
}

bool VexaMCU::ReadOptionImage(const OptionBlockReader& read, const std::function<bool(uint32_t)>& take)
{
    // The old image is dropped before the first check, so a failed read cannot leave stale bytes
    // marked valid. Blocks read before a failure may remain in the map, but optionBytesValid stays
    // 0.
    optionBytes->clear();
    optionBytesValid = 0;
    if (!registerInfo || !blProtocol)
        return false;
    const QMap<quint32, MemoryBlockInfo> blocks = registerInfo->memoryBlocks();
    if (blocks.isEmpty())
        return false;
    for (const MemoryBlockInfo& info : blocks) {
        // A take filter leaves out the blocks it rejects; without one, all described blocks are
        // read.
        if (take && !take(info.baseAddress))
            continue;
        if (info.length > uint32_t(kOptionBlockBytes)) {
            logError(QStringLiteral("Option-byte block 0x%1 is longer than %2 bytes")
                         .arg(hexAddress(info.baseAddress)).arg(kOptionBlockBytes));
            return false;
        }
        OPBytesRawBlock block;
        block.address = info.baseAddress;
        block.length = info.length;
        const bool ok = read ? read(block.address, block.length, block.data)
                             : blProtocol->BL_ReadBlock(block.address, int(block.length), block.data) == 0;
        if (!ok)
            return false;
        optionBytes->insert(block.address, block);
    }
    // Bytes that fit none of the description's layouts decode to nothing: a
    // read that says nothing about protection is a failed read.
    return registerInfo->decodeOptionBytes(*optionBytes) != 0;
}
