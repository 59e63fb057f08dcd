/*
 * Reads a chip description's layout selectors and picks the option-byte layout, or the OTP area,
 * that fits the chip. The option-byte models parse memory blocks first, then selectors, then the
 * layouts, and leave the choice to selectArchitecture, which answers a layout type or 255 when
 * nothing fits. The OTP model chooses while parsing instead, as it reads just one matching area.
 * Selector types stay text until a choice is made. The sections are found as later siblings of the
 * root element, not as its children.
 */
#include "regmodel/RegisterInfoArchFBMode.h"
#include "regmodel/RegisterInfoArchOTP.h"
#include "regmodel/RegisterInfoArchSize.h"

#include "platform/Log.h"
#include "regmodel/XmlText.h"

#include <tinyxml2.h>

using namespace RegNumber;
using tinyxml2::XMLElement;

namespace {

// Layout type text of a selector group, read as hexadecimal.
quint8 layoutType(const QString& text)
{
    // Only the low byte counts: 1A gives 26, and 101 gives 1.
    return quint8(hexU32(text) & 0xFFu);
}

// Flash-size selectors, group by group: each selector's name, its decimal
// Size and its group's type (a hexadecimal number, kept as written). Numbers
// that are not numbers are reported to model.
QList<ArchitectureInfo> sizeSelectors(RegisterInfo& model, XMLElement* groups)
{
    QList<ArchitectureInfo> out;
    if (!groups)
        return out;
    for (XMLElement* g = groups->FirstChildElement(); g; g = g->NextSiblingElement()) {
        const QString type = XmlText::attribute(g, "type");
        // Called for its check alone; the number is dropped, because the selector keeps the text.
        model.hexAttribute(g, "type");
        for (XMLElement* s = g->FirstChildElement(); s; s = s->NextSiblingElement()) {
            ArchitectureInfo selector;
            selector.name = XmlText::tag(s);
            selector.Size = model.decAttribute(s, "Size");
            selector.type = type;
            out.append(selector);
        }
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------- by flash size

RegisterInfoArchSize::RegisterInfoArchSize(McuParams params, QObject* parent) : RegisterInfo(parent)
{
    m_params = std::move(params);
}

RegisterInfoArchSize::~RegisterInfoArchSize() = default;

void RegisterInfoArchSize::parseXml(XMLElement* root)
{
    if (!root)
        return;
    parseMemoryBlocks(root);
    if (XMLElement* a = root->NextSiblingElement("Architectures"))
        parseArchitectures(a);
    if (m_plainGroupsWithoutLayout) {
        // The top-level groups start from no areas, as each layout does.
        m_protectAreas.clear();
        m_plainGroups.clear();
        for (XMLElement* e = root->NextSiblingElement("OPBytes"); e; e = e->NextSiblingElement("OPBytes")) {
            const OPBytesInfo group = parseOPBytes(e);
            m_plainGroups.insert(group.baseAddress, group);
        }
        // Taken before the layouts below are parsed, since each of them starts its areas afresh.
        m_plainAreas = m_protectAreas;
    }
    for (XMLElement* e = root->NextSiblingElement("OPBytesArchitecture"); e;
         e = e->NextSiblingElement("OPBytesArchitecture"))
        parseArchitecture(e);
}

void RegisterInfoArchSize::parseArchitectures(XMLElement* architectures)
{
    for (const ArchitectureInfo& selector : sizeSelectors(*this, architectures))
        insertArchitecture(selector.type, selector);
}

quint8 RegisterInfoArchSize::selectArchitecture(OPBMap)
{
    const int flashKB = mcuParams().flashSizeKB;
    for (const ArchitectureInfo& selector : m_architectures) {
        // Only an exact size fits: with selectors for 64 and 128, a 96 KB chip matches neither and
        // gets 255.
        if (selector.Size == flashKB)
            return layoutType(selector.type);
    }
    return 255;
}

// ---------------------------------------------------------------- by mode bits

RegisterInfoArchFBMode::RegisterInfoArchFBMode(McuParams params, QObject* parent) : RegisterInfo(parent)
{
    m_params = std::move(params);
}

RegisterInfoArchFBMode::~RegisterInfoArchFBMode() = default;

void RegisterInfoArchFBMode::parseXml(XMLElement* root)
{
    if (!root)
        return;
    parseMemoryBlocks(root);
    if (XMLElement* a = root->NextSiblingElement("Architectures")) {
        for (XMLElement* g = a->FirstChildElement(); g; g = g->NextSiblingElement())
            parseArchitectureGroup(g);
    }
    for (XMLElement* e = root->NextSiblingElement("OPBytesArchitecture"); e;
         e = e->NextSiblingElement("OPBytesArchitecture"))
        parseArchitecture(e);
}

void RegisterInfoArchFBMode::parseArchitectureGroup(XMLElement* group)
{
    if (!group)
        return;
    const QString type = XmlText::attribute(group, "type");
    hexAttribute(group, "type");
    for (XMLElement* s = group->FirstChildElement(); s; s = s->NextSiblingElement()) {
        ArchitectureInfo selector;
        selector.name = XmlText::tag(s);
        // Size is hexadecimal here, unlike the decimal Size that sizeSelectors reads: the text 80
        // stands for 128 KB.
        selector.Size = int(hexAttribute(s, "Size") & 0xFFu);
        selector.baseAddress = hexAttribute(s, "baseAddress");
        selector.byteOffset = hexAttribute(s, "byteOffset");
        selector.bitOffset = hexAttribute(s, "bitOffset");
        selector.bitWidth = hexAttribute(s, "bitWidth");
        selector.value = quint8(hexAttribute(s, "value") & 0xFFu);
        selector.type = type;
        // A selector that points beyond the block is left out, so it cannot become the first
        // entry, which tells selectArchitecture where to look.
        if (selector.byteOffset >= quint32(kOptionBlockBytes)) {
            reportError(QStringLiteral("Layout selector %1 (type %2): byte offset 0x%3 lies outside the option-byte block")
                            .arg(selector.name, type)
                            .arg(selector.byteOffset, 0, 16));
            continue;
        }
        insertArchitecture(type, selector);
    }
}

// Extracts the mode number from the option bytes, then looks for a selector with that value,
// preferring one whose size matches too. Only the first selector's address, offset and width are
// used, so the whole set has to share one location.
quint8 RegisterInfoArchFBMode::selectArchitecture(OPBMap optionBytes)
{
    setRawOptionBytes(optionBytes);
    // This value stays when there are no selectors or the block at that address was not read; the
    // searches below then match only a selector whose value is FF.
    quint8 mode = 0xFF;
    if (!m_architectures.isEmpty()) {
        const ArchitectureInfo& where = m_architectures.first();
        const auto raw = m_rawOptionBytes.constFind(where.baseAddress);
        if (raw != m_rawOptionBytes.constEnd()) {
            // Fewer bytes than a full block may have been read, so the offset accepted at parsing
            // is checked again.
            const quint32 available = qMin<quint32>(raw->length, kOptionBlockBytes);
            if (where.byteOffset >= available) {
                // The mode byte was not read: no layout can be told.
                Log::error(QStringLiteral("Mode byte at offset 0x%1 lies outside the %2 bytes read at 0x%3")
                           .arg(where.byteOffset, 0, 16)
                           .arg(available)
                           .arg(where.baseAddress, 8, 16, QLatin1Char('0')));
                return 255;
            }
            const quint32 byte = raw->data[where.byteOffset];
            // An offset of 8 or more leaves no bits of the byte; the guard also avoids a shift by
            // 32 or more, which is undefined.
            const quint32 shifted = where.bitOffset >= 8 ? 0u : (byte >> where.bitOffset);
            // Keeps the low bitWidth bits. With byte B4, bitOffset 2 and bitWidth 3, the shift
            // gives 2D, the mask is FF >> 5 = 7, and the mode is 5. A width above 8 would make the
            // unsigned 8 - bitWidth wrap round, hence the guard; a width of 0 gives mode 0.
            const quint32 mask = where.bitWidth >= 8 ? 0xFFu : (0xFFu >> (8 - where.bitWidth));
            mode = quint8(shifted & mask);
        }
    }
    const int flashKB = mcuParams().flashSizeKB;
    for (const ArchitectureInfo& s : m_architectures) {
        if (s.Size != 0 && s.value == mode && s.Size == flashKB)
            return layoutType(s.type);
    }
    // Reached when no selector fits both mode and size. Size is ignored now: for a 32 KB chip in
    // mode 1, with selectors of value 1 for 64 and 128 KB, the first of them in map order decides.
    for (const ArchitectureInfo& s : m_architectures) {
        if (s.value == mode)
            return layoutType(s.type);
    }
    return 255;
}

// ---------------------------------------------------------------- OTP area by flash size

RegisterInfoArchOTP::RegisterInfoArchOTP(RegisterInfo* inner, QObject* parent) : RegisterInfoOTP(inner, parent) {}

RegisterInfoArchOTP::~RegisterInfoArchOTP() = default;

int RegisterInfoArchOTP::loadXml()
{
    m_otpArchitectures.clear();
    m_selectedOTPType = -1;
    return RegisterInfoOTP::loadXml();
}

void RegisterInfoArchOTP::parseOTPArchitectures(XMLElement* otpArchitectures)
{
    for (const ArchitectureInfo& selector : sizeSelectors(*this, otpArchitectures))
        m_otpArchitectures.insert(selector.type, selector);
}

void RegisterInfoArchOTP::parseXml(XMLElement* root)
{
    if (!root)
        return;
    clearOTPBlockRanges();
    clearOTPBlocks();
    clearOTPBlocksByName();
    // Selectors of an earlier description must not choose for this one.
    m_otpArchitectures.clear();
    // The decorator's version is called directly, passing over RegisterInfoOTP::parseXml, which
    // would read the top-level OTP blocks whatever the flash size.
    RegisterInfoDecorator::parseXml(root);
    parseOTPArchitectures(root->NextSiblingElement("OTPArchitectures"));

    m_selectedOTPType = -1;
    const int flashKB = mcuParams().flashSizeKB;
    for (const ArchitectureInfo& s : m_otpArchitectures) {
        if (s.Size == flashKB) {
            m_selectedOTPType = hexS32(s.type);
            break;
        }
    }
    for (XMLElement* area = root->NextSiblingElement("OTPAreaArchitecture"); area;
         area = area->NextSiblingElement("OTPAreaArchitecture")) {
        // An area's type is decimal, while the selector's type was read as hexadecimal: a selector
        // of type A picks the area of type 10.
        if (decAttribute(area, "type") != m_selectedOTPType)
            continue;
        // The area's first child holds the ranges, and the blocks are the OTPBytes elements after
        // it. Only the first area of the chosen type is read.
        if (XMLElement* first = area->FirstChildElement()) {
            readOTPBlockRanges(first);
            for (XMLElement* b = first->NextSiblingElement("OTPBytes"); b; b = b->NextSiblingElement("OTPBytes"))
                readOTPBlock(b);
        }
        setRegionType(2);
        break;
    }
}
