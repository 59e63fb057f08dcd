// The memories a DFU device describes in its interface strings, one page map
// each. A DfuSe layout string reads
//     @Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg
// a marker, the memory name, then pairs of start address and sector list;
// each sector entry is a count, a size with its unit (K or M; none, as in
// "01*016 e", for bytes) and an access letter a to g (bit 0 readable, bit 1
// erasable, bit 2 writable).
#include "chip/VexaMCU.h"

#include "chip/VexaMCUInternal.h"
#include "protocol/DFU_BLProtocol.h"

#include <QStringList>
#include <cstring>
#include <vector>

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

// Base 10 is fixed, so the leading zero of "04" or "016" does not make the number octal.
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

// For "04*016Kg" this yields count 4, bytes 16384 and access 7; "01*016 e" yields 1, 16 and 5. A
// zero count or size is refused, since it would describe no page.
bool parseSector(const QString& entry, Sector* s)
{
    const QStringList countAndSize = entry.split(QLatin1Char('*'));
    if (countAndSize.size() != 2 || !parseDecimal(countAndSize[0], &s->count) || s->count == 0)
        return false;
    const QString sizePart = countAndSize[1].trimmed();
    int digits = 0;
    while (digits < sizePart.size() && sizePart[digits].isDigit())
        ++digits;
    uint64_t number = 0;
    if (digits == 0 || !parseDecimal(sizePart.left(digits), &number) || number == 0 || number > 0xFFFFFFFFull)
        return false;
    QString rest = sizePart.mid(digits).trimmed();
    uint64_t unit = 1;
    if (rest.startsWith(QLatin1Char('K')) || rest.startsWith(QLatin1Char('M'))) {
        unit = rest[0] == QLatin1Char('K') ? 1024u : 1024u * 1024u;
        rest = rest.mid(1).trimmed();
    }
    // Exactly one letter may be left over, so an unknown unit such as B, or text after the letter,
    // refuses the entry.
    if (rest.size() != 1 || rest[0] < QLatin1Char('a') || rest[0] > QLatin1Char('g'))
        return false;
    s->bytes = number * unit;
    s->access = rest[0].unicode() - 'a' + 1;
    return true;
}

// One memory as its layout string describes it.
struct Layout {
    QString name;
    struct Run {
        uint32_t start = 0;
        Sector sector;
    };
    std::vector<Run> runs;
};

QString layoutText(const uint8_t* b, int n)
{
    QString text;
    // The text follows two header bytes, and an odd last byte counts as a unit, as only low bytes
    // are read: length 10 gives 4 units, 11 gives 5. The caller has to ensure n is at least 3,
    // because a length of 2 would still give one unit and read past the end.
    const int units = (n - 3) / 2 + 1;
    for (int k = 0; k < units; ++k) {
        const uint8_t low = b[2 + 2 * k];
        if (low != 0)
            text.append(QChar(QLatin1Char(char(low))));
    }
    return text;
}

// Fills out as it goes, so after false it may hold some runs; callers pass a fresh Layout and drop
// it on failure.
bool parseLayout(const uint8_t* b, int n, Layout* out)
{
    if (!b || n < 3)
        return false;
    const QStringList parts = layoutText(b, n).split(QLatin1Char('@'), Qt::KeepEmptyParts);
    if (parts.size() < 2)
        return false;
    // The name comes first, then address and sector list in turn, so three items make one pair. A
    // single item left over at the end is ignored.
    const QStringList items = parts[1].split(QLatin1Char('/'), Qt::KeepEmptyParts);
    const int pairs = (items.size() - 1) / 2;
    // The name keeps its blanks and becomes the key in dfuMemoryMaps that way; trimming serves
    // only the test for an empty name.
    out->name = items[0];
    if (out->name.trimmed().isEmpty() || pairs < 1)
        return false;
    uint64_t total = 0;
    for (int p = 0; p < pairs; ++p) {
        uint32_t start = 0;
        if (!parseHex(items[1 + 2 * p], &start))
            return false;
        // Each pair starts again at its own address, and its entries follow one another without
        // gaps: after 04*016Kg at 0x08000000 the next entry starts at 0x08010000.
        uint64_t address = start;
        const QStringList entries = items[2 + 2 * p].split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (entries.isEmpty())
            return false;
        for (const QString& entry : entries) {
            Layout::Run run;
            if (!parseSector(entry, &run.sector))
                return false;
            const uint64_t bytes = run.sector.count * run.sector.bytes;
            // Summed over all pairs, because page numbers run on across them; 65536 pages is the
            // most, the last being number 0xFFFF.
            total += run.sector.count;
            if (run.sector.count > uint64_t(FlashPageMap::kMaxPageIndex) || address + bytes > 0x100000000ull
                || total > uint64_t(FlashPageMap::kMaxPageIndex) + 1)
                return false;
            run.start = uint32_t(address);
            out->runs.push_back(run);
            address += bytes;
        }
    }
    return true;
}

// The page map of one memory, stored under its name.
bool storeLayout(VexaMCU& mcu, const Layout& layout)
{
    // The map stays local until the size check has passed, so a layout refused there leaves an
    // earlier map of that name in place.
    auto map = std::make_unique<FlashPageMap>(mcu.params);
    map->params.flashSizeKB = 0;
    map->pages.clear();
    map->regionList.clear();
    map->regions.clear();
    uint64_t totalBytes = 0;
    int index = 0;
    for (size_t r = 0; r < layout.runs.size(); ++r) {
        const Layout::Run& run = layout.runs[r];
        const Sector& s = run.sector;
        if (r == 0) {
            map->params.flashBase = run.start;
            map->base = run.start;
        }
        const uint64_t bytes = s.count * s.bytes;
        totalBytes += bytes;
        FlashRegion region;
        region.startIndex = index;
        // Page numbers and end addresses are inclusive: four 16 KB sectors from page 0 at
        // 0x08000000 end at page 3 and 0x0800FFFF.
        region.endIndex = index + int(s.count) - 1;
        region.startAddress = run.start;
        region.endAddress = uint32_t(run.start + bytes - 1);
        region.pageSize = int(s.bytes);
        map->regionList.append(region);
        map->regions.insert(region.startIndex, region);
        uint64_t address = run.start;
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
    // The size in KB, and the end from it; 32-bit arithmetic may not wrap.
    const uint64_t end = uint64_t(map->params.flashBase) + totalBytes - 1;
    if (totalBytes / 1024 > 0x7FFFFFFFull || end > 0xFFFFFFFFull)
        return false;
    map->params.flashSizeKB = int(totalBytes / 1024);
    map->params.flashEnd = uint32_t(end);
    map->pageCount = index;
    map->size = map->params.flashSizeKB;
    const QString& name = layout.name;
    mcu.dfuMemoryMaps[name] = std::move(map);
    // An address left from an earlier layout of this name is removed first, as the new one may
    // have none. The search below finds the map by name, so the map has to be stored before it.
    mcu.dfuFirstWritable.remove(name);
    uint32_t firstWritable = 0;
    if (mcu.FirstWritableAfterReadOnly(name, &firstWritable))
        mcu.dfuFirstWritable.insert(name, firstWritable);
    return true;
}

} // namespace

int VexaMCU::LoadDfuMemoryMaps()
{
    auto* dfu = dynamic_cast<DFU_BLProtocol*>(blProtocol.get());
    if (!dfu)
        return 0;
    uchar strings[kMaxInterfaces] = {};
    uchar alternates[kMaxInterfaces] = {};
    quint16 transferSize = quint16(dfu->downloadSize);
    const int count = dfu->ReadConfigDescriptor(strings, kMaxInterfaces, &transferSize, alternates);
    dfu->SetDownloadSize(transferSize);
    dfu->SetUploadSize(transferSize);
    writeChunk = dfu->downloadSize;
    readChunk = dfu->uploadSize;
    dfu->ClearMemories();
    int parsed = 0;
    for (int i = 0; i < count; ++i) {
        uchar buffer[kStringBufferBytes];
        std::memset(buffer, 0, sizeof buffer);
        const uchar got = dfu->ReadStringDescriptor(strings[i], buffer);
        if (got == 0xFF)
            continue;
        // Never read past what the device sent, whatever the length byte says.
        const int length = std::min<int>(buffer[0], got);
        // A new Layout for each descriptor, because parseLayout appends its runs to those already
        // there.
        Layout layout;
        if (!parseLayout(buffer, length, &layout) || !storeLayout(*this, layout)) {
            logError(QStringLiteral("DFU memory descriptor %1 is not a memory layout").arg(strings[i]));
            continue;
        }
        // Each memory is reached through its own alternate setting.
        std::vector<DFU_BLProtocol::MemoryRange> ranges;
        // The end is exclusive and 64 bits wide, so a run reaching the top of the address space
        // gives 0x100000000 rather than 0; the flag is the erasable bit.
        for (const Layout::Run& run : layout.runs)
            ranges.push_back({run.start, uint64_t(run.start) + run.sector.count * run.sector.bytes,
                              (run.sector.access & 2) != 0});
        dfu->AddMemory(layout.name, alternates[i], ranges);
        ++parsed;
    }
    return parsed > 0 ? 1 : 0;
}

// Stores the map but does not register the memory with the protocol, unlike LoadDfuMemoryMaps. n
// has to be the number of bytes really at b, as the length byte in b[0] is not looked at.
bool VexaMCU::ParseDfuMemoryDescriptor(const uint8_t* b, int n)
{
    Layout layout;
    return parseLayout(b, n, &layout) && storeLayout(*this, layout);
}

bool VexaMCU::FirstWritableAfterReadOnly(const QString& name, uint32_t* address) const
{
    const auto it = dfuMemoryMaps.find(name);
    if (it == dfuMemoryMaps.end() || !it->second)
        return false;
    bool seenReadOnly = false;
    // QMap runs in page order, which is the order of the layout string. With pages 0 to 3
    // read-only and page 4 writable, the start of page 4 is returned; without a read-only page
    // before a writable one the result is false and address stays untouched.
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
