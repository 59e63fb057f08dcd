// Walks the shipped chip database and every flash-layout file: each entry must
// reach a layout whose variant agrees with its sizes, and a description file.
// The layout files are read here with tinyxml2 directly, independent of the
// page map's reader.
#include "platform/chipdb/ChipDatabase.h"
#include "regmodel/RegisterInfo.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Compile-time path of the data folder. The layout and description folders are joined to it by
// plain concatenation, so each keeps its own trailing slash and a file name can be appended
// directly.
const std::string kDataDir = VEXA_SOURCE_DATA_DIR;
const std::string kLayoutDir = kDataDir + "/VexaMCUFlashXML/";
const std::string kDescriptionDir = kDataDir + "/OptionBytesXML/";

// True also for an empty piece, because find then returns 0.
bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Option-byte description file of a chip, as the register model names it;
// empty for a series without one.
std::string descriptionFileName(int series, const std::string& partNo)
{
    return RegisterInfo::descriptionFileName(series, QString::fromStdString(partNo)).toStdString();
}

// ---- strict reading of the layout files

bool readDec(const tinyxml2::XMLElement* e, const char* name, int64_t* out)
{
    // Attribute gives null when the attribute is missing. That case, empty text, a sign, a space
    // or any other non-digit all fail, and *out keeps its old value.
    const char* text = e->Attribute(name);
    if (!text || !*text)
        return false;
    int64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        // Testing the bound after each digit keeps v far below the int64_t limit, so text of any
        // length is rejected before the arithmetic could overflow.
        if (v > INT32_MAX)
            return false;
    }
    *out = v;
    return true;
}

// Hexadecimal with "0x"; the reader takes numbers as signed 32-bit, so keep them below 2^31.
bool readHex(const tinyxml2::XMLElement* e, const char* name, int64_t* out)
{
    // The prefix must be a lowercase "0x", and text[2] demands at least one digit after it, so
    // "0x" alone fails. strncmp stops at the terminator, so text[2] is read only once both prefix
    // characters are known to be there.
    const char* text = e->Attribute(name);
    if (!text || std::strncmp(text, "0x", 2) != 0 || !text[2])
        return false;
    int64_t v = 0;
    for (const char* p = text + 2; *p; ++p) {
        if (!std::isxdigit(static_cast<unsigned char>(*p)))
            return false;
        // Digits may be upper or lower case. For "0x1F", v becomes 1, then 1 * 16 + ('f' - 'a' +
        // 10) = 31.
        v = v * 16 + (std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : std::tolower(*p) - 'a' + 10);
        if (v > INT32_MAX)
            return false;
    }
    *out = v;
    return true;
}

// One run of equal pages. Index and address ranges both include their last element: indexes 0 to 3
// with a pageSize of 1024 from 0x1000 end at 0x1FFF.
struct Region {
    int64_t startIndex = 0, endIndex = 0, startAddress = 0, endAddress = 0, pageSize = 0, bank = 0;
    std::string type;
};

// The type stays -1 for a layout read without one. readHex yields no negative numbers, so -1
// cannot equal an architecture type taken from a file.
struct Layout {
    int64_t type = -1;
    int64_t pageNumber = 0;
    std::vector<Region> regions;
};

// Layout data for one pair of sizes. size and cnvm are in KB while region sizes are in bytes,
// hence the factor 1024 in checkLayout. A variant with architectures has one layout per type,
// joined by the type number and not by position.
struct Variant {
    int64_t size = 0, cnvm = 0, base = 0;
    std::vector<int64_t> architectures;  // types in file order
    std::vector<Layout> layouts;          // without architectures: exactly one
    // Set when two neighbouring regions of a layout do not touch. A gap is legal; the flag only
    // lets a test confirm that the shipped data contains one.
    bool hasGap = false;

    // The layout used when no option-byte block is known: every condition is
    // skipped, so the last architecture wins.
    const Layout* defaultLayout() const
    {
        // The result points into layouts, so it is valid only while this variant lives and its
        // layouts do not change. It is null when there is no layout, or none with the last
        // architecture's type.
        if (architectures.empty())
            return layouts.empty() ? nullptr : &layouts.front();
        for (const Layout& l : layouts) {
            if (l.type == architectures.back())
                return &l;
        }
        return nullptr;
    }
};

// Faults are gathered as text instead of failing at once, so one run reports them together and the
// reader can be used outside a test body. Variants whose numbers could not be read are left out of
// variants.
struct LayoutFile {
    std::vector<Variant> variants;
    std::vector<std::string> faults;
};

// Walks the regions once in file order, carrying the expected next page index, the expected next
// main-flash address and the flash total. It adds each broken rule to faults and goes on, so one
// layout can yield several messages.
void checkLayout(const Layout& l, const Variant& v, const std::string& where, std::vector<std::string>* faults)
{
    auto fault = [&](const std::string& text) { faults->push_back(where + ": " + text); };
    // Exactly 65536 pages are still fine, as their indexes run from 0 to 65535.
    if (l.pageNumber > 65536)
        fault("more pages than a 16-bit page index can number");
    int64_t nextIndex = 0;
    int64_t flashBytes = 0;
    int64_t nextFlash = v.base;
    for (size_t i = 0; i < l.regions.size(); ++i) {
        const Region& r = l.regions[i];
        const std::string at = "region " + std::to_string(i);
        // Such a region would give a zero or negative byte count, so it is left out of the sums.
        // nextIndex does not advance either, so the numbering and pageNumber checks below may
        // report a follow-up fault.
        if (r.pageSize <= 0 || r.endIndex < r.startIndex) {
            fault(at + " has no pages");
            continue;
        }
        if (r.startIndex != nextIndex)
            fault(at + " does not continue the page numbering");
        // endIndex is inclusive: after pages 0 to 63 the next region must start at 64.
        nextIndex = r.endIndex + 1;
        // Pages 0 to 63 of 1024 bytes make 65536 bytes, so a region starting at 0x08000000 must
        // end at 0x0800FFFF.
        const int64_t bytes = (r.endIndex - r.startIndex + 1) * r.pageSize;
        if (r.endAddress != r.startAddress + bytes - 1)
            fault(at + " endAddress does not match its pages");
        if (r.type != "Flash" && r.type != "DFlash" && r.type != "CNVM")
            fault(at + " has an unknown type \"" + r.type + "\"");
        if (r.bank != 0 && r.bank != 1)
            fault(at + " has a bank other than 0 or 1");
        // Only main flash must be contiguous, starting at the variant's base. Other region types
        // may sit between two flash regions in the file without breaking the chain, since
        // nextFlash moves only here.
        if (r.type == "Flash") {
            if (r.startAddress != nextFlash)
                fault(at + " main flash does not continue from the base or the previous flash region");
            nextFlash = r.endAddress + 1;
            flashBytes += bytes;
        }
        // Comparing with earlier regions only tests each pair once. Two inclusive ranges share a
        // byte exactly when each starts no later than the other ends; ranges that merely touch,
        // such as one ending at 0xFFF and one starting at 0x1000, pass.
        for (size_t j = 0; j < i; ++j) {
            const Region& o = l.regions[j];
            if (r.startAddress <= o.endAddress && o.startAddress <= r.endAddress)
                fault(at + " overlaps region " + std::to_string(j));
        }
    }
    // Numbering starts at 0, so after gapless regions nextIndex is also the number of pages.
    if (nextIndex != l.pageNumber)
        fault("pageNumber " + std::to_string(l.pageNumber) + " but the regions hold " + std::to_string(nextIndex));
    if (flashBytes != v.size * 1024)
        fault("main-flash regions hold " + std::to_string(flashBytes) + " bytes, Size says " + std::to_string(v.size) + " KB");
    int64_t cnvmBytes = 0;
    for (const Region& r : l.regions)
        cnvmBytes += r.type == "CNVM" ? (r.endIndex - r.startIndex + 1) * r.pageSize : 0;
    // cnvm is 0 when the variant has no CNVMSize, so a CNVM region with pages is then a fault.
    if (cnvmBytes != v.cnvm * 1024)
        fault("CNVM regions do not hold CNVMSize");
}

// Each attribute is required, and the first bad one ends the reading. A missing type fails here,
// while a type with an unknown name is read normally and left to checkLayout.
bool readRegion(const tinyxml2::XMLElement* e, Region* r)
{
    const char* type = e->Attribute("type");
    r->type = type ? type : "";
    return readDec(e, "startIndex", &r->startIndex) && readDec(e, "endIndex", &r->endIndex)
        && readHex(e, "startAddress", &r->startAddress) && readHex(e, "endAddress", &r->endAddress)
        && readDec(e, "pageSize", &r->pageSize) && readDec(e, "bank", &r->bank) && type;
}

// typed tells whether a type attribute is required, which is so for layouts listed beside an
// Architectures element. Each child element is read as a region whatever its name, and one
// unreadable region fails the whole layout.
bool readLayoutElement(const tinyxml2::XMLElement* e, bool typed, Layout* l)
{
    if (typed && !readHex(e, "type", &l->type))
        return false;
    if (!readDec(e, "pageNumber", &l->pageNumber))
        return false;
    for (const tinyxml2::XMLElement* r = e->FirstChildElement(); r; r = r->NextSiblingElement()) {
        Region region;
        if (!readRegion(r, &region))
            return false;
        l->regions.push_back(region);
    }
    return true;
}

// Returns whatever could be read together with the faults found. Only a file that does not load
// ends the reading early; a bad variant is recorded and the next one is still read.
LayoutFile readLayoutFile(const std::string& name)
{
    LayoutFile file;
    auto fault = [&](const std::string& text) { file.faults.push_back(name + ": " + text); };
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile((kLayoutDir + name).c_str()) != tinyxml2::XML_SUCCESS || !doc.RootElement()) {
        fault("does not load as XML");
        return file;
    }
    // Size pairs already met. The search by sizes takes the first match, so a later variant with
    // the same pair would be unreachable.
    std::set<std::pair<int64_t, int64_t>> seen;
    for (const tinyxml2::XMLElement* ve = doc.RootElement()->FirstChildElement(); ve; ve = ve->NextSiblingElement()) {
        Variant v;
        const std::string where = name + " line " + std::to_string(ve->GetLineNum());
        // CNVMSize is optional and counts as 0 when absent, but when present it must be a valid
        // decimal.
        if (!readDec(ve, "Size", &v.size) || !readHex(ve, "baseAddress", &v.base)
            || (ve->Attribute("CNVMSize") && !readDec(ve, "CNVMSize", &v.cnvm))) {
            file.faults.push_back(where + ": variant needs decimal Size, hexadecimal baseAddress");
            continue;
        }
        if (!seen.insert({v.size, v.cnvm}).second)
            file.faults.push_back(where + ": a second variant for the same sizes can never be chosen");
        const tinyxml2::XMLElement* first = ve->FirstChildElement();
        if (!first) {
            file.faults.push_back(where + ": variant without a layout");
            continue;
        }
        // Once ok is false, the && below stops further number reading, though elements are still
        // added to the variant. That has no effect on the result, because the variant is dropped
        // after the branches.
        bool ok = true;
        if (std::strcmp(first->Name(), "Architectures") == 0) {
            for (const tinyxml2::XMLElement* a = first->FirstChildElement(); a; a = a->NextSiblingElement()) {
                int64_t type = 0;
                ok = ok && readHex(a, "type", &type);
                // Having no conditions means matching in every case. This runs before the
                // push_back, so the first architecture is exempt and can serve as the fallback
                // that later ones override.
                if (!a->FirstChildElement() && !v.architectures.empty())
                    file.faults.push_back(where + ": an architecture without conditions after others hides them");
                v.architectures.push_back(type);
                for (const tinyxml2::XMLElement* c = a->FirstChildElement(); c; c = c->NextSiblingElement()) {
                    int64_t base = 0, byteOffset = 0, bitOffset = 0, bitWidth = 0, value = 0;
                    // The field must lie inside one byte: offset 6 with width 2 passes, width 3
                    // does not. A width of 2 allows values 0 to 3. The offset test comes before
                    // the shift, so the shift count is at most 8. A malformed condition is
                    // reported without clearing ok, so the layouts are still checked.
                    if (!readHex(c, "baseAddress", &base) || !readHex(c, "byteOffset", &byteOffset)
                        || !readHex(c, "bitOffset", &bitOffset) || !readHex(c, "bitWidth", &bitWidth)
                        || !readHex(c, "value", &value) || byteOffset >= 1024 || bitWidth < 1
                        || bitOffset + bitWidth > 8 || value >= (int64_t(1) << bitWidth))
                        file.faults.push_back(where + ": condition " + c->Name() + " is malformed");
                }
            }
            for (const tinyxml2::XMLElement* le = first->NextSiblingElement(); le; le = le->NextSiblingElement()) {
                Layout l;
                ok = ok && readLayoutElement(le, true, &l);
                v.layouts.push_back(l);
            }
            // Without this match, defaultLayout would return null for a variant whose last type
            // has no layout.
            for (int64_t type : v.architectures) {
                if (std::none_of(v.layouts.begin(), v.layouts.end(), [&](const Layout& l) { return l.type == type; }))
                    file.faults.push_back(where + ": no layout for architecture type " + std::to_string(type));
            }
        } else {
            // Without Architectures the first child is itself the layout, read without a type.
            Layout l;
            ok = readLayoutElement(first, false, &l);
            v.layouts.push_back(l);
            if (first->NextSiblingElement())
                file.faults.push_back(where + ": more than one layout without an Architectures choice");
        }
        // Leaving here keeps half-read layouts, whose remaining fields are still 0, out of
        // checkLayout, where they would cause misleading extra faults.
        if (!ok) {
            file.faults.push_back(where + ": an attribute is missing or not a number of the right base");
            continue;
        }
        for (const Layout& l : v.layouts) {
            checkLayout(l, v, where, &file.faults);
            // Written as i + 1 < size because size() - 1 would wrap around for a layout without
            // regions.
            for (size_t i = 0; i + 1 < l.regions.size(); ++i)
                v.hasGap = v.hasGap || l.regions[i].endAddress + 1 != l.regions[i + 1].startAddress;
        }
        // A variant with checkLayout faults is kept, so chips can still be matched against it.
        file.variants.push_back(v);
    }
    if (file.variants.empty())
        fault("holds no variant");
    return file;
}

// The database is parsed once for the whole suite and shared through the static list, which the
// tests only read.
class ChipDbData : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        ASSERT_TRUE(chipdb::parseFile(kDataDir + "/VexaMCUDatabase.xml", &s_entries, &error)) << error;
    }
    static std::vector<chipdb::ChipEntry> s_entries;
};
std::vector<chipdb::ChipEntry> ChipDbData::s_entries;

TEST_F(ChipDbData, NoIdOrPartNumberRepeats)
{
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(s_entries.empty());
    std::set<std::string> partNos;
    std::set<std::vector<uint8_t>> ids;
    for (const chipdb::ChipEntry& e : s_entries) {
        EXPECT_TRUE(partNos.insert(e.partNo).second) << e.partNo;
        EXPECT_EQ(e.idSize, 8) << e.partNo;
        // Only the first idSize bytes count as the ID, so differences in unused bytes of the array
        // cannot hide a repeat.
        EXPECT_TRUE(ids.insert(std::vector<uint8_t>(e.id.begin(), e.id.begin() + e.idSize)).second) << e.partNo;
    }
}

TEST_F(ChipDbData, EveryLayoutFileObeysTheFormatAndServesAChip)
{
    // Collects the names that chips choose, so a layout file that no chip uses is found too.
    std::set<std::string> used;
    for (const chipdb::ChipEntry& e : s_entries)
        used.insert(chipdb::layoutFileName(e.series, e.partNo));
    const QStringList files = QDir(QString::fromStdString(kLayoutDir)).entryList({"*.xml"}, QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    bool someArchitectures = false;
    bool someGap = false;
    for (const QString& f : files) {
        const std::string name = f.toStdString();
        const LayoutFile file = readLayoutFile(name);
        for (const std::string& fault : file.faults)
            ADD_FAILURE() << fault;
        EXPECT_TRUE(used.count(name)) << name << " is chosen by no chip of the database";
        for (const Variant& v : file.variants) {
            someArchitectures = someArchitectures || !v.architectures.empty();
            someGap = someGap || v.hasGap;
        }
    }
    EXPECT_TRUE(someArchitectures) << "no layout chooses by option bytes";
    EXPECT_TRUE(someGap) << "no layout leaves a gap between regions";
}

TEST_F(ChipDbData, EveryEntryMatchesAVariantOfItsLayoutFile)
{
    // Chips can share a layout file, so each is parsed once. Its faults are not reported here; the
    // layout-file test does that.
    std::map<std::string, LayoutFile> cache;
    for (const chipdb::ChipEntry& e : s_entries) {
        SCOPED_TRACE(e.partNo);
        const std::string name = chipdb::layoutFileName(e.series, e.partNo);
        ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(kLayoutDir + name))) << name;
        auto it = cache.find(name);
        if (it == cache.end())
            it = cache.emplace(name, readLayoutFile(name)).first;
        const std::vector<Variant>& variants = it->second.variants;
        const auto v = std::find_if(variants.begin(), variants.end(), [&](const Variant& x) {
            return x.size == e.flashSizeKB && x.cnvm == e.rramSizeKB;
        });
        // Must be fatal, since v is dereferenced below.
        ASSERT_NE(v, variants.end()) << name << " has no variant for " << e.flashSizeKB << " KB / CNVM "
                                     << e.rramSizeKB << " KB";
        const Layout* l = v->defaultLayout();
        ASSERT_NE(l, nullptr) << name;
        EXPECT_EQ(v->base, static_cast<int64_t>(e.base(0)));
        EXPECT_EQ(l->pageNumber, e.pageCount);
        int64_t dflash = 0, bank0 = 0, bank1 = 0;
        for (const Region& r : l->regions) {
            const int64_t pages = r.endIndex - r.startIndex + 1;
            if (r.type == "DFlash")
                dflash += pages * r.pageSize;
            // The file numbers banks from 0 and the entry from 1: pages of bank 0 are compared
            // with bank1PageCount. Data flash and CNVM pages enter neither count, though pageCount
            // covers them.
            if (r.type == "Flash")
                (r.bank == 0 ? bank0 : bank1) += pages;
        }
        EXPECT_EQ(dflash, int64_t(e.dataFlashSizeKB) * 1024);
        EXPECT_EQ(bank0, e.bank1PageCount);
        EXPECT_EQ(bank1, e.bank2PageCount);
        // front() on an empty list is undefined, so a layout without regions skips the page-size
        // comparison.
        if (!l->regions.empty()) {
            EXPECT_EQ(l->regions.front().pageSize, e.pageSize);
        }
        EXPECT_GT(e.pageSize, 0);
        EXPECT_GE(e.pagesPerSector, 1);
        EXPECT_GT(e.sramSizeKB, 0);
        EXPECT_GE(e.bases.size(), 2u);
    }
}

TEST_F(ChipDbData, EveryEntryHasItsDescriptionFile)
{
    for (const chipdb::ChipEntry& e : s_entries) {
        const std::string name = descriptionFileName(e.series, e.partNo);
        // An empty name would make the path below name the folder itself. isFile would reject that
        // too, but this message names the series.
        ASSERT_FALSE(name.empty()) << e.partNo << ": series " << e.series << " has no description file";
        EXPECT_TRUE(QFileInfo(QString::fromStdString(kDescriptionDir + name)).isFile())
            << e.partNo << " needs OptionBytesXML/" << name;
    }
}

// The data must reach every series with a family or a description file and
// every part-number rule that the file choices apply.
TEST_F(ChipDbData, CoversEverySeriesAndEveryPartNumberRule)
{
    std::set<int> seriesPresent;
    for (const chipdb::ChipEntry& e : s_entries)
        seriesPresent.insert(e.series);
    // Demands a chip for each code from 0 to 49 except the four skipped, which makes 46 series.
    for (int code = 0; code <= 49; ++code) {
        if (code == 14 || code == 17 || code == 42 || code == 48)
            continue;
        EXPECT_TRUE(seriesPresent.count(code)) << "no chip of series " << code;
    }

    auto some = [&](auto predicate) { return std::any_of(s_entries.begin(), s_entries.end(), predicate); };
    // Both series must produce both file names, so each outcome of the part-number choice is
    // backed by a real chip.
    for (int code : {37, 44}) {
        EXPECT_TRUE(some([&](const chipdb::ChipEntry& e) {
            return e.series == code && descriptionFileName(e.series, e.partNo) == "VexaAvocet.xml";
        })) << code;
        EXPECT_TRUE(some([&](const chipdb::ChipEntry& e) {
            return e.series == code && descriptionFileName(e.series, e.partNo) == "VexaBrambling.xml";
        })) << code;
    }
    for (const char* piece : {"VexaGodwit", "VexaHobby"})
        EXPECT_TRUE(some([&](const chipdb::ChipEntry& e) { return e.series == 46 && contains(e.partNo, piece); }));
    EXPECT_TRUE(some([](const chipdb::ChipEntry& e) {
        return e.series == 46 && descriptionFileName(e.series, e.partNo) == "VexaJackdaw.xml";
    }));
    for (const char* piece : {"Snipe", "Stilt"})
        EXPECT_TRUE(some([&](const chipdb::ChipEntry& e) { return e.series == 7 && contains(e.partNo, piece); }));
    // The remaining case of series 7: a part number with neither piece.
    EXPECT_TRUE(some([](const chipdb::ChipEntry& e) {
        return e.series == 7 && !contains(e.partNo, "Snipe") && !contains(e.partNo, "Stilt");
    }));
    // "VexaLinnet" has 10 characters, so this is a prefix test. The expected file name lacks the
    // final "t", so it cannot be derived by simply appending ".xml" to the prefix. A shorter part
    // number compares unequal without an error.
    EXPECT_TRUE(some([](const chipdb::ChipEntry& e) {
        return e.partNo.compare(0, 10, "VexaLinnet") == 0 && chipdb::layoutFileName(e.series, e.partNo) == "VexaLinne.xml";
    }));
    // Chips without main flash: their size of 0 matches only a variant with Size 0, whose layout
    // may hold no main-flash bytes.
    EXPECT_TRUE(some([](const chipdb::ChipEntry& e) { return e.series == 21 && e.flashSizeKB == 0; }));
    EXPECT_TRUE(some([](const chipdb::ChipEntry& e) { return e.series == 38 && e.flashSizeKB == 0; }));
}

} // namespace
