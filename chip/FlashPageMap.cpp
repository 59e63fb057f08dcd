/*
 * Turns the XML flash layout for a chip into a map from page number to address range, and answers
 * page lookups from it. LoadFlashXml finds the file and the variant with the chip's memory sizes,
 * ParseLayout picks the architecture and reads its regions, and checkRegions tests them before
 * expandInto makes the pages. uncoveredMemory then compares the page totals with the chip's sizes.
 * PageOfAddress and LastPageOfRange depend on those pages, so a load or ExpandRegion has to come
 * first. A failed load leaves no pages or regions behind, and its reason in m_lastError.
 */
#include "chip/FlashPageMap.h"

#include "platform/DataPath.h"
#include "platform/Log.h"
#include "platform/chipdb/ChipDatabase.h"
#include "regmodel/RegisterInfo.h"
#include "regmodel/XmlText.h"

#include <tinyxml2.h>

#include <iterator>

namespace {

QString attrText(const tinyxml2::XMLElement* e, const char* name)
{
    const char* v = e ? e->Attribute(name) : nullptr;
    return v ? QString::fromUtf8(v).trimmed() : QString();
}

bool hasAttr(const tinyxml2::XMLElement* e, const char* name)
{
    // Tells a missing attribute from an empty one, which attrText returns alike.
    return e && e->Attribute(name) != nullptr;
}

QString name(const tinyxml2::XMLElement* e)
{
    return e && e->Name() ? QString::fromUtf8(e->Name()) : QString();
}

using XmlText::Kind;
using XmlText::Need;

// An attribute that cannot be read as its kind (a number that is not one, or
// a required value that is missing, empty or negative) would build a wrong
// page map: the first fault is kept in *fault, naming the attribute, its
// element and line. A missing optional attribute reads as 0 or empty.
QString readAttr(const tinyxml2::XMLElement* e, const char* attribute, Kind kind, Need need, QString* fault)
{
    const QString why = XmlText::attributeFault(e, attribute, kind, need);
    if (why.isEmpty())
        return attrText(e, attribute);
    if (fault && fault->isEmpty())
        *fault = why;
    // The caller still gets a value after a fault, so it must look at *fault before it relies on
    // what was read.
    return QString();
}

// Decimal, 32-bit signed.
int decAttr(const tinyxml2::XMLElement* e, const char* attribute, QString* fault, Need need = Need::Optional)
{
    return RegNumber::decS32(readAttr(e, attribute, Kind::Dec, need, fault));
}

// Hexadecimal, "0x" allowed, 32-bit unsigned.
uint32_t hexAttr(const tinyxml2::XMLElement* e, const char* attribute, QString* fault, Need need = Need::Optional)
{
    return RegNumber::hexU32(readAttr(e, attribute, Kind::Hex, need, fault));
}

} // namespace

FlashPageMap::FlashPageMap(const McuParams& p) : params(p) {}

int FlashPageMap::SetParams(const McuParams& p)
{
    // Only the stored parameters change; pages and regions stay as they were until the next load.
    params = p;
    return 1;
}

QString FlashPageMap::LayoutFileName(const McuParams& p)
{
    return QString::fromStdString(chipdb::layoutFileName(p.series, p.partNo.toStdString()));
}

void FlashPageMap::AddCondition(const ArchCondition& condition)
{
    // ParseLayout decides from its own local condition, so this record has no say in which
    // architecture is chosen.
    conditions.insert(condition.name, condition);
}

// Adds the pages of one region to the map without clearing it, so LoadFlashXml can call it region
// after region. All checks come before the first insert: a refused region adds no page. Example:
// indexes 4 to 7 from 0x08002000 with 2048-byte pages make page 5 run from 0x08002800 to
// 0x08002FFF.
bool FlashPageMap::expandInto(const FlashRegion& r)
{
    // An end index below the start means a region without pages, which is not an error.
    if (r.endIndex < r.startIndex)
        return true;
    if (r.startIndex < 0 || r.endIndex > kMaxPageIndex || r.pageSize <= 0)
        return false;
    // Computed in 64 bits so that the sum cannot wrap. The -1 gives the last byte, so two
    // 2048-byte pages from 0xFFFFF000 still fit, ending at 0xFFFFFFFF, while a third would not.
    const uint64_t count = uint64_t(r.endIndex - r.startIndex) + 1;
    if (uint64_t(r.startAddress) + count * uint64_t(r.pageSize) - 1 > 0xFFFFFFFFull)
        return false;
    for (int k = r.startIndex; k <= r.endIndex; ++k) {
        FlashPage page;
        page.start = r.startAddress + uint32_t(k - r.startIndex) * uint32_t(r.pageSize);
        page.end = page.start + uint32_t(r.pageSize) - 1;
        page.size = uint32_t(r.pageSize);
        page.bank = r.bank;
        page.writable = 1;
        page.readable = 1;
        page.type = r.type;
        pages.insert(k, page);
    }
    return true;
}

// Accepts two shapes of variant: the layout is its first child, or an Architectures element comes
// first and the layouts follow it, each told apart by its type. Apart from a null variant, a false
// return comes with a reason in m_lastError.
bool FlashPageMap::ParseLayout(const tinyxml2::XMLElement* variant, const OPBMap& optionBytes)
{
    if (!variant)
        return false;
    QString fault;
    // Faults gather in one string while attributes are read. This is called wherever the next step
    // would act on those numbers, and it drops regions already stored.
    const auto numbersRead = [&] {
        if (fault.isEmpty())
            return true;
        m_lastError = fault;
        regions.clear();
        regionList.clear();
        return false;
    };
    // Without the attribute, base keeps the value it had before; size below works the same way.
    if (hasAttr(variant, "baseAddress"))
        base = hexAttr(variant, "baseAddress", &fault);
    if (hasAttr(variant, "Size"))
        size = decAttr(variant, "Size", &fault);

    const tinyxml2::XMLElement* first = variant->FirstChildElement();
    const tinyxml2::XMLElement* layout = first;
    if (first && name(first) == QLatin1String("Architectures")) {
        // Wider than the 32-bit type so that -1 can mean "none": even type 0xFFFFFFFF stays
        // distinct from it.
        int64_t selected = -1;
        for (const tinyxml2::XMLElement* arch = first->FirstChildElement(); arch;
             arch = arch->NextSiblingElement()) {
            // An architecture matches until a condition rules it out, so one without conditions
            // matches too.
            bool matches = true;
            for (const tinyxml2::XMLElement* c = arch->FirstChildElement(); c; c = c->NextSiblingElement()) {
                ArchCondition cond;
                cond.name = name(c);
                cond.baseAddress = hexAttr(c, "baseAddress", &fault);
                cond.byteOffset = int(hexAttr(c, "byteOffset", &fault));
                cond.bitOffset = int(hexAttr(c, "bitOffset", &fault));
                cond.bitWidth = int(hexAttr(c, "bitWidth", &fault));
                cond.value = uint8_t(hexAttr(c, "value", &fault));
                AddCondition(cond);
                const auto block = optionBytes.constFind(cond.baseAddress);
                if (block == optionBytes.constEnd())
                    continue; // a block we did not read cannot rule the architecture out
                // A condition pointing outside the raw block or with an impossible
                // width cannot hold.
                if (cond.byteOffset < 0 || cond.byteOffset >= int(sizeof(block->data))
                    || cond.bitWidth < 1 || cond.bitWidth > 8 || cond.bitOffset < 0 || cond.bitOffset > 7) {
                    matches = false;
                    // Goes on instead of leaving the loop, so the remaining conditions are still
                    // read and their faults noticed.
                    continue;
                }
                // Example: width 2 at bit 4 of byte 0x6C gives mask 0x03 and (0x6C >> 4) & 0x03 =
                // 2. The field comes from this one byte: bits past bit 7 read as 0, not from the
                // next byte.
                const unsigned mask = 0xFFu >> (8 - cond.bitWidth);
                const unsigned got = (unsigned(uint8_t(block->data[cond.byteOffset])) >> cond.bitOffset) & mask;
                if (got != cond.value)
                    matches = false;
            }
            // The search does not stop at a match, so the last matching architecture wins. With no
            // option bytes read, no condition can fail and the last one listed is taken.
            if (matches)
                selected = int64_t(hexAttr(arch, "type", &fault));
        }
        // Has to come before selected is used: an unreadable condition number could have let the
        // wrong architecture match.
        if (!numbersRead())
            return false;
        layout = nullptr;
        if (selected >= 0) {
            // Looks only at the elements after Architectures and takes the first with the selected
            // type; one without a type attribute is passed over.
            for (const tinyxml2::XMLElement* s = first->NextSiblingElement(); s; s = s->NextSiblingElement()) {
                if (hasAttr(s, "type") && int64_t(hexAttr(s, "type", &fault)) == selected) {
                    layout = s;
                    break;
                }
            }
        }
        // The search itself reads type attributes, so a bad one is reported here as such and not
        // as a missing layout.
        if (!numbersRead())
            return false;
        if (!layout) {
            m_lastError = QStringLiteral("no layout for the chip's architecture");
            return false;
        }
    }
    if (!layout) {
        m_lastError = QStringLiteral("the variant holds no layout");
        return false;
    }

    // Every value of a layout and its regions places pages: none may be left
    // out, and none counts below 0. The type is what erase and upload filter by.
    pageCount = decAttr(layout, "pageNumber", &fault, Need::Required);
    // Regions are keyed by their position in the layout, counted from 0, not by page number.
    // checkRegions names them by this key, and regionList keeps the same order for
    // LastPageOfRange.
    int i = 0;
    for (const tinyxml2::XMLElement* r = layout->FirstChildElement(); r; r = r->NextSiblingElement(), ++i) {
        FlashRegion region;
        region.startIndex = decAttr(r, "startIndex", &fault, Need::Required);
        region.endIndex = decAttr(r, "endIndex", &fault, Need::Required);
        region.startAddress = hexAttr(r, "startAddress", &fault, Need::Required);
        region.endAddress = hexAttr(r, "endAddress", &fault, Need::Required);
        region.pageSize = decAttr(r, "pageSize", &fault, Need::Required);
        region.bank = decAttr(r, "bank", &fault, Need::Required);
        region.type = readAttr(r, "type", Kind::Text, Need::Required, &fault);
        regions.insert(i, region);
        regionList.append(region);
    }
    return numbersRead();
}

// Returns 1 on success, or 0 with the reason logged and kept in m_lastError. It works from the p
// passed in and leaves the stored params alone.
int FlashPageMap::LoadFlashXml(McuParams p, OPBMap optionBytes)
{
    // Cleared before anything can fail, so that a failed load cannot leave the pages of an earlier
    // chip in use.
    regions.clear();
    regionList.clear();
    pages.clear();
    m_lastError.clear();

    const QString file = LayoutFileName(p);
    if (file.isEmpty()) {
        m_lastError = QStringLiteral("no flash-layout file for part number \"%1\"").arg(p.partNo);
        Log::error(m_lastError);
        return 0;
    }
    const QString path = DataPath::find(QStringLiteral("VexaMCUFlashXML/") + file);
    Log::info(QStringLiteral("Flash layout: %1").arg(path));
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLError loaded = doc.LoadFile(path.toLocal8Bit().constData());
    // A file can parse without error and still have no root element, for instance when it holds
    // only a comment; the first text of why covers that case.
    if (loaded != tinyxml2::XML_SUCCESS || !doc.RootElement()) {
        QString why = QStringLiteral("it holds no XML element");
        if (loaded == tinyxml2::XML_ERROR_FILE_NOT_FOUND)
            why = QStringLiteral("no such file");
        else if (loaded == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED || loaded == tinyxml2::XML_ERROR_FILE_READ_ERROR)
            why = QStringLiteral("it cannot be read");
        else if (loaded != tinyxml2::XML_SUCCESS)
            why = QStringLiteral("not well-formed XML (line %1: %2)")
                      .arg(doc.ErrorLineNum())
                      .arg(QString::fromUtf8(tinyxml2::XMLDocument::ErrorIDToName(loaded)));
        m_lastError = QStringLiteral("cannot read flash-layout file %1: %2").arg(path, why);
        Log::error(m_lastError);
        return 0;
    }

    bool matched = false;
    for (const tinyxml2::XMLElement* v = doc.RootElement()->FirstChildElement(); v; v = v->NextSiblingElement()) {
        QString fault;
        // A missing size reads as 0, so a variant without CNVMSize fits a chip whose rramSize is
        // 0. An unreadable size refuses the file even if a later variant would fit.
        const int variantSize = decAttr(v, "Size", &fault);
        const int variantCnvm = decAttr(v, "CNVMSize", &fault);
        if (!fault.isEmpty()) {
            m_lastError = QStringLiteral("%1: %2").arg(path, fault);
            Log::error(m_lastError);
            return 0;
        }
        // Both sizes must be equal, and the first such variant is used; those after it are not
        // looked at.
        if (variantSize == p.flashSizeKB && variantCnvm == p.rramSize) {
            if (!ParseLayout(v, optionBytes)) {
                regions.clear();
                regionList.clear();
                m_lastError = QStringLiteral("%1: %2").arg(path, m_lastError);
                Log::error(m_lastError);
                return 0;
            }
            matched = true;
            break;
        }
    }
    if (!matched) {
        m_lastError = QStringLiteral("%1 has no layout for %2 KB flash and %3 KB CNVM")
                          .arg(path).arg(p.flashSizeKB).arg(p.rramSize);
        Log::error(m_lastError);
        return 0;
    }

    // A layout that lies about its pages would send transfers to the wrong
    // place: it is refused as a whole, with what is wrong and where.
    const auto refuse = [&](const QString& why) {
        // The text is put together before the maps are cleared, and the 0 is LoadFlashXml's own
        // failure result, so callers can return it directly.
        m_lastError = QStringLiteral("%1: %2").arg(path, why);
        pages.clear();
        regions.clear();
        regionList.clear();
        Log::error(m_lastError);
        return 0;
    };
    // Runs before the expansion because pages are keyed by number. Once each index is known to lie
    // below pageCount and no two regions share one, a page total equal to pageCount means that no
    // number is missing.
    const QString fault = checkRegions();
    if (!fault.isEmpty())
        return refuse(fault);
    for (auto it = regions.constBegin(); it != regions.constEnd(); ++it) {
        if (!expandInto(it.value()))
            return refuse(QStringLiteral("region %1 does not fit the address space or page numbering").arg(it.key()));
    }
    // Pages left out of a layout would be neither erased, written nor read
    // back, while the operations report the whole flash done.
    if (pages.size() < pageCount)
        return refuse(QStringLiteral("its regions give %1 of the layout's %2 pages").arg(pages.size()).arg(pageCount));
    // Needs the expanded pages, as it adds up their sizes by type.
    const QString uncovered = uncoveredMemory(p);
    if (!uncovered.isEmpty())
        return refuse(uncovered);
    return 1;
}

// Returns an empty string when the pages suffice, otherwise the first shortfall. Example: 512 KB
// wants 524288 bytes; 256 pages of 2048 give just that, 255 give 522240 and are refused. More
// bytes than wanted are accepted.
QString FlashPageMap::uncoveredMemory(const McuParams& p) const
{
    // Each memory the database gives a size for is the sum of the pages of
    // its type: fewer bytes would leave the rest of the chip unerased,
    // unwritten and unread while a full erase or upload reports it done.
    struct Memory {
        const char* type;
        int sizeKB;
    };
    const Memory memories[] = {{"Flash", p.flashSizeKB}, {"DFlash", p.dataFlashSize}, {"CNVM", p.rramSize}};
    for (const Memory& m : memories) {
        // A size of 0 or less makes no demand on the layout.
        if (m.sizeKB <= 0)
            continue;
        uint64_t bytes = 0;
        for (const FlashPage& page : pages) {
            if (page.type == QLatin1String(m.type))
                bytes += page.size;
        }
        const uint64_t wanted = uint64_t(m.sizeKB) * 1024u;
        if (bytes < wanted)
            return QStringLiteral("its \"%1\" pages hold %2 bytes, less than the chip's %3 KB (%4 bytes)")
                .arg(QLatin1String(m.type))
                .arg(bytes)
                .arg(m.sizeKB)
                .arg(wanted);
    }
    return QString();
}

// Returns the first fault found, or an empty string. It relies on pageCount from ParseLayout and
// first tests each region alone, then in pairs.
QString FlashPageMap::checkRegions() const
{
    // A layout without regions is an empty flash whose size the user sets
    // later (external program store); regions must describe real pages.
    for (auto it = regions.constBegin(); it != regions.constEnd(); ++it) {
        const FlashRegion& r = it.value();
        const QString where = QStringLiteral("region %1").arg(it.key());
        if (r.endIndex < r.startIndex)
            continue;  // describes no page
        if (r.startIndex < 0 || r.endIndex >= pageCount)
            return QStringLiteral("%1 numbers pages %2 to %3, past the layout's %4 pages")
                .arg(where).arg(r.startIndex).arg(r.endIndex).arg(pageCount);
        if (r.pageSize <= 0)
            return QStringLiteral("%1 has page size %2").arg(where).arg(r.pageSize);
        if (r.endAddress < r.startAddress)
            return QStringLiteral("%1 ends (0x%2) before it starts (0x%3)")
                .arg(where)
                .arg(r.endAddress, 8, 16, QLatin1Char('0'))
                .arg(r.startAddress, 8, 16, QLatin1Char('0'));
        // The end address is inclusive and must agree with the page numbers. Example: pages 0 to
        // 127 of 2048 bytes from 0x08000000 span 0x40000 bytes, so the region must end at
        // 0x0803FFFF.
        const uint64_t span = (uint64_t(r.endIndex - r.startIndex) + 1) * uint64_t(r.pageSize);
        if (uint64_t(r.startAddress) + span - 1 != r.endAddress)
            return QStringLiteral("%1: %2 pages of %3 bytes from 0x%4 do not end at 0x%5")
                .arg(where)
                .arg(r.endIndex - r.startIndex + 1)
                .arg(r.pageSize)
                .arg(r.startAddress, 8, 16, QLatin1Char('0'))
                .arg(r.endAddress, 8, 16, QLatin1Char('0'));
    }
    // Two regions over the same bytes, or numbering the same pages, would
    // let an erase for one part of the flash take pages of another.
    for (auto a = regions.constBegin(); a != regions.constEnd(); ++a) {
        if (a->endIndex < a->startIndex)
            continue;
        // Starting after a compares each pair once and never a region with itself.
        for (auto b = std::next(a); b != regions.constEnd(); ++b) {
            if (b->endIndex < b->startIndex)
                continue;
            // Both ends are inclusive: a region ending at 0x0803FFFF and one starting at
            // 0x08040000 are neighbours, not an overlap.
            if (a->startAddress <= b->endAddress && b->startAddress <= a->endAddress)
                return QStringLiteral("regions %1 (0x%2-0x%3) and %4 (0x%5-0x%6) overlap")
                    .arg(a.key())
                    .arg(a->startAddress, 8, 16, QLatin1Char('0'))
                    .arg(a->endAddress, 8, 16, QLatin1Char('0'))
                    .arg(b.key())
                    .arg(b->startAddress, 8, 16, QLatin1Char('0'))
                    .arg(b->endAddress, 8, 16, QLatin1Char('0'));
            // Separate from the address test, since regions far apart in memory could still both
            // claim, say, page 127.
            if (a->startIndex <= b->endIndex && b->startIndex <= a->endIndex)
                return QStringLiteral("regions %1 (pages %2 to %3) and %4 (pages %5 to %6) number the same pages")
                    .arg(a.key())
                    .arg(a->startIndex)
                    .arg(a->endIndex)
                    .arg(b.key())
                    .arg(b->startIndex)
                    .arg(b->endIndex);
        }
    }
    return QString();
}

// Scans the pages with both ends inclusive. index may be null when only the yes or no matters, and
// it is left untouched when no page holds the address.
bool FlashPageMap::PageOfAddress(uint32_t address, uint16_t* index) const
{
    for (auto it = pages.constBegin(); it != pages.constEnd(); ++it) {
        if (it->start <= address && address <= it->end) {
            if (index)
                *index = uint16_t(it.key());
            return true;
        }
    }
    return false;
}

// Finds the page holding the last byte of a range. Example: 0x1000 bytes from 0x08000000 end at
// 0x08000FFF, which is page 1 when 2048-byte pages are numbered from 0 there.
bool FlashPageMap::LastPageOfRange(uint32_t address, uint32_t length, uint16_t* index) const
{
    // An empty range has no last byte, and length - 1 would wrap; a range running past 0xFFFFFFFF
    // is refused as well.
    if (length == 0 || uint64_t(address) + length - 1 > 0xFFFFFFFFull)
        return false;
    const uint32_t last = address + (length - 1);

    // Stays -1 if no region holds the start, as when an empty layout was filled through
    // ExpandRegion. Then the page lookup of the last byte alone decides.
    int first = -1;
    for (int j = 0; j < regionList.size(); ++j) {
        if (regionList[j].startAddress <= address && address <= regionList[j].endAddress) {
            first = j;
            break;
        }
    }
    // The range may run on through contiguous regions only: every gap after
    // the region it starts in stops it.
    if (first >= 0) {
        for (int i = first; i + 1 < regionList.size(); ++i) {
            if (last <= regionList[i].endAddress)
                break;
            // Example: a region ends at 0x0803FFFF and the next starts at 0x08080000. A range from
            // 0x0803F000 of 0x2000 bytes ends at 0x08040FFF, past the first region, and 0x08040000
            // is not 0x08080000, so it fails. The 64-bit sum keeps an end of 0xFFFFFFFF from
            // wrapping to 0.
            if (uint64_t(regionList[i].endAddress) + 1 != regionList[i + 1].startAddress)
                return false;
        }
    }
    return PageOfAddress(last, index);
}

// Replaces the page map with the pages of this one region, leaving regions, regionList and
// pageCount as they are. checkRegions is not run and endAddress is not read: start, indexes and
// page size decide. A region whose end index is below its start succeeds with an empty map.
bool FlashPageMap::ExpandRegion(const FlashRegion& region)
{
    pages.clear();
    if (expandInto(region))
        return true;
    pages.clear();
    Log::error(QStringLiteral("ExpandRegion: the region does not fit"));
    return false;
}
