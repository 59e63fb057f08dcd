// The memories a DFU device describes in its interface strings, one page map
// each. A DfuSe layout string reads
//     @Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg
// a marker, the memory name, then pairs of start address and sector list;
// each sector entry is a count, a size with its unit (K or M) and an access
// letter a to g (bit 0 readable, bit 1 erasable, bit 2 writable).
#include "chip/VexaMCU.h"

#include "chip/VexaMCUInternal.h"
#include "protocol/DFU_BLProtocol.h"

#include <QStringList>
#include <cstring>

using namespace vexamcu_detail;

namespace {

constexpr int kMaxInterfaces = 64;
constexpr int kStringBufferBytes = 512;

bool parseHex(QString text, uint32_t* out)
{
    text = text.trimmed();
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        text = text.mid(2);
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok, 16);
    if (!ok || text.isEmpty() || v > 0xFFFFFFFFull)
        return false;
    *out = uint32_t(v);
    return true;
}

bool parseDecimal(const QString& text, uint64_t* out)
{
    bool ok = false;
    const qulonglong v = text.trimmed().toULongLong(&ok, 10);
    if (!ok)
        return false;
    *out = v;
    return true;
}

struct Sector {
    uint64_t count = 0;
    uint64_t bytes = 0;
    int access = 0;  // the letter's bits
};

bool parseSector(const QString& entry, Sector* s)
{
    const QStringList countAndSize = entry.split(QLatin1Char('*'));
    if (countAndSize.size() != 2 || !parseDecimal(countAndSize[0], &s->count) || s->count == 0)
        return false;
    const QString sizePart = countAndSize[1].trimmed();
    int unitAt = -1;
    uint64_t unit = 0;
    for (int i = 0; i < sizePart.size(); ++i) {
        const QChar c = sizePart[i];
        if (c == QLatin1Char('K') || c == QLatin1Char('M')) {
            unitAt = i;
            unit = c == QLatin1Char('K') ? 1024u : 1024u * 1024u;
            break;
        }
    }
    uint64_t number = 0;
    if (unitAt <= 0 || !parseDecimal(sizePart.left(unitAt), &number) || number == 0)
        return false;
    const QString access = sizePart.mid(unitAt + 1);
    if (access.size() != 1 || access[0] < QLatin1Char('a') || access[0] > QLatin1Char('g'))
        return false;
    s->bytes = number * unit;
    s->access = access[0].unicode() - 'a' + 1;
    return true;
}

} // namespace

int VexaMCU::LoadDfuMemoryMaps()
{
    auto* dfu = dynamic_cast<DFU_BLProtocol*>(blProtocol.get());
    if (!dfu)
        return 0;
    uchar strings[kMaxInterfaces] = {};
    quint16 transferSize = quint16(dfu->downloadSize);
    const int count = dfu->ReadConfigDescriptor(strings, kMaxInterfaces, &transferSize);
    dfu->SetDownloadSize(transferSize);
    dfu->SetUploadSize(transferSize);
    writeChunk = dfu->downloadSize;
    readChunk = dfu->uploadSize;
    int parsed = 0;
    for (int i = 0; i < count; ++i) {
        uchar buffer[kStringBufferBytes];
        std::memset(buffer, 0, sizeof buffer);
        const uchar got = dfu->ReadStringDescriptor(strings[i], buffer);
        if (got == 0xFF)
            continue;
        // Never read past what the device sent, whatever the length byte says.
        const int length = std::min<int>(buffer[0], got);
        if (ParseDfuMemoryDescriptor(buffer, length))
            ++parsed;
        else
            logError(QStringLiteral("DFU memory descriptor %1 is not a memory layout").arg(strings[i]));
    }
    return parsed > 0 ? 1 : 0;
}

bool VexaMCU::ParseDfuMemoryDescriptor(const uint8_t* b, int n)
{
    if (!b || n < 3)
        return false;
    QString text;
    const int units = (n - 3) / 2 + 1;
    for (int k = 0; k < units; ++k) {
        const uint8_t low = b[2 + 2 * k];
        if (low != 0)
            text.append(QChar(QLatin1Char(char(low))));
    }
    const QStringList parts = text.split(QLatin1Char('@'), Qt::KeepEmptyParts);
    if (parts.size() < 2)
        return false;
    const QStringList items = parts[1].split(QLatin1Char('/'), Qt::KeepEmptyParts);
    const QString name = items[0];
    const int pairs = (items.size() - 1) / 2;
    if (name.trimmed().isEmpty() || pairs < 1)
        return false;

    auto map = std::make_unique<FlashPageMap>(params);
    map->params.flashSizeKB = 0;
    map->pages.clear();
    map->regionList.clear();
    map->regions.clear();
    uint64_t totalBytes = 0;
    int index = 0;
    for (int p = 0; p < pairs; ++p) {
        uint32_t start = 0;
        if (!parseHex(items[1 + 2 * p], &start))
            return false;
        if (p == 0) {
            map->params.flashBase = start;
            map->base = start;
        }
        uint64_t address = start;
        const QStringList entries = items[2 + 2 * p].split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (entries.isEmpty())
            return false;
        for (const QString& entry : entries) {
            Sector s;
            if (!parseSector(entry, &s))
                return false;
            const uint64_t bytes = s.count * s.bytes;
            if (s.count > uint64_t(FlashPageMap::kMaxPageIndex) || address + bytes > 0x100000000ull
                || index + s.count > uint64_t(FlashPageMap::kMaxPageIndex) + 1)
                return false;
            totalBytes += bytes;
            FlashRegion region;
            region.startIndex = index;
            region.endIndex = index + int(s.count) - 1;
            region.startAddress = uint32_t(address);
            region.endAddress = uint32_t(address + bytes - 1);
            region.pageSize = int(s.bytes);
            map->regionList.append(region);
            map->regions.insert(region.startIndex, region);
            for (uint64_t c = 0; c < s.count; ++c) {
                FlashPage page;
                page.start = uint32_t(address);
                page.end = uint32_t(address + s.bytes - 1);
                page.size = uint32_t(s.bytes);
                page.bank = 0;
                page.writable = (s.access & 4) ? 1 : 0;
                page.readable = (s.access & 1) ? 1 : 0;
                map->pages.insert(index++, page);
                address += s.bytes;
            }
        }
    }
    // The size in KB, and the end from it; 32-bit arithmetic may not wrap.
    const uint64_t end = uint64_t(map->params.flashBase) + totalBytes - 1;
    if (totalBytes / 1024 > 0x7FFFFFFFull || end > 0xFFFFFFFFull)
        return false;
    map->params.flashSizeKB = int(totalBytes / 1024);
    map->params.flashEnd = uint32_t(end);
    map->pageCount = index;
    map->size = map->params.flashSizeKB;
    dfuMemoryMaps[name] = std::move(map);
    dfuFirstWritable.remove(name);
    uint32_t firstWritable = 0;
    if (FirstWritableAfterReadOnly(name, &firstWritable))
        dfuFirstWritable.insert(name, firstWritable);
    return true;
}

bool VexaMCU::FirstWritableAfterReadOnly(const QString& name, uint32_t* address) const
{
    const auto it = dfuMemoryMaps.find(name);
    if (it == dfuMemoryMaps.end() || !it->second)
        return false;
    bool seenReadOnly = false;
    for (const FlashPage& page : it->second->pages) {
        if (!page.writable) {
            seenReadOnly = true;
        } else if (seenReadOnly) {
            if (address)
                *address = page.start;
            return true;
        }
    }
    return false;
}
