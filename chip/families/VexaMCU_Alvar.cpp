/*
 * Reads, edits and writes the option bytes of one chip family and derives page and read protection
 * from them. An edit starts with a fresh read, which also fills the status flags and
 * securityField, then patches a copy of the image, writes it, and only after success stores the
 * copy and decodes it into the register model. Over UART, protection changes are single boot
 * loader commands instead; DFU and HIDIap remove read protection through the option-byte edit.
 */
#include "chip/families/VexaMCU_Alvar.h"

#include "chip/VexaMCUInternal.h"
#include "platform/Sleep.h"
#include "protocol/ProtocolGlobals.h"
#include "protocol/UART_BLProtocol.h"
#include "regmodel/families/RegisterInfo_Alvar.h"

#include <algorithm>
#include <vector>

using namespace vexamcu_detail;

// The register model made here has to be a RegisterInfo_Alvar, since wrpModel and the page
// protection update find the WRP areas by casting to that type.
VexaMCU_Alvar::VexaMCU_Alvar()
{
    optionByteBase = 0x40022040u;
    // The base made a plain model; this family reads its WRP ranges.
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfo_Alvar(params));
}

VexaMCU_Alvar::~VexaMCU_Alvar() = default;

// Asks the chip nothing, so it cannot fail; a null kb is skipped and the result is still 1.
int VexaMCU_Alvar::SizeFromDatabase(int sizeKB, int* kb)
{
    if (kb)
        *kb = sizeKB;
    return 1;
}

int VexaMCU_Alvar::Qz_BL_GetFlashSize(int* kb) { return SizeFromDatabase(params.flashSizeKB, kb); }

int VexaMCU_Alvar::Qz_BL_GetSRAMSize(int* kb) { return SizeFromDatabase(int(params.sramSizeKB), kb); }

// Null when registerInfo is empty or holds another model; EditWrpAreasEmpty then gives up with 0.
RegisterInfo_Alvar* VexaMCU_Alvar::wrpModel() const
{
    return dynamic_cast<RegisterInfo_Alvar*>(registerInfo.get());
}

// Works from the model's WRP areas and readProtected as they stand and sends nothing to the chip,
// so both must be up to date before the call. Without an Alvar model, pages count as writable.
void VexaMCU_Alvar::UpdateWrpPageProtection(VexaMCU& mcu)
{
    if (!mcu.pageMap)
        return;
    const auto* model = dynamic_cast<const RegisterInfo_Alvar*>(mcu.registerInfo.get());
    for (FlashPage& page : mcu.pageMap->pages) {
        page.writable = model ? model->isOutsideWrpAreas(page.start, page.end) : 1;
        page.readable = mcu.readProtected ? 0 : 1;
    }
}

void VexaMCU_Alvar::Qz_BL_UpdatePageProtection() { UpdateWrpPageProtection(*this); }

// ---------------------------------------------------------------------------
// Option bytes

bool VexaMCU_Alvar::ReadBlockPieces(uint32_t base, uint32_t length, unsigned char* data)
{
    // A block no longer than the first piece is read in one go.
    const uint32_t first = std::min(length, kFirstPieceBytes);
    if (blProtocol->BL_ReadBlock(base, int(first), data) != 0)
        return false;
    // The second read starts right where the first ended, so unlike the write, the read leaves no
    // gap: 200 bytes come as 148 and 52.
    if (length > kFirstPieceBytes &&
        blProtocol->BL_ReadBlock(base + kFirstPieceBytes, int(length - kFirstPieceBytes), data + kFirstPieceBytes) != 0)
        return false;
    return true;
}

int VexaMCU_Alvar::Qz_BL_GetOptionBytes(int)
{
    // Cleared first, so each early return leaves the image marked as not valid.
    optionBytesValid = 0;
    if (!registerInfo || !blProtocol) {
        optionBytes->clear();
        return 0;
    }
    uint8_t status[4] = {0, 0, 0, 0};
    if (blProtocol->BL_READ(statusRegister, 4, status) == 0) {
        // A word of 0x22 has bits 1 and 5 set and gives 1 for both flags. If the status read
        // fails, the method goes on with the flags' former values.
        const uint32_t word = extractBits(status, int(sizeof status), 0, 0, 32);
        statusProtected = uint8_t((word >> 1) & 1u);
        statusSpcLayout = uint8_t((word >> 5) & 1u);
    }
    // The second block comes in pieces around its factory bytes, the rest whole.
    const auto read = [this](uint32_t address, uint32_t length, uchar* data) {
        return address == extraBlockBase ? ReadBlockPieces(address, length, data)
                                         : blProtocol->BL_ReadBlock(address, int(length), data) == 0;
    };
    if (!ReadOptionImage(read))
        return 0;
    // The status word must be read before this point, because its layout flag decides which field
    // EditSecurityCode will later patch.
    const QString name = statusSpcLayout ? QStringLiteral("SPC") : QStringLiteral("FP[7:0]");
    const QMap<QString, BitFieldItem> fields = registerInfo->bitFields();
    for (const BitFieldItem& f : fields) {
        if (f.name == name) {
            securityField = f;
            break;
        }
    }
    optionBytesValid = 1;
    Qz_BL_EvalReadProtection();
    return 1;
}

// With 200 bytes, 148 go to key and 20 to key + 180, leaving offsets 148 to 179 untouched; with
// 160 bytes only the first 148 go. If the second write fails, the first has already been sent.
bool VexaMCU_Alvar::WriteBlockPieces(uint32_t key, const OPBytesRawBlock& block)
{
    const uint32_t length = block.length;
    // Keeps the writes within the block's data.
    if (length > uint32_t(kOptionBlockBytes))
        return false;
    // The factory bytes between the two pieces are never written; a block
    // that ends inside them has only its first piece.
    const uint32_t first = std::min(length, kFirstPieceBytes);
    if (blProtocol->BL_WriteBlock(key, int(first), block.data) != 0)
        return false;
    if (length > kSecondPieceOffset &&
        blProtocol->BL_WriteBlock(key + kSecondPieceOffset, int(length - kSecondPieceOffset),
                                  block.data + kSecondPieceOffset) != 0)
        return false;
    return true;
}

// Mode 0 writes the whole image, mode 1 only the block at optionByteBase and mode 2 only the one
// at extraBlockBase; other modes send nothing and return 0.
int VexaMCU_Alvar::Qz_BL_SetOptionBytes(OPBMap* image, int mode)
{
    if (!image)
        return 0;
    // The second block goes in pieces around its factory bytes, the rest whole.
    const OptionBlockWriter write = [this](uint32_t key, const OPBytesRawBlock& block) {
        return key == extraBlockBase ? WriteBlockPieces(key, block) : WriteBlockWhole(key, block);
    };
    switch (mode) {
    case 0:
        return WriteOptionImage(*image, kUnprotectedCode, true, write);
    case 1:
        return WriteOptionBlockOf(*image, optionByteBase, kUnprotectedCode, write);
    case 2:
        return WriteOptionBlockOf(*image, extraBlockBase, kUnprotectedCode, write);
    default:
        return 0;
    }
}

int VexaMCU_Alvar::EditSecurityCode(uint32_t code, bool clearBootLock)
{
    if (!registerInfo)
        return 0;
    // Only an image just read from the chip is ever written back.
    if (!Qz_BL_GetOptionBytes(0)) {
        logError(QStringLiteral("Read protection: the option bytes could not be read"));
        return 0;
    }
    // The boot lock is cleared only in the SPC layout; in the other layout the request ends here,
    // before anything is written.
    if (clearBootLock && statusSpcLayout == 0)
        return 0;
    RegisterItem reg = registerInfo->getRegister(securityField.registerName);
    if (reg.name.isEmpty())
        return 0;
    // Points the local copy of the register at the main option block, so the patch lands in the
    // block that mode 1 writes below.
    reg.groupBaseAddress = optionByteBase;
    // Patching a copy keeps optionBytes equal to what was read if a patch or the write fails.
    OPBMap image = *optionBytes;
    if (clearBootLock) {
        RegisterItem firstWord;
        firstWord.name = QStringLiteral("first word");
        firstWord.addressOffset = QStringLiteral("0");
        firstWord.size = QStringLiteral("20");
        firstWord.groupBaseAddress = optionByteBase;
        if (!PatchField(image, firstWord, 15, 1, 0))
            return 0;
    }
    if (!PatchField(image, reg, securityField.bitOffset.toInt(), securityField.bitWidth.toInt(), code))
        return 0;
    // Boot lock and security code are both in the copy by now and go out in the same block write.
    if (!Qz_BL_SetOptionBytes(&image, 1))
        return 0;
    *optionBytes = image;
    registerInfo->decodeOptionBytes(*optionBytes);
    return 1;
}

// Switches off both ranges by giving each a start page above its end page. Returns 1 without
// writing when neither range protects anything.
int VexaMCU_Alvar::EditWrpAreasEmpty()
{
    RegisterInfo_Alvar* model = wrpModel();
    if (!model)
        return 0;
    if (!Qz_BL_GetOptionBytes(0)) {
        logError(QStringLiteral("Write unprotection: the option bytes could not be read"));
        return 0;
    }
    const QStringList names = model->wrpFieldNames();
    const QMap<QString, BitFieldItem> fields = registerInfo->bitFields();
    const auto fieldNamed = [&](const QString& name, BitFieldItem* out) {
        for (const BitFieldItem& f : fields)
            if (f.name == name) {
                *out = f;
                return true;
            }
        return false;
    };
    OPBMap image = *optionBytes;
    bool changed = false;
    for (int area = 0; area < 2; ++area) {
        const ProtectArea a = area == 0 ? model->wrp0Area() : model->wrp1Area();
        // The end address is inclusive, so the smallest active range spans one page unit: with
        // 2048-byte units and a start of 0x08001000 it ends at 0x080017FF, and a lower end means
        // an empty range.
        if (a.endAddress < quint32(a.startAddress + model->pageUnit() - 1u))
            continue;  // this range protects nothing
        // An end page below the start page switches the range off.
        BitFieldItem start, end;
        // The names are used as start and end pairs: area 0 takes entries 0 and 1, area 1 takes 2
        // and 3.
        if (!fieldNamed(names.at(2 * area), &start) || !fieldNamed(names.at(2 * area + 1), &end)) {
            logError(QStringLiteral("Write unprotection: the description has no %1 field").arg(names.at(2 * area)));
            return 0;
        }
        const int startWidth = start.bitWidth.toInt();
        // A 7-bit start field gets 0x7F while the end gets 0. Widths of 32 or more are handled
        // apart because shifting a 32-bit value by 32 is undefined.
        const uint32_t allOnes = startWidth >= 32 ? 0xFFFFFFFFu : (1u << std::max(startWidth, 0)) - 1u;
        for (const auto& [field, value] : {std::make_pair(start, allOnes), std::make_pair(end, 0u)}) {
            const RegisterItem reg = registerInfo->getRegister(field.registerName);
            if (reg.name.isEmpty())
                return 0;
            if (!PatchField(image, reg, field.bitOffset.toInt(), field.bitWidth.toInt(), value))
                return 0;
        }
        changed = true;
    }
    if (!changed)
        return 1;  // no page is write-protected
    if (!Qz_BL_SetOptionBytes(&image, 1))
        return 0;
    *optionBytes = image;
    registerInfo->decodeOptionBytes(*optionBytes);
    return 1;
}

// ---------------------------------------------------------------------------
// Protection

int VexaMCU_Alvar::Qz_BL_EvalReadProtection()
{
    // Relies on the flag from the last status read, not on the security code, and sends nothing to
    // the chip.
    const int prot = registerInfo && !registerInfo->bitFields().isEmpty() && statusProtected == 1 ? 1 : 0;
    readProtected = prot;
    return prot;
}

// The boot loader call reports success as 0, which is turned into 1 here. On DFU and HIDIap the
// boot lock is cleared along with the code, so the edit needs the SPC layout.
int VexaMCU_Alvar::Qz_BL_ReadoutUnprotect()
{
    switch (linkType) {
    case LinkType::UART: {
        auto* uart = dynamic_cast<UART_BLProtocol*>(blProtocol.get());
        return uart && uart->BL_ReadoutUnprotectSingleAck() == 0 ? 1 : 0;
    }
    case LinkType::DFU:
    case LinkType::HIDIap:
        return EditSecurityCode(kUnprotectedCode, true);
    default:
        return 0;
    }
}

// Works over UART only; on other links it returns 0 without sending anything.
int VexaMCU_Alvar::Qz_BL_ReadoutProtect()
{
    if (linkType != LinkType::UART)
        return 0;
    auto* uart = dynamic_cast<UART_BLProtocol*>(blProtocol.get());
    return uart && uart->BL_ReadoutProtectSingleAck() == 0 ? 1 : 0;
}

// Also limited to UART, with the boot loader's 0 for success turned into 1.
int VexaMCU_Alvar::Qz_BL_WriteUnprotect()
{
    if (linkType != LinkType::UART)
        return 0;
    auto* uart = dynamic_cast<UART_BLProtocol*>(blProtocol.get());
    return uart && uart->BL_WriteUnprotectSingleAck() == 0 ? 1 : 0;
}
