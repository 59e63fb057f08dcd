/*
 * Moves data between the host and the chip in pieces no larger than the protocol's transfer size.
 * ForEachChunk does the splitting, the stop check and the progress count for reading, writing and
 * verifying, and these three supply the transfer of one piece. Qz_BL_Download and
 * Qz_BL_UploadPages sit above them and turn flash pages into address runs. Results are 1 or 0, so
 * a stop and a failure look alike unless the caller also checks stopRequested.
 */
#include "chip/VexaMCU.h"

#include "platform/Sleep.h"
#include "chip/VexaMCUInternal.h"
#include "link/InterfaceAbstract.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "protocol/IAP_BLProtocol.h"
#include "protocol/ProtocolGlobals.h"

#include <QStringList>
#include <algorithm>
#include <cstring>
#include <vector>

using namespace vexamcu_detail;

// ---------------------------------------------------------------------------
// Chunked transfers

VexaMCU::ChunkEnd VexaMCU::ForEachChunk(uint32_t address, uint32_t length, uint32_t chunk,
                                         const std::function<bool(const Chunk&)>& transfer)
{
    // A chunk of 0 would never advance the offset and the loop would not end.
    if (chunk == 0)
        return ChunkEnd::Failed;
    uint32_t offset = 0;
    while (offset < length) {
        // Checked between pieces, so a transfer already under way is completed first. A length of
        // 0 returns Done without looking at it.
        if (stopRequested)
            return ChunkEnd::Stopped;
        const uint32_t left = length - offset;
        // A length of 2500 in chunks of 1024 gives 1024 at offset 0, 1024 at 1024 and 452 at 2048,
        // the last marked as remainder. A length of 2048 has no remainder piece.
        const Chunk piece{address + offset, std::min(chunk, left), offset, left < chunk};
        if (!transfer(piece))
            return ChunkEnd::Failed;
        offset += piece.size;
        AdvanceProgress(int(piece.size));
    }
    return ChunkEnd::Done;
}

int VexaMCU::Qz_BL_ReadData(uint32_t address, uint8_t* buffer, uint32_t length)
{
    // Progress is not reset here: the caller sets the total, so several reads can add up to one
    // progress run.
    if (!blProtocol || (!buffer && length > 0))
        return 0;
    const int c = blProtocol->uploadSize;
    if (c <= 0)
        return 0;
    readChunk = c;
    const ChunkEnd end = ForEachChunk(address, length, uint32_t(c), [&](const Chunk& piece) {
        if (blProtocol->BL_READ(piece.address, int(piece.size), buffer + piece.offset) != 0) {
            logError(piece.remainder ? QStringLiteral("Qz_BL_ReadData Remaining Failed")
                                     : QStringLiteral("Qz_BL_ReadData Failed"));
            return false;
        }
        if (piece.remainder)
            logInfo(QStringLiteral("Qz_BL_ReadData Remaining UploadPageSize is %1").arg(piece.size));
        else
            logInfo(QStringLiteral("Qz_BL_ReadData UploadAddress is 0x%1").arg(hexAddress(piece.address + piece.size)));
        return true;
    });
    return end == ChunkEnd::Done ? 1 : 0;
}

int VexaMCU::Qz_BL_Write(const uint8_t* data, uint32_t length, uint32_t address)
{
    logInfo(QStringLiteral("Qz_BL_Write DataLength is %1").arg(length));
    if (length == 0 || !data || !blProtocol)
        return 0;
    // On HIDIap each call starts its own count. On other links the total set by the caller stays,
    // so the page-by-page calls of Qz_BL_Download add up.
    if (linkType == LinkType::HIDIap)
        ResetProgress(int(length));
    const int c = blProtocol->downloadSize;
    if (c <= 0)
        return 0;
    writeChunk = c;
    const ChunkEnd end = ForEachChunk(address, length, uint32_t(c), [&](const Chunk& piece) {
        if (blProtocol->BL_WRITE(piece.address, int(piece.size), data + piece.offset, 0) != 0) {
            logError(piece.remainder ? QStringLiteral("Qz_BL_Write Remaining Failed")
                                     : QStringLiteral("Qz_BL_Write Failed"));
            return false;
        }
        if (!piece.remainder)
            logInfo(QStringLiteral("Qz_BL_Write DownloadAddress is 0x%1").arg(hexAddress(piece.address + piece.size)));
        return true;
    });
    if (end != ChunkEnd::Done)
        return 0;
    // A HID loader's write answers say only "done": the last write's own
    // answer may still be on its way behind a repeat of the one before.
    auto* iap = dynamic_cast<IAP_BLProtocol*>(blProtocol.get());
    if (iap && !iap->SettleAnswers()) {
        logError(QStringLiteral("Qz_BL_Write Failed: %1").arg(iap->failureReason()));
        return 0;
    }
    return 1;
}

int VexaMCU::Qz_BL_VerifyData(const uint8_t* expected, uint32_t length, uint32_t address)
{
    // Stays None when the arguments are refused or the user stops, so a result of 0 with None
    // means that no difference was established.
    verifyFailure = VerifyFailure::None;
    if (length == 0 || !expected || !blProtocol)
        return 0;
    ResetProgress(int(length));
    const int c = blProtocol->uploadSize;
    if (c <= 0)
        return 0;
    readChunk = c;
    // One chunk at a time is all the comparison needs.
    std::vector<uint8_t> got;
    try {
        got.resize(size_t(c));
    } catch (const std::bad_alloc&) {
        errorFlag = 0;
        return 0;
    }
    const ChunkEnd end = ForEachChunk(address, length, uint32_t(c), [&](const Chunk& piece) {
        if (blProtocol->BL_READ(piece.address, int(piece.size), got.data()) != 0) {
            // The chip refused or fell silent: nothing is known about its contents.
            verifyFailure = VerifyFailure::ReadFailed;
            logError(piece.remainder ? QStringLiteral("Qz_BL_VerifyData Remaining Data Read Failed")
                                     : QStringLiteral("Qz_BL_VerifyData Data Read Failed"));
            return false;
        }
        // Only piece.size bytes are compared, because after a short last read the rest of the
        // buffer still holds older data. The first difference ends the run, and unlike a failed
        // read it raises errorFlag.
        if (std::memcmp(got.data(), expected + piece.offset, piece.size) != 0) {
            verifyFailure = VerifyFailure::Mismatch;
            errorFlag = 1;
            return false;
        }
        logInfo(piece.remainder
                    ? QStringLiteral("Qz_BL_VerifyData Read Remaining Address is 0x%1").arg(hexAddress(piece.address + piece.size))
                    : QStringLiteral("Qz_BL_VerifyData UploadAddress is 0x%1").arg(hexAddress(piece.address + piece.size)));
        return true;
    });
    if (end != ChunkEnd::Done)
        return 0;
    // On success the whole length has been compared, so the progress is closed at full.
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
        // Trailing 0xFF bytes are not sent: 16 bytes ending in six of them shrink to 10. This
        // matches the image only where the flash was already erased to 0xFF. An image of nothing
        // but 0xFF succeeds without a write.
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
    // Uses the trimmed length, so an image whose tail of 0xFF runs past the map can still pass.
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
        // The sum is 64-bit so that a page ending at 0xFFFFFFFF does not wrap to 0 and appear to
        // touch a page at address 0.
        const auto next = pageMap->pages.constFind(i + 1);
        if (cur == pageMap->pages.constEnd() || next == pageMap->pages.constEnd()
            || uint64_t(cur->end) + 1 != next->start) {
            logError(QStringLiteral("Qz_BL_Download: flash pages %1 to %2 are not contiguous").arg(first).arg(last));
            return 0;
        }
    }
    ResetProgress(int(n));
    // The pages follow one another, so the image is one run from address: a
    // DFU device then takes it as one stream of full transfers even across
    // pages smaller than its transfer size, each block written before the next.
    if (linkType == LinkType::DFU || linkType == LinkType::DFUIapEx)
        return Qz_BL_Write(data, n, address);
    // With 0x800-byte pages, address 0x08000100 and length 0x1000, the offset is 0x100: 0x800
    // bytes go to 0x08000100 and 0x800 to 0x08000900.
    const uint32_t offset = address - pageMap->pages.value(first).start;
    uint32_t remaining = n;
    for (int i = first; i <= last; ++i) {
        // In that example the data ends in a third page, but the first two writes, shifted by the
        // offset, have already covered it.
        if (remaining == 0)
            return 1;
        if (stopRequested)
            return 0;
        const FlashPage page = pageMap->pages.value(i);
        const uint32_t at = page.start + offset;
        // The last page takes whatever is left; earlier ones take a page's worth, which ends just
        // where the next write begins.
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
    // The filter is a case-sensitive part of the page type, and an empty filter takes every page.
    const auto matches = [&filter](const FlashPage& p) { return filter.isEmpty() || p.type.contains(filter); };
    // The caller's buffer must hold this many bytes. Pages are packed one after another, so gaps
    // between them leave no space in it. The sum is 64-bit and clamped because the progress total
    // is an int.
    int64_t total = 0;
    for (const FlashPage& p : map.pages)
        if (matches(p))
            total += p.size;
    ResetProgress(int(std::min<int64_t>(total, INT32_MAX)));
    // A DFU device streams a read in blocks of its transfer size after one
    // address pointer: pages that follow one another are read as one run, so
    // pages smaller than a block do not each cost a pointer and an abort.
    const bool runs = linkType == LinkType::DFU || linkType == LinkType::DFUIapEx;
    auto it = map.pages.constBegin();
    while (it != map.pages.constEnd()) {
        if (!matches(*it)) {
            ++it;
            continue;
        }
        if (stopRequested)
            return 0;
        const uint32_t start = it->start;
        uint64_t length = it->size;
        uint64_t next = uint64_t(start) + it->size;
        // Steps past the first page, then joins neighbours when runs is set. On DFU, 0x80-byte
        // pages at 0x08000000, 0x08000080 and 0x08000200 become a read of 0x100 bytes and one of
        // 0x80. On other links the loop stops at once and each page is its own read.
        for (++it; runs && it != map.pages.constEnd() && matches(*it) && it->start == next
                   && length + it->size <= UINT32_MAX;
             ++it) {
            length += it->size;
            next = uint64_t(it->start) + it->size;
        }
        if (!Qz_BL_ReadData(start, buffer, uint32_t(length))) {
            // A stop request is not a failure on data.
            if (!stopRequested)
                errorFlag = 1;
            return 0;
        }
        buffer += length;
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

