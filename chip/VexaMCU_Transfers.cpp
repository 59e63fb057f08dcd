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

