#include "chip/VexaMCU.h"

#include "chip/ChipSleep.h"
#include "link/InterfaceAbstract.h"
#include "platform/Log.h"
#include "platform/chipdb/VexaMCU_DLL.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "protocol/ProtocolGlobals.h"
#include "protocol/UART_BLProtocol.h"

#include <QStringList>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

void logInfo(const QString& text) { Logging(nullptr, 0, nullptr).info() << text; }
void logError(const QString& text) { Logging(nullptr, 0, nullptr).error() << text; }

QString hexAddress(uint32_t address) { return QString::number(address, 16).toUpper(); }

// The largest block an option-byte or OTP read may ask for; a description
// that names more lies about its sizes.
constexpr uint32_t kMaxOtpBytes = 1u << 20;

} // namespace

// ---------------------------------------------------------------------------
// Construction

VexaMCU::VexaMCU()
    : optionBytes(new OPBMap()),
      pageMap(new FlashPageMap(params)),
      registerInfo(new RegisterInfo(params)),
      exProgramer(new ExProgramer(nullptr))
{
}

VexaMCU::~VexaMCU()
{
    if (registerInfo) {
        registerInfo->clearOTPBlockData();
        registerInfo->clearOTPLockData();
    }
    // Owned objects go once each, in the order the chip made them known.
    pageMap.reset();
    registerInfo.reset();
    optionBytes.reset();
    blProtocol.reset();
    exProgramer.reset();
    dfuMemoryMaps.clear();
}

// ---------------------------------------------------------------------------
// Progress

void VexaMCU::ResetProgress(int total)
{
    bytesTotal = total;
    bytesDone = 0;
    percent = 0;
    errorFlag = 0;
}

void VexaMCU::UpdateProgress()
{
    const int total = bytesTotal;
    if (total > 0)
        percent = int(int64_t(bytesDone) * 100 / total);
}

void VexaMCU::AdvanceProgress(int n)
{
    bytesDone += n;
    UpdateProgress();
}

// ---------------------------------------------------------------------------
// Protocol factory

void VexaMCU::CreateProtocol(int type, int interfaceKind)
{
    linkType = type;
    switch (type) {
    case 0: // UART
        blProtocol.reset(); // the old protocol and its link go first
        blProtocol.reset(new UART_BLProtocol(interfaceKind));
        return;
    // The other link types get their protocol here as each class joins the build:
    // 1 IIC_BLProtocol, 2 and 3 DFU_BLProtocol, 4 IAP_BLProtocol, 5 CAN_BLProtocol,
    // 6 LIN_BLProtocol, 7 DAPLINK_BLProtocol, 8 OSPI_BLProtocol, 9 SPI_BLProtocol.
    default:
        // No protocol class for this link type: the old object stays.
        logError(QStringLiteral("CreateProtocol: no protocol for link type %1").arg(type));
        return;
    }
}

// ---------------------------------------------------------------------------
// Identification

int VexaMCU::Connect()
{
    if (!blProtocol)
        return 20;
    return blProtocol->BL_Connect();
}

int VexaMCU::ReadCommandList()
{
    return blProtocol && blProtocol->BL_GetCommand() == 0 ? 1 : 0;
}

int VexaMCU::Qz_BL_NoEraseCommand()
{
    return blProtocol && blProtocol->BL_CheckEraseCommand() == 0 ? 1 : 0;
}

int VexaMCU::LoadParamsFromDll()
{
    params.series = VexaMCU_GetMCUSeries();
    params.core = VexaMCU_GetMCUCore();
    const int idSize = std::clamp(VexaMCU_GetMCUIDSize(), 0, 8);
    const unsigned char* id = VexaMCU_GetMCUID();
    if (id)
        std::memcpy(params.id.data(), id, size_t(idSize));
    const char* partNo = VexaMCU_GetMCUPartNo();
    params.partNo = partNo ? QString::fromUtf8(partNo) : QString();
    params.flashSizeKB = VexaMCU_GetFlashSize();
    params.dataFlashSize = VexaMCU_GetDFlashSize();
    params.rramSize = VexaMCU_GetRRamSize();
    params.pagesPerSector = VexaMCU_GetPagePerSector();
    params.pageSize = VexaMCU_GetPageSize();
    params.pageCount = VexaMCU_GetPageNumber();
    params.sramSizeKB = uint16_t(VexaMCU_GetSRAMSize());
    params.base = VexaMCU_GetBase(0);
    params.bank1PageCount = VexaMCU_GetBank1PageNumber();
    params.bank2PageCount = VexaMCU_GetBank2PageNumber();
    return 1;
}

namespace {

void deriveEnds(VexaMCU& mcu)
{
    mcu.flashEnd = mcu.flashBase + uint32_t(mcu.params.flashSizeKB) * 1024u - 1u;
    mcu.params.flashEnd = mcu.flashEnd;
    mcu.sramEnd = mcu.sramBase + uint32_t(mcu.params.sramSizeKB) * 1024u - 1u;
    mcu.pageMap->SetParams(mcu.params);
    mcu.registerInfo->setMcuParams(mcu.params);
}

} // namespace

int VexaMCU::InitByMcuId()
{
    if (!blProtocol)
        return 0;
    if (blProtocol->BL_GetID(params.id.data()) != 0)
        return 0;
    if (VexaMCU_InitParaByMCUID(params.id.data()) == 0)
        return 0;
    LoadParamsFromDll();
    deriveEnds(*this);
    writeChunk = blProtocol->downloadSize;
    return 1;
}

int VexaMCU::InitByPartNo(const char* partNo)
{
    if (!partNo || VexaMCU_InitParaByPartNo(partNo) == 0)
        return 0;
    LoadParamsFromDll();
    deriveEnds(*this);
    return 1;
}

namespace {

// A 16-bit little-endian size register in KB.
int readSizeRegister(FuntionProtocolAbstract* protocol, uint32_t address, int* kb)
{
    if (!protocol)
        return 0;
    if (InterfaceAbstract* link = protocol->transport)
        link->SetTimeOut(link->timeoutMs);
    uint8_t bytes[2] = {0, 0};
    if (protocol->BL_READ(address, 2, bytes) != 0)
        return 0;
    if (kb)
        *kb = int(bytes[0]) | (int(bytes[1]) << 8);
    return 1;
}

} // namespace

int VexaMCU::Qz_BL_GetFlashSize(int* kb)
{
    if (g_LinkType == 2 || g_LinkType == 4) {
        if (kb)
            *kb = params.flashSizeKB;
        return 1;
    }
    return readSizeRegister(blProtocol.get(), flashSizeRegister, kb);
}

int VexaMCU::Qz_BL_GetSRAMSize(int* kb)
{
    if (g_LinkType == 2 || g_LinkType == 4) {
        if (kb)
            *kb = params.sramSizeKB;
        return 1;
    }
    return readSizeRegister(blProtocol.get(), sramSizeRegister, kb);
}

void VexaMCU::Qz_BL_SetPacketSize(int) {}

// ---------------------------------------------------------------------------
// Chunked transfers

int VexaMCU::Qz_BL_ReadData(uint32_t address, uint8_t* buffer, uint32_t length)
{
    if (!blProtocol || (!buffer && length > 0))
        return 0;
    const int c = blProtocol->uploadSize;
    if (c <= 0)
        return 0;
    readChunk = c;
    const uint32_t chunk = uint32_t(c);
    const uint32_t full = length / chunk;
    for (uint32_t i = 0; i < full; ++i) {
        if (stopRequested)
            return 0;
        if (blProtocol->BL_READ(address, c, buffer) != 0) {
            logError(QStringLiteral("Qz_BL_ReadData Failed"));
            return 0;
        }
        address += chunk;
        buffer += chunk;
        logInfo(QStringLiteral("Qz_BL_ReadData UploadAddress is 0x%1").arg(hexAddress(address)));
        AdvanceProgress(c);
    }
    const uint32_t r = length % chunk;
    if (r != 0) {
        if (stopRequested)
            return 0;
        if (blProtocol->BL_READ(address, int(r), buffer) != 0) {
            logError(QStringLiteral("Qz_BL_ReadData Remaining Failed"));
            return 0;
        }
        logInfo(QStringLiteral("Qz_BL_ReadData Remaining UploadPageSize is %1").arg(r));
        AdvanceProgress(int(r));
    }
    return 1;
}

int VexaMCU::Qz_BL_Write(const uint8_t* data, uint32_t length, uint32_t address)
{
    logInfo(QStringLiteral("Qz_BL_Write DataLength is %1").arg(length));
    if (length == 0 || !data || !blProtocol)
        return 0;
    if (g_LinkType == 4)
        ResetProgress(int(length));
    const int c = blProtocol->downloadSize;
    if (c <= 0)
        return 0;
    writeChunk = c;
    const uint32_t chunk = uint32_t(c);
    const uint32_t full = length / chunk;
    for (uint32_t i = 0; i < full; ++i) {
        if (stopRequested)
            return 0;
        if (blProtocol->BL_WRITE(address, c, data, 0) != 0) {
            logError(QStringLiteral("Qz_BL_Write Failed"));
            return 0;
        }
        address += chunk;
        logInfo(QStringLiteral("Qz_BL_Write DownloadAddress is 0x%1").arg(hexAddress(address)));
        data += chunk;
        AdvanceProgress(c);
    }
    const uint32_t r = length % chunk;
    if (r != 0) {
        if (stopRequested)
            return 0;
        if (blProtocol->BL_WRITE(address, int(r), data, 0) != 0) {
            logError(QStringLiteral("Qz_BL_Write Remaining Failed"));
            return 0;
        }
        AdvanceProgress(int(r));
    }
    return 1;
}

int VexaMCU::Qz_BL_VerifyData(const uint8_t* expected, uint32_t length, uint32_t address)
{
    if (length == 0 || !expected || !blProtocol)
        return 0;
    ResetProgress(int(length));
    const int c = blProtocol->uploadSize;
    if (c <= 0)
        return 0;
    readChunk = c;
    const uint32_t chunk = uint32_t(c);
    // One chunk at a time is all the comparison needs.
    std::vector<uint8_t> got;
    try {
        got.resize(chunk);
    } catch (const std::bad_alloc&) {
        errorFlag = 0;
        return 0;
    }
    const uint32_t full = length / chunk;
    for (uint32_t i = 0; i < full; ++i) {
        if (stopRequested)
            return 0;
        if (blProtocol->BL_READ(address, c, got.data()) != 0)
            return 0;
        if (std::memcmp(got.data(), expected, chunk) != 0) {
            errorFlag = 1;
            return 0;
        }
        address += chunk;
        expected += chunk;
        AdvanceProgress(c);
        logInfo(QStringLiteral("Qz_BL_VerifyData UploadAddress is 0x%1").arg(hexAddress(address)));
    }
    const uint32_t r = length % chunk;
    if (r != 0) {
        if (stopRequested)
            return 0;
        if (blProtocol->BL_READ(address, int(r), got.data()) != 0) {
            logError(QStringLiteral("Qz_BL_VerifyData Remaining Data Read Failed"));
            return 0;
        }
        if (std::memcmp(got.data(), expected, r) != 0) {
            errorFlag = 1;
            return 0;
        }
        AdvanceProgress(int(r));
        logInfo(QStringLiteral("Qz_BL_VerifyData Read Remaining Address is 0x%1").arg(hexAddress(address + r)));
    }
    bytesDone = int(bytesTotal);
    percent = 100;
    return 1;
}

int VexaMCU::Qz_BL_Download(const uint8_t* data, int length, uint32_t address, int trimFF)
{
    if (length <= 0 || !data || !pageMap)
        return 0;
    uint32_t n = uint32_t(length);
    if (trimFF) {
        while (n > 0 && data[n - 1] == 0xFF)
            --n;
        if (n == 0)
            return 1;
    }
    uint16_t first = 0;
    uint16_t last = 0;
    if (!pageMap->PageOfAddress(address, &first)) {
        logError(QStringLiteral("Qz_BL_Download: address 0x%1 lies in no flash page").arg(hexAddress(address)));
        return 0;
    }
    if (!pageMap->LastPageOfRange(address, n, &last)) {
        logError(QStringLiteral("Qz_BL_Download: the image leaves the flash map or crosses a gap"));
        return 0;
    }
    if (last < first) {
        logError(QStringLiteral("Qz_BL_Download: the image ends before the page it starts in"));
        return 0;
    }
    // Each page is written at its start plus the first page's offset: the pages
    // between must be there and follow one another, or data would land elsewhere.
    for (int i = first; i < last; ++i) {
        const auto cur = pageMap->pages.constFind(i);
        const auto next = pageMap->pages.constFind(i + 1);
        if (cur == pageMap->pages.constEnd() || next == pageMap->pages.constEnd()
            || uint64_t(cur->end) + 1 != next->start) {
            logError(QStringLiteral("Qz_BL_Download: flash pages %1 to %2 are not contiguous").arg(first).arg(last));
            return 0;
        }
    }
    ResetProgress(int(n));
    const uint32_t offset = address - pageMap->pages.value(first).start;
    uint32_t remaining = n;
    for (int i = first; i <= last; ++i) {
        if (remaining == 0)
            return 1;
        if (stopRequested)
            return 0;
        const FlashPage page = pageMap->pages.value(i);
        const uint32_t at = page.start + offset;
        const uint32_t piece = i == last ? remaining : std::min(page.size, remaining);
        if (!Qz_BL_Write(data, piece, at))
            return 0;
        data += piece;
        remaining -= piece;
    }
    return 1;
}

int VexaMCU::Qz_BL_UploadPages(FlashPageMap map, uint8_t* buffer, QString filter)
{
    if (!buffer)
        return 0;
    const auto matches = [&filter](const FlashPage& p) { return filter.isEmpty() || p.type.contains(filter); };
    int64_t total = 0;
    for (const FlashPage& p : map.pages)
        if (matches(p))
            total += p.size;
    ResetProgress(int(std::min<int64_t>(total, INT32_MAX)));
    for (const FlashPage& p : map.pages) {
        if (!matches(p))
            continue;
        if (stopRequested)
            return 0;
        if (!Qz_BL_ReadData(p.start, buffer, p.size)) {
            // A stop request is not a failure on data.
            if (!stopRequested)
                errorFlag = 1;
            return 0;
        }
        buffer += p.size;
    }
    return 1;
}

FlashPageMap VexaMCU::Qz_BL_SelectPages(FlashPageMap map, QString filter)
{
    FlashPageMap selected(map.params);
    for (auto it = map.pages.constBegin(); it != map.pages.constEnd(); ++it)
        if (filter.isEmpty() || it->type.contains(filter))
            selected.pages.insert(it.key(), it.value());
    return selected;
}

// ---------------------------------------------------------------------------
// Erases

int VexaMCU::Qz_BL_FullErase()
{
    int ok = 0;
    if (linkType == 2 || linkType == 3)
        ok = pageMap ? Qz_BL_ErasePages(*pageMap) : 0;
    else
        ok = blProtocol && blProtocol->BL_MassErase(params.series) == 0;
    if (!ok) {
        errorFlag = 1;
        return 0;
    }
    return 1;
}

namespace {

template <typename Erase>
int specialErase(VexaMCU& mcu, Erase erase)
{
    if (!mcu.blProtocol || erase(*mcu.blProtocol) != 0) {
        mcu.errorFlag = 1;
        return 0;
    }
    return 1;
}

} // namespace

int VexaMCU::Qz_BL_FullRRAMErase()
{
    return specialErase(*this, [this](FuntionProtocolAbstract& p) { return p.BL_EraseFullRRAM(params.series); });
}

int VexaMCU::Qz_BL_AllFlashErase()
{
    return specialErase(*this, [this](FuntionProtocolAbstract& p) { return p.BL_EraseAllFlash(params.series); });
}

int VexaMCU::Qz_BL_Bank0Erase()
{
    return specialErase(*this, [this](FuntionProtocolAbstract& p) { return p.BL_EraseBank0(params.series); });
}

int VexaMCU::Qz_BL_Bank1Erase()
{
    return specialErase(*this, [this](FuntionProtocolAbstract& p) { return p.BL_EraseBank1(params.series); });
}

int VexaMCU::Qz_BL_DFlashErase()
{
    return specialErase(*this, [this](FuntionProtocolAbstract& p) { return p.BL_EraseDFlash(params.series); });
}

int VexaMCU::Qz_BL_EraseRange(uint32_t address, uint32_t length)
{
    ResetProgress(int(length));
    if (length == 0 || !blProtocol || !pageMap)
        return 0;
    // 64-bit so a range at the top of the address space neither ends early nor loops.
    uint64_t a = address;
    const uint64_t end = uint64_t(address) + length;
    while (a < end) {
        uint16_t index = 0;
        if (!pageMap->PageOfAddress(uint32_t(a), &index)) {
            logError(QStringLiteral("Qz_BL_EraseRange: address 0x%1 lies in no flash page").arg(hexAddress(uint32_t(a))));
            return 0;
        }
        const FlashPage page = pageMap->pages.value(index);
        if (blProtocol->BL_ErasePage(uint32_t(a), index, params.series) != 0)
            return 0;
        AdvanceProgress(int(page.size));
        const uint64_t next = uint64_t(page.start) + page.size;
        // A page that does not reach past a would repeat the same erase forever.
        if (next <= a) {
            logError(QStringLiteral("Qz_BL_EraseRange: flash page %1 has no size").arg(index));
            return 0;
        }
        a = next;
    }
    bytesDone = int(bytesTotal);
    percent = 100;
    return 1;
}

int VexaMCU::Qz_BL_ErasePages(FlashPageMap map)
{
    ResetProgress(map.pages.size());
    if (!blProtocol)
        return map.pages.isEmpty() ? 1 : 0;
    for (auto it = map.pages.constBegin(); it != map.pages.constEnd(); ++it) {
        if (blProtocol->BL_ErasePage(it->start, it.key(), params.series) != 0)
            return 0;
        AdvanceProgress(1);
    }
    return 1;
}

int VexaMCU::Qz_BL_GetBootBoundaryAddress(int* address)
{
    if (!blProtocol)
        return 20;
    return blProtocol->BL_GetBootBoundary(address);
}

int VexaMCU::Qz_BL_IAPErasePages(FlashPageMap map)
{
    ResetProgress(map.pages.size());
    if (!blProtocol || map.pages.isEmpty())
        return 0;
    // Every page asked for must be erased; the first refusal ends the erase.
    for (const FlashPage& p : map.pages) {
        if (blProtocol->BL_EraseRange(p.start, p.size) != 0) {
            logError(QStringLiteral("Qz_BL_IAPErasePages: page at 0x%1 not erased").arg(hexAddress(p.start)));
            errorFlag = 1;
            return 0;
        }
        AdvanceProgress(1);
    }
    return 1;
}

int VexaMCU::Qz_BL_IAPEraseRange(uint32_t address, uint32_t length)
{
    ResetProgress(1);
    if (!blProtocol)
        return 0;
    const int status = blProtocol->BL_EraseRange(address, length);
    AdvanceProgress(1);
    ChipSleep::pause(500);
    return status == 0 ? 1 : 0;
}

int VexaMCU::Qz_BL_IAPReserved24()
{
    return blProtocol && blProtocol->BL_IapReserved24() == 0 ? 1 : 0;
}

int VexaMCU::Qz_BL_JumpToRun(uint32_t address)
{
    return blProtocol && blProtocol->BL_JumpToRun(address) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Read protection

int VexaMCU::Qz_BL_ProbeReadProtection()
{
    if (blProtocol) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (blProtocol->BL_CheckReadable() == 0) {
                readProtected = 0;
                return 0;
            }
        }
    }
    readProtected = 1;
    return 1;
}

int VexaMCU::Qz_BL_CheckReadProtection()
{
    if (g_LinkType != 2)
        return Qz_BL_ProbeReadProtection();
    if (!Qz_BL_GetOptionBytes(0)) {
        // Option bytes that cannot be read count as protected.
        readProtected = 1;
        return 1;
    }
    return Qz_BL_EvalReadProtection();
}

int VexaMCU::Qz_BL_EvalReadProtection()
{
    const int prot = registerInfo && !registerInfo->bitFields().isEmpty() && securityField.value != 0xA5 ? 1 : 0;
    readProtected = prot;
    return prot;
}

int VexaMCU::Qz_BL_IAPReadProtectionState()
{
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
    switch (g_LinkType) {
    case 0: case 1: case 5: case 9:
        return blProtocol && blProtocol->BL_ReadoutUnprotect() == 0 ? 1 : 0;
    case 2: case 4:
        return EditSecurityField(0xA5);
    default:
        return 0;
    }
}

int VexaMCU::Qz_BL_ReadoutProtect()
{
    switch (g_LinkType) {
    case 0: case 1: case 9:
        return blProtocol && blProtocol->BL_ReadoutProtect() == 0 ? 1 : 0;
    case 2:
        return EditSecurityField(0xAF);
    default:
        return 0;
    }
}

int VexaMCU::Qz_BL_WriteUnprotect()
{
    switch (g_LinkType) {
    case 0: case 1: case 9:
        return blProtocol && blProtocol->BL_WriteUnprotect() == 0 ? 1 : 0;
    case 2:
        return EditWriteUnprotect();
    default:
        return 0;
    }
}

int VexaMCU::Qz_BL_WriteUnprotectCNVM()
{
    switch (g_LinkType) {
    case 0: case 9:
        return blProtocol && blProtocol->BL_WriteUnprotectCNVM() == 0 ? 1 : 0;
    default:
        return 0;
    }
}

int VexaMCU::Qz_BL_WriteProtect(uint8_t count, const uint8_t* numbers)
{
    if (count > 0 && !numbers)
        return 0;
    switch (g_LinkType) {
    case 0: case 1: case 9:
        return blProtocol && blProtocol->BL_WriteProtect(count, numbers) == 0 ? 1 : 0;
    case 2:
        return EditWriteProtect(count, numbers);
    default:
        return 0;
    }
}

int VexaMCU::Qz_BL_WriteProtectCNVM(uint8_t count, const uint8_t* numbers)
{
    if (count > 0 && !numbers)
        return 0;
    switch (g_LinkType) {
    case 0: case 9:
        return blProtocol && blProtocol->BL_WriteProtectCNVM(count, numbers) == 0 ? 1 : 0;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Option bytes

int VexaMCU::Qz_BL_GetOptionBytes(int)
{
    optionBytes->clear();
    optionBytesValid = 0;
    if (!registerInfo || !blProtocol)
        return 0;
    const int n = registerInfo->memoryBlocks().size();
    if (n < 1)
        return 0;
    std::vector<quint32> bases(size_t(n), 0);
    std::vector<quint32> lengths(size_t(n), 0);
    registerInfo->listMemoryBlocks(bases.data(), lengths.data());
    for (int i = 0; i < n; ++i) {
        OPBytesRawBlock block;
        block.address = bases[size_t(i)];
        block.length = lengths[size_t(i)];
        if (block.length > uint32_t(kOptionBlockBytes)) {
            logError(QStringLiteral("Option-byte block 0x%1 is longer than %2 bytes")
                         .arg(hexAddress(block.address)).arg(kOptionBlockBytes));
            return 0;
        }
        if (blProtocol->BL_ReadBlock(block.address, int(block.length), block.data) != 0)
            return 0;
        optionBytes->insert(block.address, block);
    }
    registerInfo->decodeOptionBytes(*optionBytes);
    const QMap<QString, BitFieldItem> fields = registerInfo->bitFields();
    for (const BitFieldItem& f : fields) {
        if (f.name.toUpper().contains(QLatin1String("SPC")) && f.brief.toUpper().contains(QLatin1String("SECURITY"))) {
            securityField = f;
            break;
        }
    }
    optionBytesValid = 1;
    Qz_BL_EvalReadProtection();
    return 1;
}

bool VexaMCU::PatchField(OPBMap& image, const RegisterItem& reg, int bitOffset, int bitWidth, uint32_t value) const
{
    auto block = image.find(reg.groupBaseAddress);
    if (block == image.end())
        return false;
    const uint32_t regOffset = RegNumber::hexU32(reg.addressOffset);
    const int regSize = int(RegNumber::hexU32(reg.size));
    // The register and the field must lie inside the bytes the block writes
    // back; otherwise the edit would be dropped while reported done.
    if (regSize < 1 || regSize > 32 || bitOffset < 0 || bitWidth < 1 || bitWidth > regSize
        || bitOffset > regSize - bitWidth)
        return false;
    const uint32_t validBytes = std::min<uint32_t>(block->length, uint32_t(kOptionBlockBytes));
    const uint32_t regBytes = uint32_t(regSize + 7) / 8;
    if (regOffset >= validBytes || regBytes > validBytes - regOffset)
        return false;
    uint32_t word = extractBits(block->data, kOptionBlockBytes, int(regOffset), 0, regSize);
    insertBits(word, bitOffset, bitWidth, value);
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
    OPBMap image = *optionBytes;
    if (!PatchField(image, reg, bitOffset, bitWidth, value))
        return 0;
    if (!Qz_BL_SetOptionBytes(&image, 1))
        return 0;
    *optionBytes = image;
    return 1;
}

int VexaMCU::Qz_BL_SetOptionBytes(OPBMap* image, int)
{
    if (!image || !blProtocol || !registerInfo)
        return 0;
    const int bitOffset = securityField.bitOffset.toInt();
    const int bitWidth = securityField.bitWidth.toInt();
    const RegisterItem reg = registerInfo->getRegister(securityField.registerName);
    if (reg.name.isEmpty())
        return 0;
    const uint32_t regOffset = RegNumber::hexU32(reg.addressOffset);
    for (auto it = image->constBegin(); it != image->constEnd(); ++it) {
        const OPBytesRawBlock& block = it.value();
        if (block.length > uint32_t(kOptionBlockBytes))
            return 0;
        if (blProtocol->BL_WriteBlock(block.address, int(block.length), block.data) != 0)
            return 0;
        if (block.address == optionByteBase) {
            securityField.value = regOffset < uint32_t(kOptionBlockBytes)
                                      ? extractBits(block.data, kOptionBlockBytes, int(regOffset), bitOffset, bitWidth)
                                      : 0;
            readProtected = securityField.value != 0xA5 ? 1 : 0;
        }
    }
    return 1;
}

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
        if (count == 0)
            return QString();
        if (sector < before + count)
            return QStringLiteral("WP%1[%2]").arg(k).arg(sector - before);
        before += count;
    }
}

int VexaMCU::EditWriteProtect(uint8_t count, const uint8_t* numbers)
{
    if (!optionBytesValid || !registerInfo) {
        logError(QStringLiteral("Write protection: the option bytes were not read"));
        return 0;
    }
    OPBMap image = *optionBytes;
    const QMap<QString, BitFieldItem> fields = registerInfo->bitFields();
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

void VexaMCU::Qz_BL_UpdatePageProtection()
{
    if (!pageMap || !registerInfo)
        return;
    for (FlashPage& page : pageMap->pages) {
        page.writable = registerInfo->protectValueForRange(page.start, page.end, 0);
        page.readable = readProtected ? 0 : 1;
    }
}

int VexaMCU::Qz_BL_SendRawCommand(const uint8_t* out, int outLength, uint8_t* in, int* inLength)
{
    if (g_LinkType == 0) {
        if (auto* uart = dynamic_cast<UART_BLProtocol*>(blProtocol.get()))
            return uart->SendAndReceive(out, outLength, in, inLength);
        return 0;
    }
    // 1: the I2C exchange, once its protocol is part of the build.
    return 0;
}

int VexaMCU::Qz_BL_GetOTPData(QString* message)
{
    const auto fail = [message](const char* text) {
        if (message)
            *message = QString::fromUtf8(text);
        return 0;
    };
    if (!registerInfo)
        return 0;
    registerInfo->setOTPDataValid(0);
    registerInfo->clearOTPBlockData();
    registerInfo->clearOTPLockData();
    const QMap<quint32, OTPBlockInfo> blocks = registerInfo->otpBlocks();
    for (const OTPBlockInfo& block : blocks) {
        if (block.endAddress < block.baseAddress || block.endAddress - block.baseAddress >= kMaxOtpBytes)
            return fail("OTP block data get failed! The chip may be read protected.");
        QByteArray data(int(block.endAddress - block.baseAddress + 1), '\0');
        if (!Qz_BL_ReadData(block.baseAddress, reinterpret_cast<uint8_t*>(data.data()), uint32_t(data.size())))
            return fail("OTP block data get failed! The chip may be read protected.");
        registerInfo->insertOTPBlockData(block.baseAddress, data);
        if (block.lockBaseAddress != 0) {
            const uint64_t lockLength =
                block.fields.isEmpty() ? 0 : uint64_t(block.fields.first().lockbitWidth / 8) * block.BlockCnt;
            if (lockLength > kMaxOtpBytes)
                return fail("OTP lock data get failed! The chip may be read protected.");
            QByteArray lock(int(lockLength), '\0');
            if (!Qz_BL_ReadData(block.lockBaseAddress, reinterpret_cast<uint8_t*>(lock.data()), uint32_t(lock.size())))
                return fail("OTP lock data get failed! The chip may be read protected.");
            registerInfo->insertOTPLockData(block.lockBaseAddress, lock);
            registerInfo->evaluateOTPLocks(block.lockBaseAddress, lock);
        }
    }
    // Valid only once every block and its locks came in.
    registerInfo->setOTPDataValid(1);
    return 1;
}

// ---------------------------------------------------------------------------
// SRAM and the Xmodem fast path

int VexaMCU::Qz_BL_WriteSRAM(const uint8_t* data, int length)
{
    if (!blProtocol || blProtocol->BL_Connect() != 0 || length <= 0 || !data)
        return 0;
    ResetProgress(length);
    uint32_t address = 0x20002000u;
    uint8_t piece[240];
    int done = 0;
    while (done < length) {
        const int n = std::min(240, length - done);
        std::memcpy(piece, data + done, size_t(n));
        if (blProtocol->BL_WRITE(address, n, piece, 0) != 0)
            return 0;
        address += uint32_t(n);
        done += n;
        bytesDone = done;
        UpdateProgress();
    }
    bytesDone = length;
    UpdateProgress();
    return 1;
}

// The Xmodem helpers need DAPLINK_BLProtocol; until it is part of the build
// they report failure without traffic.
int VexaMCU::Qz_BL_DAPLinkProbe() { return 0; }
int VexaMCU::Qz_BL_DAPLinkEraseRange(uint32_t, uint32_t) { return 0; }
int VexaMCU::Qz_BL_DAPLinkReopenAtBaud(int) { return 0; }
int VexaMCU::Qz_BL_DAPLinkSendBlocks(const uint8_t*, int, uint32_t) { return 0; }
int VexaMCU::Qz_BL_DAPLinkSendEndOfTransfer() { return 0; }
int VexaMCU::Qz_BL_DAPLinkSendBaudRate(int) { return 0; }
void VexaMCU::Qz_BL_DAPLinkSetFrameSize(int) {}
int VexaMCU::Qz_BL_DAPLinkSendFrameSize() { return 0; }
int VexaMCU::Qz_BL_DAPLinkReadDigest(uint8_t*, int, uint32_t, uint32_t) { return 0; }
int VexaMCU::Qz_BL_DAPLinkSendVerifyResult(uint8_t) { return -1; }

// ---------------------------------------------------------------------------
// The current chip

namespace {

struct CurrentMcuStore {
    std::mutex mutex;
    std::shared_ptr<VexaMCU> mcu;
    CurrentMcuStore()
    {
        try {
            mcu = std::make_shared<VexaMCU>();
        } catch (const std::bad_alloc&) {
            mcu.reset();
        }
    }
};

CurrentMcuStore& store()
{
    static CurrentMcuStore s;
    return s;
}

// The first chip exists before main runs.
const bool s_firstChipMade = (store(), true);

} // namespace

CurrentMcuSlot g_CurrentMcu;

std::shared_ptr<VexaMCU> CurrentMcuSlot::get() const
{
    CurrentMcuStore& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.mcu;
}

std::shared_ptr<VexaMCU> CurrentMcuSlot::exchange(std::shared_ptr<VexaMCU> mcu)
{
    CurrentMcuStore& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.mcu.swap(mcu);
    return mcu;
}
