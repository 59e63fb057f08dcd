/*
 * Builds the configuration of a simulated chip from a chip database entry, the series' option-byte
 * description and its flash layout. Sizes, bases and ID come from the entry. The description then
 * fills a map of option-byte blocks and yields the read and write protection. The layout is read
 * after that, because the choice of layout can depend on bytes in those blocks, and its pages are
 * checked against the entry's sizes before they become regions and a page table. Failures travel
 * up as false with a text, and the caller's configuration is written only once everything has
 * succeeded.
 */
#include "tools/simchip/SimChipDatabase.h"

#include "platform/DataPath.h"
#include "regmodel/RegisterInfo.h"
#include "regmodel/RegisterInfoArchFBMode.h"
#include "regmodel/RegisterInfoOTP.h"
#include "regmodel/RegisterInfoArchSize.h"

#include <QFile>
#include <QFileInfo>

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace {

using tinyxml2::XMLElement;

// Returning false lets a caller report and leave in one statement. A null error pointer just drops
// the text.
bool fail(std::string* error, const std::string& why)
{
    if (error)
        *error = why;
    return false;
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// Where the host reads the two 16-bit size registers, by series code.
struct SizeRegisters {
    uint32_t flash;
    uint32_t sram;
};

// The order of the two addresses differs between series: in some the SRAM register lies below the
// flash one, so neither can be derived from the other. A series not listed gets the default pair.
SizeRegisters sizeRegistersFor(int series)
{
    switch (series) {
    case 7: case 27: return {0x1FFF7A22u, 0x1FFF7A20u};
    case 24: return {0x1FF0F7E2u, 0x1FF0F7E0u};
    case 28: return {0x1FFFB3E0u, 0x1FFFB3E2u};
    case 30: case 36: case 47: case 49: return {0x1FFF0BE0u, 0x1FFF0BE2u};
    case 38: case 45: return {0x1FF0F7E0u, 0x1FF0F7E2u};
    case 41: return {0x1FFF605Au, 0x1FFF6058u};
    default: return {0x1FFFF7E0u, 0x1FFFF7E2u};
    }
}

uint32_t defaultSramBase(int series)
{
    switch (series) {
    case 24: case 28: case 38: case 45: return 0x24000000u;
    default: return 0x20000000u;
    }
}

// Bytes per unit of the start/end area fields ("DCRP0_SADDR[6:0]",
// "WP0_EADDR[5:0]", ...) by series; 0: the series has no such areas.
struct AreaUnits {
    uint32_t dcrp;
    uint32_t wp;
};

// A zero unit makes applyDescription skip that kind of area: series 46 gets its WP areas in steps
// of 2048 bytes and no DCRP areas.
AreaUnits areaUnitsFor(int series)
{
    switch (series) {
    case 28: return {8, 1024};
    case 30: return {512, 1024};
    case 36: return {512, 512};
    case 46: return {0, 2048};
    case 47: return {0, 512};
    case 49: return {1024, 1024};
    default: return {0, 0};
    }
}

// The SPC byte that means no read protection. applyDescription writes it over the reset value, so
// a described chip with an SPC field starts unprotected.
uint8_t unprotectedSpc(int series)
{
    switch (series) {
    case 7: case 21: case 24: case 25: case 27: case 28: case 38: case 39: case 40: case 45: return 0xAA;
    default: return 0xA5;
    }
}

// A layout attribute: decimal or hexadecimal ("0x" allowed) within int32.
// Missing reads as 0; false when present but not a number.
bool numberAttr(const XMLElement* e, const char* name, int base, int64_t* out)
{
    const char* text = e->Attribute(name);
    *out = 0;
    if (!text)
        return true;
    std::string t = text;
    // For blank text both searches give npos: this erase empties the string, and npos + 1 wraps to
    // 0 in the next, which then has nothing left to remove.
    t.erase(0, t.find_first_not_of(" \t\r\n"));
    t.erase(t.find_last_not_of(" \t\r\n") + 1);
    // A bare "0x" keeps its prefix, so the parse below stops at the x and the text is rejected.
    if (base == 16 && t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        t = t.substr(2);
    if (t.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(t.c_str(), &end, base);
    // The range runs from the int32 minimum to the uint32 maximum, so an address such as
    // 0x90000000 passes as a positive number. Trailing text such as the "K" in "16K" is refused.
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT64_C(0xFFFFFFFF))
        return false;
    *out = v;
    return true;
}

using Blocks = std::map<uint32_t, std::vector<uint8_t>>;

// The block holding [address, address + length), or blocks.end().
Blocks::iterator blockHolding(Blocks& blocks, uint32_t address, size_t length)
{
    // The sums are 64-bit so that a block ending at the top of the address space does not wrap to
    // 0. A range that straddles two adjoining blocks is found in neither.
    for (auto it = blocks.begin(); it != blocks.end(); ++it)
        if (address >= it->first && uint64_t(address) + length <= uint64_t(it->first) + it->second.size())
            return it;
    return blocks.end();
}

// One page of the flash layout. Its index is the key of the map readLayout fills, and its type
// text later separates RRAM from other memory.
struct LayoutPage {
    uint32_t address = 0;
    uint32_t size = 0;
    std::string type;
};

// Reads the layout variant for the entry. *found false (and true returned)
// when there is no layout file at all.
bool readLayout(const chipdb::ChipEntry& entry, const Blocks& optionBlocks, bool* found,
                std::map<int64_t, LayoutPage>* pages, std::string* error)
{
    const std::string name = chipdb::layoutFileName(entry.series, entry.partNo);
    const QString path = DataPath::find(QStringLiteral("VexaMCUFlashXML/") + QString::fromStdString(name));
    *found = !name.empty() && QFileInfo(path).isFile();
    if (!*found)
        return true;
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(QFile::encodeName(path).constData()) != tinyxml2::XML_SUCCESS)
        return fail(error, "flash layout " + name + ": " + doc.ErrorStr());
    const XMLElement* root = doc.RootElement();
    const XMLElement* variant = nullptr;
    // The first variant whose two sizes both equal the entry's wins. A missing CNVMSize reads as 0
    // and so fits an entry without RRAM.
    for (const XMLElement* v = root ? root->FirstChildElement() : nullptr; v; v = v->NextSiblingElement()) {
        int64_t size, cnvm;
        if (!numberAttr(v, "Size", 10, &size) || !numberAttr(v, "CNVMSize", 10, &cnvm))
            return fail(error, "flash layout " + name + ": malformed Size or CNVMSize");
        if (size == entry.flashSizeKB && cnvm == entry.rramSizeKB) {
            variant = v;
            break;
        }
    }
    if (!variant)
        return fail(error, "flash layout " + name + " has no variant for " + std::to_string(entry.flashSizeKB) +
                               " KB flash and " + std::to_string(entry.rramSizeKB) + " KB RRAM");

    const XMLElement* layout = variant->FirstChildElement();
    if (layout && std::string(layout->Name()) == "Architectures") {
        // The chip's own option bytes pick the layout; a later match wins and
        // a condition on a block the chip lacks is skipped.
        int64_t selected = -1;
        for (const XMLElement* a = layout->FirstChildElement(); a; a = a->NextSiblingElement()) {
            // Starting from true means an architecture with no condition that applies counts as a
            // match, and stands unless a later one matches as well.
            bool match = true;
            for (const XMLElement* c = a->FirstChildElement(); c; c = c->NextSiblingElement()) {
                int64_t base, byteOffset, bitOffset, bitWidth, value;
                if (!numberAttr(c, "baseAddress", 16, &base) || !numberAttr(c, "byteOffset", 16, &byteOffset) ||
                    !numberAttr(c, "bitOffset", 16, &bitOffset) || !numberAttr(c, "bitWidth", 16, &bitWidth) ||
                    !numberAttr(c, "value", 16, &value))
                    return fail(error, "flash layout " + name + ": malformed architecture condition");
                const auto block = optionBlocks.find(uint32_t(base));
                if (block == optionBlocks.end())
                    continue;
                // These limits keep the byte index inside the block and both shifts below in
                // range. A condition outside them rules out this architecture only; it does not
                // fail the whole file.
                if (byteOffset < 0 || size_t(byteOffset) >= block->second.size() || bitWidth < 1 || bitWidth > 8 ||
                    bitOffset < 0 || bitOffset > 7) {
                    match = false;
                    continue;
                }
                // With bitOffset 4 and bitWidth 2 the mask is 0xFF >> 6 = 0x03, so a byte of 0xB0
                // gives 0x0B & 0x03 = 3.
                const unsigned bits = (unsigned(block->second[size_t(byteOffset)]) >> bitOffset) &
                                      (0xFFu >> (8 - bitWidth));
                if (int64_t(bits) != value)
                    match = false;
            }
            int64_t type;
            if (!numberAttr(a, "type", 16, &type))
                return fail(error, "flash layout " + name + ": malformed architecture type");
            if (match)
                selected = type;
        }
        // When no architecture matched, selected is still -1, the search does not run, and the
        // missing choice is reported below.
        const XMLElement* chosen = nullptr;
        for (const XMLElement* l = layout->NextSiblingElement(); l && selected >= 0; l = l->NextSiblingElement()) {
            int64_t type;
            // A missing type reads as 0 and would pass for architecture 0, hence the separate test
            // that the attribute is there.
            if (numberAttr(l, "type", 16, &type) && l->Attribute("type") && type == selected) {
                chosen = l;
                break;
            }
        }
        if (!chosen)
            return fail(error, "flash layout " + name + ": no layout for the chip's architecture");
        layout = chosen;
    }
    if (!layout)
        return fail(error, "flash layout " + name + ": the variant holds no layout");

    for (const XMLElement* r = layout->FirstChildElement(); r; r = r->NextSiblingElement()) {
        int64_t first, last, start, pageSize;
        if (!numberAttr(r, "startIndex", 10, &first) || !numberAttr(r, "endIndex", 10, &last) ||
            !numberAttr(r, "startAddress", 16, &start) || !numberAttr(r, "pageSize", 10, &pageSize))
            return fail(error, "flash layout " + name + ": malformed region");
        // At most 65536 pages per region, which bounds the loop below. A region whose last index
        // is below its first passes and adds no pages.
        if (first < 0 || pageSize <= 0 || last - first > 0xFFFF)
            return fail(error, "flash layout " + name + ": region out of range");
        const char* type = r->Attribute("type");
        // Pages are keyed by index, so an index listed by two regions keeps the page of the later
        // one.
        for (int64_t k = first; k <= last; ++k) {
            // With startIndex 5, startAddress 08020000 and pageSize 131072, page 6 lands at
            // 0x08040000. The mask folds a negative start into its unsigned 32-bit form.
            const int64_t address = (start & 0xFFFFFFFF) + (k - first) * pageSize;
            // A page may end exactly at 4 GB but not beyond it, so the cast to 32 bits below loses
            // nothing.
            if (address + pageSize > INT64_C(0x100000000))
                return fail(error, "flash layout " + name + ": region runs past the address space");
            (*pages)[k] = {uint32_t(address), uint32_t(pageSize), type ? type : ""};
        }
    }
    return true;
}

// The comparison ignores case. The lambda takes unsigned char because toupper is undefined for
// negative char values.
bool isRramType(const std::string& type)
{
    std::string t = type;
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return t == "CNVM" || t == "RRAM";
}

// A description read the way the chip reads it: its plain register groups,
// or, when it has layouts, the layout whose Size is the flash size plus the
// CNVM size (or the flash size alone).
class DescriptionForSim : public RegisterInfoArchSize {
public:
    using RegisterInfoArchSize::RegisterInfoArchSize;
    // Both parsers go over the same tree, so plain register groups and layouts are each picked up
    // where the description has them.
    void parseXml(tinyxml2::XMLElement* root) override
    {
        RegisterInfo::parseXml(root);
        RegisterInfoArchSize::parseXml(root);
    }
    // The option bytes passed in are ignored; size alone decides. For 512 KB of flash and 256 KB
    // of RRAM a layout of Size 768 is looked for first, then one of 512. The result is 255 when
    // neither exists.
    quint8 selectArchitecture(OPBMap) override
    {
        const McuParams p = mcuParams();
        for (const int size : {p.flashSizeKB + p.rramSize, p.flashSizeKB})
            for (auto it = m_architectures.constBegin(); it != m_architectures.constEnd(); ++it)
                if (it->Size == size)
                    return quint8(RegNumber::hexU32(it.key()) & 0xFFu);
        return 255;
    }
};

// The OTP areas and lock bytes the description lists, erased and programmed
// by clearing bits, where no other block already answers.
void addOtpAreas(const McuParams& params, SimChipConfig& cfg)
{
    RegisterInfoOTP otp(new RegisterInfo(params));
    // OTP areas are optional: a description that does not load leaves cfg as it is and is not
    // reported as an error.
    if (!otp.loadXml())
        return;
    // Tests the half-open range from lo to hi against the main block and every extra block. Areas
    // added earlier by this function are in the same list, so they count as taken too.
    const auto taken = [&cfg](uint32_t lo, uint64_t hi) {
        if (lo < uint64_t(cfg.optionByteBase) + cfg.optionBytes.size() && cfg.optionByteBase < hi)
            return true;
        for (const SimOptionBlock& b : cfg.extraOptionBlocks)
            if (lo < uint64_t(b.address) + b.bytes.size() && b.address < hi)
                return true;
        return false;
    };
    const auto add = [&](uint32_t address, uint64_t size) {
        // Empty areas and those above 64 KB are left out, and so is an area that touches an
        // existing block even partly; it is not trimmed to the free part.
        if (size == 0 || size > 0x10000 || taken(address, uint64_t(address) + size))
            return;
        SimOptionBlock area;
        area.address = address;
        area.bytes.assign(size_t(size), 0xFF);
        area.oneTime = SimOneTime::ClearBits;
        cfg.extraOptionBlocks.push_back(area);
    };
    const QMap<quint32, OTPBlockInfo> blocks = otp.otpBlocks();
    for (const OTPBlockInfo& b : blocks) {
        if (b.endAddress < b.baseAddress)
            continue;
        // The end address is inclusive, hence the + 1: 0x1FFF7800 to 0x1FFF79FF is 512 bytes.
        add(b.baseAddress, uint64_t(b.endAddress) - b.baseAddress + 1);
        uint64_t lockBytes = 0;
        // The lock area must reach the furthest lock field, with bits rounded up to whole bytes:
        // offset 4 and width 12 need 4 + 19 / 8 = 6 bytes.
        for (const OTPFieldInfo& f : b.fields)
            lockBytes = std::max<uint64_t>(lockBytes, uint64_t(f.lockOffset) + (f.lockbitWidth + 7) / 8);
        if (b.lockBaseAddress != 0)
            add(b.lockBaseAddress, lockBytes);
    }
}

// Option-byte blocks, protection and write-protection groups from the
// series' description. *found false when the series has no description file.
// A page or address range of start and end fields in one 32-bit word at
// wordOffset of the option-byte block.
SimWrpRange rangeOfFields(uint32_t wordOffset, const BitFieldItem& start, const BitFieldItem& end)
{
    SimWrpRange r;
    r.wordOffset = wordOffset;
    r.startShift = int(RegNumber::decU32(start.bitOffset));
    r.endShift = int(RegNumber::decU32(end.bitOffset));
    // The width is taken from the start field alone, so the two fields must be equally wide.
    r.bits = int(RegNumber::decU32(start.bitWidth));
    return r;
}

// Works in stages that rely on each other: load the model and settle its layout, place the
// registers in blocks, pick the main block, derive protection from the fields inside it, then
// split the blocks into main and extra. Without a description cfg and blocks stay untouched. After
// a failure they may be half filled, and the caller discards them.
bool applyDescription(const chipdb::ChipEntry& entry, SimChipConfig& cfg, Blocks& blocks, bool* found,
                      std::string* error)
{
    *found = false;
    const QString partNo = QString::fromStdString(entry.partNo);
    const QString name = RegisterInfo::descriptionFileName(entry.series, partNo);
    if (name.isEmpty() || !QFileInfo(DataPath::find(QStringLiteral("OptionBytesXML/") + name)).isFile())
        return true;
    *found = true;

    McuParams params;
    params.series = entry.series;
    params.core = entry.core;
    params.partNo = partNo;
    params.flashSizeKB = entry.flashSizeKB;
    params.flashBase = cfg.flashBase;
    params.flashEnd = cfg.flashBase + cfg.flashSize - 1;
    params.pageSize = entry.pageSize;
    params.pageCount = entry.pageCount;
    params.sramSizeKB = uint16_t(entry.sramSizeKB);
    params.rramSize = entry.rramSizeKB;
    std::unique_ptr<RegisterInfo> model = std::make_unique<DescriptionForSim>(params);
    if (!model->loadXml())
        return fail(error, "option-byte description: " + model->lastError().toStdString());
    // A description with layouts: the chip's layout gives the registers, by
    // size first, else the layout a decode of erased blocks picks (mode bits).
    if (!model->architectures().isEmpty() && !model->decodeOptionBytes(OPBMap())) {
        bool picked = false;
        std::vector<std::unique_ptr<RegisterInfo>> layouts;
        layouts.push_back(std::make_unique<RegisterInfoArchSize>(params));
        layouts.push_back(std::make_unique<RegisterInfoArchFBMode>(params));
        for (std::unique_ptr<RegisterInfo>& laidOut : layouts) {
            // A candidate that does not load, or holds no layouts, is passed over; the failure is
            // reported only when no candidate fits.
            if (!laidOut->loadXml() || laidOut->architectures().isEmpty())
                continue;
            OPBMap blank;
            for (const MemoryBlockInfo& b : laidOut->memoryBlocks()) {
                OPBytesRawBlock raw;
                raw.address = b.baseAddress;
                raw.length = b.length;
                // The whole buffer is filled, not just raw.length bytes, so whatever a decode
                // looks at in it reads as erased.
                std::fill(raw.data, raw.data + kOptionBlockBytes, 0xFF);
                blank.insert(b.baseAddress, raw);
            }
            if (laidOut->decodeOptionBytes(blank)) {
                model = std::move(laidOut);
                picked = true;
                break;
            }
        }
        if (!picked)
            return fail(error, "option-byte description " + name.toStdString() + ": no layout fits this chip");
    }
    // Bound only here, because the fallback above may have replaced the model.
    RegisterInfo& info = *model;

    const QMap<quint32, MemoryBlockInfo> memory = info.memoryBlocks();
    if (memory.isEmpty())
        return fail(error, "option-byte description " + name.toStdString() + " lists no memory block");
    // Bytes that no register covers keep this erased value, 0xFF.
    for (const MemoryBlockInfo& b : memory)
        blocks[b.baseAddress] = std::vector<uint8_t>(b.length, 0xFF);

    // Registers start at their reset values.
    struct Placed {
        RegisterItem reg;
        uint32_t address;
    };
    std::vector<Placed> registers;
    for (const OPBytesInfo& group : info.groups()) {
        for (const RegisterItem& reg : group.registers) {
            const uint32_t address = group.baseAddress + RegNumber::hexU32(reg.addressOffset);
            registers.push_back({reg, address});
            // The size is hexadecimal text counting bits: "20" is 32 bits, so 4 bytes. Sizes below
            // 8 bits still take one byte.
            const size_t bytes = std::max<size_t>(1, RegNumber::hexU32(reg.size) / 8);
            auto block = blockHolding(blocks, address, bytes);
            // A register outside the listed blocks sets no bytes, but it stays in the registers
            // list for the searches below.
            if (block == blocks.end())
                continue;
            // Low byte first: a reset value of 0x0000FFAA puts 0xAA at the register's address and
            // 0xFF one above it. At most four bytes are written.
            for (size_t i = 0; i < bytes && i < 4; ++i)
                block->second[address - block->first + i] = uint8_t(reg.reset >> (8 * i));
        }
    }

    // The main block is the one holding SPC.
    const Placed* spc = nullptr;
    uint32_t spcAddress = 0;
    // spc will point into this vector, so nothing may be added to it from here on.
    for (const Placed& p : registers) {
        for (const BitFieldItem& f : p.reg.fields)
            if (f.name.section(QLatin1Char('['), 0, 0).compare(QLatin1String("SPC"), Qt::CaseInsensitive) == 0) {
                spc = &p;
                // A field starting at bit 8 of its register lives one byte above the register's
                // address.
                spcAddress = p.address + RegNumber::decU32(f.bitOffset) / 8;
                break;
            }
        if (spc)
            break;
    }
    // An SPC that lies in no listed block is treated like no SPC at all. The main block is then
    // the one at the configured option-byte base, else the lowest one typed OptionBytes, else
    // simply the lowest.
    Blocks::iterator main = spc ? blockHolding(blocks, spcAddress, 1) : blocks.end();
    if (main == blocks.end()) {
        spc = nullptr;
        main = blocks.find(cfg.optionByteBase);
        if (main == blocks.end())
            for (auto it = blocks.begin(); it != blocks.end() && main == blocks.end(); ++it)
                if (memory.value(it->first).RegType == QLatin1String("OptionBytes"))
                    main = it;
        if (main == blocks.end())
            main = blocks.begin();
    }
    // A reference into the map, so the SPC bytes set below also show up in blocks, where
    // readLayout checks its architecture conditions.
    std::vector<uint8_t>& ob = main->second;
    // Both branches below index into the block, so it needs at least one byte.
    if (ob.empty())
        return fail(error, "option-byte description " + name.toStdString() + ": the option-byte block is empty");
    if (spc) {
        cfg.spcOffset = spcAddress - main->first;
        cfg.spcUnprotected = unprotectedSpc(entry.series);
        cfg.spcProtected = cfg.spcUnprotected == 0x00 ? 0xFF : 0x00;
        // Bytes are stored in pairs when the register right after the SPC byte names the SPC
        // register as its complement.
        cfg.complementPairs = std::any_of(registers.begin(), registers.end(), [&](const Placed& p) {
            return p.address == spcAddress + 1 && p.reg.complement == spc->reg.name;
        });
        // The complement byte must still lie inside the block, or the write below would run past
        // its end.
        if (cfg.complementPairs && cfg.spcOffset + 1 >= ob.size())
            cfg.complementPairs = false;
        ob[cfg.spcOffset] = cfg.spcUnprotected;
        // An SPC of 0xA5 is followed by 0x5A. The cast is needed because ~ works on int.
        if (cfg.complementPairs)
            ob[cfg.spcOffset + 1] = uint8_t(~cfg.spcUnprotected);
    } else {
        // No read protection to model: the chip starts and stays unprotected.
        cfg.spcOffset = 0;
        cfg.spcUnprotected = ob[0];
        cfg.spcProtected = uint8_t(~ob[0]);
        cfg.complementPairs = false;
    }

    // Write protection: one-bit fields guarding equal groups from the flash
    // base on, bit k of the list in bit k % 8 of its own byte.
    struct Bit {
        // start and end are the inclusive flash range, byte is the offset in the main block, and
        // bit is the position in that byte.
        uint32_t start, end, byte, bit;
    };
    std::vector<Bit> bits;
    const QMap<QString, ProtectArea> areas = info.protectAreas();
    const QMap<QString, BitFieldItem> fields = info.bitFields();
    for (auto it = areas.constBegin(); it != areas.constEnd(); ++it) {
        const BitFieldItem field = fields.value(it.key());
        // CNVM bits are left out because the groups are counted from the flash base.
        if (RegNumber::decU32(field.bitWidth) != 1 || field.name.contains(QLatin1String("CNVM"), Qt::CaseInsensitive))
            continue;
        const auto reg = std::find_if(registers.begin(), registers.end(),
                                      [&](const Placed& p) { return p.reg.name == field.registerName; });
        if (reg == registers.end())
            continue;
        const uint32_t bitOffset = RegNumber::decU32(field.bitOffset);
        // Bit 10 of a register falls in the byte one above its address, as bit 2 there.
        const uint32_t address = reg->address + bitOffset / 8;
        // The model addresses write protection by offsets into the main block, so bits kept in
        // other blocks cannot be used.
        if (blockHolding(blocks, address, 1) != main)
            continue;
        bits.push_back({it->startAddress, it->endAddress, address - main->first, bitOffset % 8});
    }
    // After sorting by start address, position k in the list is the k-th group of flash, which the
    // checks below depend on.
    std::sort(bits.begin(), bits.end(), [](const Bit& a, const Bit& b) { return a.start < b.start; });
    std::vector<uint32_t> offsets;
    bool lastCoversRest = false;
    bool fits = bits.size() >= 2 && cfg.pageSize > 0;
    // The first group sets the size for all: 0x08000000 to 0x08000FFF gives 4096 bytes. bits[0] is
    // read only when fits has already shown that the list is not empty.
    const uint64_t unit = fits ? uint64_t(bits[0].end) - bits[0].start + 1 : 0;
    // Rejects a group that ends before it starts, whose unit would have wrapped, and a group that
    // splits a page.
    fits = fits && bits[0].end >= bits[0].start && unit % cfg.pageSize == 0;
    for (size_t k = 0; fits && k < bits.size(); ++k) {
        const Bit& b = bits[k];
        const uint64_t start = uint64_t(cfg.flashBase) + k * unit;
        // Each group must begin right where the one before it ended. Group 10, for instance, must
        // start 10 units above the flash base and sit in bit 2 of the second byte.
        fits = b.start == start && b.bit == k % 8;
        // Every eighth group opens a new byte, which must not have served an earlier eight. The
        // seven after it must stay in that byte.
        if (k % 8 == 0) {
            fits = fits && std::find(offsets.begin(), offsets.end(), b.byte) == offsets.end();
            offsets.push_back(b.byte);
        } else {
            fits = fits && b.byte == offsets.back();
        }
        // Only the last group may end somewhere other than one unit after its start.
        if (uint64_t(b.end) != start + unit - 1) {
            if (k + 1 == bits.size())
                lastCoversRest = true; // the open-ended last group
            else
                fits = false;
        }
    }
    // Page-range write protection: WRPn_SPAGE and WRPn_EPAGE (a "[hi:lo]"
    // suffix allowed) in one 32-bit register of the main block, 4 KB pages.
    cfg.wrpRanges.clear();
    for (const Placed& p : registers) {
        // The range is described by shifts within one 32-bit word at an offset in the main block,
        // so all four bytes must lie there.
        if (RegNumber::hexU32(p.reg.size) != 32 || blockHolding(blocks, p.address, 4) != main)
            continue;
        const BitFieldItem* start = nullptr;
        const BitFieldItem* end = nullptr;
        for (const BitFieldItem& f : p.reg.fields) {
            const QString base = f.name.section(QLatin1Char('['), 0, 0);
            if (base.startsWith(QLatin1String("WRP")) && base.endsWith(QLatin1String("_SPAGE")))
                start = &f;
            else if (base.startsWith(QLatin1String("WRP")) && base.endsWith(QLatin1String("_EPAGE")))
                end = &f;
        }
        // Both ends have to be present in this one register and equally wide, since rangeOfFields
        // keeps a single width.
        if (!start || !end || start->bitWidth != end->bitWidth)
            continue;
        cfg.wrpRanges.push_back(rangeOfFields(p.address - main->first, *start, *end));
    }
    cfg.wrpRangeUnit = 4096;
    // Start/end areas in the series' units: "<P>_SADDR[..]" and
    // "<P>_EADDR[..]" of one 32-bit register of the main block, P a DCRP or
    // a WP area.
    const AreaUnits units = areaUnitsFor(entry.series);
    for (const Placed& p : registers) {
        if (RegNumber::hexU32(p.reg.size) != 32 || blockHolding(blocks, p.address, 4) != main)
            continue;
        for (const BitFieldItem& s : p.reg.fields) {
            const QString stem = s.name.section(QLatin1Char('['), 0, 0);
            if (!stem.endsWith(QLatin1String("_SADDR")))
                continue;
            // Cutting the six characters of "_SADDR" turns "WP0_SADDR" into "WP0", and the partner
            // looked for is then "WP0_EADDR".
            const QString prefix = stem.left(stem.size() - 6);
            const bool dcrp = prefix.startsWith(QLatin1String("DCRP"));
            // DCRP is tested first; a prefix that is neither kind gets unit 0 and is skipped
            // below, as is a kind the series lacks.
            const uint32_t unit = dcrp ? units.dcrp : prefix.contains(QLatin1String("WP")) ? units.wp : 0;
            const auto e = std::find_if(p.reg.fields.begin(), p.reg.fields.end(), [&](const BitFieldItem& f) {
                return f.name.section(QLatin1Char('['), 0, 0) == prefix + QLatin1String("_EADDR");
            });
            if (unit == 0 || e == p.reg.fields.end() || e->bitWidth != s.bitWidth)
                continue;
            SimWrpRange r = rangeOfFields(p.address - main->first, s, *e);
            r.unit = unit;
            r.dcrp = dcrp;
            // Series 28 counts the areas of its second bank ("BK1WPn",
            // "DCRP1") from that bank's start.
            if (entry.series == 28 && entry.bank2PageCount > 0 &&
                (prefix.startsWith(QLatin1String("BK1")) || prefix == QLatin1String("DCRP1")))
                r.base = uint32_t(entry.bank1PageCount) * uint32_t(entry.pageSize);
            cfg.wrpRanges.push_back(r);
        }
    }

    // Series 38: the CNVM's DCRP area, "DCRP_AREA_START[8:0]" to
    // "DCRP_AREA_END[8:0]" in 4 KB units from the CNVM's start, on while
    // "CNVM_DCRP_EN" is set; equal fields guard the whole CNVM.
    if (entry.series == 38) {
        for (const Placed& p : registers) {
            if (RegNumber::hexU32(p.reg.size) != 32 || blockHolding(blocks, p.address, 4) != main)
                continue;
            // Compares the full name with its bit-range suffix, unlike the searches above, which
            // cut the name at the bracket.
            const auto field = [&](const char* name) {
                return std::find_if(p.reg.fields.begin(), p.reg.fields.end(),
                                    [&](const BitFieldItem& f) { return f.name == QLatin1String(name); });
            };
            const auto s = field("DCRP_AREA_START[8:0]");
            const auto e = field("DCRP_AREA_END[8:0]");
            const auto en = field("CNVM_DCRP_EN");
            // All three fields must share this register, as the enable bit's place is worked out
            // from the same word offset.
            if (s == p.reg.fields.end() || e == p.reg.fields.end() || en == p.reg.fields.end())
                continue;
            SimWrpRange r = rangeOfFields(p.address - main->first, *s, *e);
            r.unit = 4096;
            r.cnvm = true;
            // For a word at offset 0x20, enable bit 31 becomes byte 0x23, bit 7.
            const uint32_t enableBit = RegNumber::decU32(en->bitOffset);
            r.enableOffset = int(r.wordOffset + enableBit / 8);
            r.enableBit = int(enableBit % 8);
            r.equalMeansWhole = true;
            cfg.wrpRanges.push_back(r);
        }
    }

    if (fits) {
        cfg.wrpOffsets = offsets;
        // The unit was checked to be a whole number of pages: 4096-byte groups on 2048-byte pages
        // give 2 pages per bit.
        cfg.wrpPagesPerBit = uint32_t(unit / cfg.pageSize);
        cfg.wrpLastBitCoversRest = lastCoversRest;
    } else {
        cfg.wrpOffsets.clear(); // no write protection this model can follow
    }

    cfg.optionByteBase = main->first;
    // Copied only now, after the SPC byte and its complement have been set.
    cfg.optionBytes = ob;
    cfg.extraOptionBlocks.clear();
    for (const auto& b : blocks) {
        if (b.first == main->first || b.second.empty())
            continue;
        // 64-bit ends keep the overlap test right for a block that reaches the top of the address
        // space.
        const uint64_t lo = b.first, hi = lo + b.second.size();
        const uint64_t mlo = main->first, mhi = mlo + ob.size();
        if (lo < mhi && mlo < hi)
            continue; // overlaps the main block
        SimOptionBlock extra;
        extra.address = b.first;
        extra.bytes = b.second;
        // These chips keep their unique ID and trimming in bytes 148 to 179
        // of the second block.
        if ((entry.series == 21 || entry.series == 40) && b.first == 0x40022808u && b.second.size() >= 180) {
            extra.readOnlyFrom = 148;
            // The end is one past the last byte, as it is for secretTo below.
            extra.readOnlyTo = 180;
        }
        // The chips with eFuse and OTP programming: eFuse bits are set for
        // good, OTP bits cleared for good; the AES key (bytes 16 to 31 of the
        // eFuse block) and IV (bytes 12 to 23 of 0x52002068) are written once
        // and never read back.
        if (entry.series == 24 || entry.series == 38 || entry.series == 45) {
            const QString type = memory.value(b.first).RegType;
            // The OTP copies of the protection areas at 0x5200220C start
            // cleared and are programmed by setting bits.
            if (type == QLatin1String("Efuse") || b.first == 0x5200220Cu)
                extra.oneTime = SimOneTime::SetBits;
            else if (type == QLatin1String("OTP"))
                extra.oneTime = SimOneTime::ClearBits;
            const bool keyBlock = (entry.series == 24 && b.first == 0x40022814u) ||
                                  (entry.series == 45 && b.first == 0x4002281Cu);
            // The size test keeps the hidden range inside the bytes the block really has.
            if (keyBlock && b.second.size() >= 32) {
                extra.secretFrom = 16;
                extra.secretTo = 32;
            }
            if (entry.series != 38 && b.first == 0x52002068u && b.second.size() >= 24) {
                extra.secretFrom = 12;
                extra.secretTo = 24;
            }
        }
        cfg.extraOptionBlocks.push_back(extra);
    }
    // Comes last because an OTP area gives way to any block already placed, including the extra
    // blocks above.
    addOtpAreas(params, cfg);
    return true;
}

} // namespace

// Checks the entry, fills a local configuration in stages and copies it out at the end, so *config
// is unchanged after a failure.
bool simConfigForEntry(const chipdb::ChipEntry& entry, SimChipConfig* config, std::string* error)
{
    const std::string who = entry.partNo.empty() ? std::string("the entry") : entry.partNo;
    if (!config)
        return fail(error, "no configuration to fill");
    // Bounds the copy of the ID bytes below.
    if (entry.idSize < 1 || entry.idSize > 8)
        return fail(error, who + ": ID of " + std::to_string(entry.idSize) + " bytes");
    // The page size is a divisor further down, so zero must not get through.
    if (entry.pageSize <= 0)
        return fail(error, who + ": page size " + std::to_string(entry.pageSize));
    // Sizes must fit the 32-bit address space above their bases.
    constexpr int kMaxKB = 1024 * 1024; // 1 GB
    // At 1 GB the size in bytes is 0x40000000, which still fits 32 bits. Without the limit 4 GB
    // would wrap to 0 in the multiplications below.
    if (entry.flashSizeKB < 0 || entry.flashSizeKB > kMaxKB || entry.sramSizeKB < 0 || entry.sramSizeKB > kMaxKB ||
        entry.dataFlashSizeKB < 0 || entry.rramSizeKB < 0)
        return fail(error, who + ": sizes out of range");

    SimChipConfig cfg;
    cfg.id.assign(entry.id.begin(), entry.id.begin() + entry.idSize);
    // A base of 0 in the entry counts as not given, here and for the SRAM.
    cfg.flashBase = entry.base(0) ? entry.base(0) : 0x08000000u;
    cfg.flashSize = uint32_t(entry.flashSizeKB) * 1024u;
    cfg.pageSize = uint32_t(entry.pageSize);
    cfg.sramBase = entry.base(1) ? entry.base(1) : defaultSramBase(entry.series);
    cfg.sramSize = uint32_t(entry.sramSizeKB) * 1024u;
    if (uint64_t(cfg.flashBase) + cfg.flashSize > UINT64_C(0x100000000) ||
        uint64_t(cfg.sramBase) + cfg.sramSize > UINT64_C(0x100000000))
        return fail(error, who + ": flash or SRAM runs past the address space");
    const SizeRegisters regs = sizeRegistersFor(entry.series);
    cfg.flashSizeRegister = regs.flash;
    cfg.sramSizeRegister = regs.sram;
    // The size registers hold 16 bits, so a size of 65536 KB would read as 0.
    cfg.flashSizeKB = entry.flashSizeKB & 0xFFFF;
    cfg.sramSizeKB = entry.sramSizeKB & 0xFFFF;
    // These boot loaders acknowledge the protection commands once.
    cfg.singleAckProtection = entry.series == 21;
    // Their option status word: read protection (bit 1) and the SPC layout (bit 5).
    if (entry.series == 21 || entry.series == 40)
        cfg.statusRegister = 0x4002201Cu;

    Blocks blocks;
    bool described = false;
    // The part number is put in front of the text only when the caller passed an error string.
    if (!applyDescription(entry, cfg, blocks, &described, error)) {
        if (error)
            *error = who + ": " + *error;
        return false;
    }
    // Without a description the default option bytes are the only block the layout's architecture
    // conditions can be tested against.
    if (!described)
        blocks[cfg.optionByteBase] = cfg.optionBytes;

    std::map<int64_t, LayoutPage> pages;
    bool haveLayout = false;
    if (!readLayout(entry, blocks, &haveLayout, &pages, error)) {
        if (error)
            *error = who + ": " + *error;
        return false;
    }
    // With no layout the flash is taken as equal pages from its base on. Data flash and RRAM then
    // have no known address, so an entry that has either is refused.
    if (!haveLayout) {
        if (entry.dataFlashSizeKB > 0 || entry.rramSizeKB > 0)
            return fail(error, who + ": no flash layout to place its data flash or RRAM");
        if (cfg.flashSize % cfg.pageSize != 0)
            return fail(error, who + ": flash size is not a multiple of the page size");
    } else {
        // Sort the layout's pages into main flash, data flash and RRAM.
        std::vector<SimPage> table;
        uint64_t mainBytes = 0, dataBytes = 0, rramBytes = 0;
        bool uniform = true;
        std::vector<SimRegion> regions;
        int64_t expected = 0;
        for (const auto& [index, page] : pages) {
            // The map is ordered by index, so comparing with a running count is enough to find a
            // gap or a start other than 0. The counter has already moved on, hence the - 1 in the
            // message.
            if (index != expected++)
                return fail(error, who + ": the flash layout skips page " + std::to_string(expected - 1));
            const bool inMain = page.address >= cfg.flashBase &&
                                uint64_t(page.address) + page.size <= uint64_t(cfg.flashBase) + cfg.flashSize;
            const SimRegionKind kind = isRramType(page.type) ? SimRegionKind::Rram : SimRegionKind::DataFlash;
            // Main flash is decided by address range, not by type text; the type only separates
            // RRAM from data flash.
            if (inMain && !isRramType(page.type)) {
                mainBytes += page.size;
                // The pages count as uniform only while page k has the entry's page size and sits
                // k pages above the flash base.
                if (page.size != cfg.pageSize || page.address != cfg.flashBase + uint32_t(index) * cfg.pageSize)
                    uniform = false;
            } else {
                if (inMain)
                    return fail(error, who + ": RRAM page " + std::to_string(index) + " lies in main flash");
                uniform = false;
                (kind == SimRegionKind::Rram ? rramBytes : dataBytes) += page.size;
                // Adjoining pages of one kind merge: 4096-byte pages at 0x08080000 and 0x08081000
                // become one region of 0x2000 bytes. A gap or a change of kind starts a new
                // region.
                if (!regions.empty() && regions.back().kind == kind &&
                    uint64_t(regions.back().base) + regions.back().size == page.address)
                    regions.back().size += page.size;
                else
                    regions.push_back({kind, page.address, page.size, kind == SimRegionKind::Rram ? page.size : 0u,
                                       0xFF});
            }
            table.push_back({page.address, page.size});
        }
        // The layout has to account for exactly the entry's main flash, so one written for another
        // size is caught here.
        if (mainBytes != cfg.flashSize)
            return fail(error, who + ": the flash layout covers " + std::to_string(mainBytes / 1024) +
                                   " KB of main flash, the entry has " + std::to_string(entry.flashSizeKB) + " KB");
        if (dataBytes != uint64_t(entry.dataFlashSizeKB) * 1024 || rramBytes != uint64_t(entry.rramSizeKB) * 1024)
            return fail(error, who + ": the flash layout's data flash or RRAM differs from the entry's");
        // Pages merge only with the region just before them, so every pair is compared to find
        // overlaps elsewhere. Regions that merely touch are accepted.
        for (size_t i = 0; i < regions.size(); ++i)
            for (size_t j = i + 1; j < regions.size(); ++j)
                if (regions[i].base < uint64_t(regions[j].base) + regions[j].size &&
                    regions[j].base < uint64_t(regions[i].base) + regions[i].size)
                    return fail(error, who + ": the flash layout's regions overlap at " + hex(regions[j].base));
        cfg.regions = regions;
        // The table holds all pages in index order, data flash and RRAM included. It is left out
        // when plain arithmetic on the page size gives the same addresses.
        if (!uniform)
            cfg.pageTable = table;
        else if (cfg.flashSize % cfg.pageSize != 0)
            return fail(error, who + ": flash size is not a multiple of the page size");
    }
    // The first bank's page count is passed on only when both banks have pages; otherwise
    // bank0Pages keeps its default.
    if (entry.bank2PageCount > 0 && entry.bank1PageCount > 0)
        cfg.bank0Pages = uint32_t(entry.bank1PageCount);

    *config = cfg;
    return true;
}

bool simConfigForPart(const std::string& partNo, SimChipConfig* config, std::string* error)
{
    // The default database is loaded on first need; a table that is already loaded is used as it
    // is.
    if (!chipdb::loadedTable()) {
        std::string why;
        if (!chipdb::loadFile(chipdb::defaultPath(), &why))
            return fail(error, "cannot load the chip database: " + why);
    }
    const chipdb::ChipEntry* entry = chipdb::findByPartNo(partNo);
    if (!entry)
        return fail(error, "unknown part number \"" + partNo + "\"");
    return simConfigForEntry(*entry, config, error);
}
