/*
 * Loads a chip table from an XML file, checks it as a whole and answers lookups by ID bytes or
 * part number. parseFile reads the file through Reader, which stops at the first fault and leaves
 * its message. loadFile makes the new table current only when parsing succeeds, so a failed load
 * keeps the earlier one in use. Lookups fetch the current pointer under a mutex and then scan
 * without it, because a published table is constant and stays in memory. Before the first
 * successful load they find nothing.
 */
#include "platform/chipdb/ChipDatabase.h"

#include "platform/DataPath.h"
#include "platform/Log.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>

namespace chipdb {

namespace {

constexpr const char* kRootTag = "VexaMCUDatabase";
constexpr const char* kSeriesTag = "Series";
constexpr const char* kMcuTag = "MCU";
constexpr size_t kMaxPartNoLength = 64;
constexpr size_t kMaxBases = 8;
// Memory sizes in KB: at most what a 32-bit address space holds, so sizes
// added together or turned into bytes by their users stay far from overflow.
constexpr int kMaxSizeKB = 4 * 1024 * 1024;

// Loaded tables are never freed: the C interface hands out pointers into them
// that its callers may keep for the life of the process.
struct Table {
    std::vector<ChipEntry> entries;
};

// The mutex guards both members. current is null or points to a table owned by tables; growth of
// the vector moves the owning pointers, not the tables themselves.
struct State {
    std::mutex mutex;
    std::vector<std::unique_ptr<const Table>> tables;
    const Table* current = nullptr;
};

State& state()
{
    // Deliberately never destroyed, so a late reader during exit finds it.
    static State* s = new State;
    return *s;
}

const Table* currentTable()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.current;
}

std::string trim(const std::string& text)
{
    size_t b = 0;
    size_t e = text.size();
    // The cast matters: isspace is undefined for a negative char, which bytes above 0x7F can be.
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    return text.substr(b, e - b);
}

// Decimal, or hexadecimal with a "0x" prefix; the whole text must be the number.
bool parseNumber(const char* raw, uint64_t max, uint64_t* out)
{
    if (!raw)
        return false;
    const std::string text = trim(raw);
    if (text.empty())
        return false;
    int base = 10;
    size_t pos = 0;
    // A bare "0x" is too short for this branch, so it is read as decimal and refused at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        pos = 2;
    }
    uint64_t value = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // The limit is tested after every digit, so value is at most max before each step. The
        // callers' limits fit in 32 bits, so the 64-bit product cannot overflow. With max 0xFF,
        // "0x1FF" goes 1, 31, 511 and is refused at the last digit.
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (value > max)
            return false;
    }
    *out = value;
    return true;
}

// The blank-separated words of an attribute's text.
std::vector<std::string> words(const char* text)
{
    // text must not be null; the callers check the attribute first. Text of blanks alone gives an
    // empty list, which they refuse themselves.
    std::vector<std::string> out;
    const char* p = text;
    while (*p) {
        while (*p && std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (!*p)
            break;
        const char* start = p;
        while (*p && !std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        out.emplace_back(start, p);
    }
    return out;
}

std::string where(const tinyxml2::XMLElement* element)
{
    return "line " + std::to_string(element->GetLineNum());
}

// Turns the XML tree into entries. Each check returns true or the false from fail, so checks can
// be chained with && and the message of the first failure is the one that remains.
class Reader {
public:
    explicit Reader(std::string* error) : m_error(error) {}

    bool fail(const std::string& message)
    {
        if (m_error)
            *m_error = message;
        return false;
    }

    // Reads an int attribute, falling back to the series element when the MCU lacks it.
    bool intAttr(const tinyxml2::XMLElement* mcu, const tinyxml2::XMLElement* series, const char* name,
                 int max, int* out)
    {
        // Follows the element the text came from, so a bad value inherited from the series is
        // reported at the series' line. A missing attribute is reported at the MCU's.
        const tinyxml2::XMLElement* holder = mcu;
        const char* text = mcu->Attribute(name);
        // Passing a null series turns the fallback off, which readMcu does for values that must
        // stand on the MCU itself.
        if (!text && series) {
            holder = series;
            text = series->Attribute(name);
        }
        if (!text)
            return fail(where(mcu) + ": attribute \"" + name + "\" is missing");
        uint64_t value = 0;
        if (!parseNumber(text, static_cast<uint64_t>(max), &value))
            return fail(where(holder) + ": attribute \"" + name + "\" is not a number from 0 to "
                        + std::to_string(max) + ": \"" + text + "\"");
        *out = static_cast<int>(value);
        return true;
    }

    // Reads 1 to 8 blank-separated bytes, hexadecimal with or without the prefix: "10 0xA3" gives
    // 0x10 and 0xA3, so the first is sixteen, not ten.
    bool idAttr(const tinyxml2::XMLElement* mcu, ChipEntry* entry)
    {
        const char* text = mcu->Attribute("ID");
        if (!text)
            return fail(where(mcu) + ": attribute \"ID\" is missing");
        int count = 0;
        for (const std::string& word : words(text)) {
            std::string token = word;
            if (!(token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')))
                token = "0x" + token;
            uint64_t byte = 0;
            // Four characters are the prefix and two digits, so "0x012" is refused although its
            // value would fit in a byte.
            if (token.size() > 4 || !parseNumber(token.c_str(), 0xFF, &byte))
                return fail(where(mcu) + ": ID byte \"" + word + "\" is not a hexadecimal byte");
            // Tested before the store, which keeps the index within 0 to 7.
            if (count == 8)
                return fail(where(mcu) + ": ID holds more than 8 bytes");
            entry->id[static_cast<size_t>(count++)] = static_cast<uint8_t>(byte);
        }
        if (count == 0)
            return fail(where(mcu) + ": ID is empty");
        entry->idSize = count;
        return true;
    }

    // The list is taken whole from one element: an MCU with its own Base replaces the series'
    // addresses and does not add to them. Unlike intAttr, this needs a series that is not null.
    bool basesAttr(const tinyxml2::XMLElement* mcu, const tinyxml2::XMLElement* series, ChipEntry* entry)
    {
        const tinyxml2::XMLElement* holder = mcu;
        const char* text = mcu->Attribute("Base");
        if (!text) {
            holder = series;
            text = series->Attribute("Base");
        }
        if (!text)
            return fail(where(mcu) + ": attribute \"Base\" is missing");
        std::vector<uint32_t> bases;
        for (const std::string& token : words(text)) {
            uint64_t value = 0;
            if (!parseNumber(token.c_str(), 0xFFFFFFFFull, &value))
                return fail(where(holder) + ": base address \"" + token + "\" is not a 32-bit number");
            bases.push_back(static_cast<uint32_t>(value));
        }
        if (bases.empty() || bases.size() > kMaxBases)
            return fail(where(holder) + ": \"Base\" must list 1 to " + std::to_string(kMaxBases) + " addresses");
        entry->bases = std::move(bases);
        return true;
    }

    bool partNoAttr(const tinyxml2::XMLElement* mcu, ChipEntry* entry)
    {
        const char* text = mcu->Attribute("PartNo");
        if (!text || !*text)
            return fail(where(mcu) + ": attribute \"PartNo\" is missing or empty");
        const std::string partNo(text);
        if (partNo.size() > kMaxPartNoLength)
            return fail(where(mcu) + ": part number \"" + partNo + "\" is longer than "
                        + std::to_string(kMaxPartNoLength) + " characters");
        // Part numbers also name layout files: printable, no blanks, no path characters.
        for (unsigned char c : partNo) {
            // Bytes from 0x7F up are refused too, so an accepted part number is plain ASCII.
            if (c <= 0x20 || c >= 0x7F || c == '/' || c == '\\' || c == ':')
                return fail(where(mcu) + ": part number \"" + partNo + "\" holds a character that is not allowed");
        }
        entry->partNo = partNo;
        return true;
    }

    // Evaluation stops at the first failing attribute, leaving the entry partly filled; read then
    // discards it. The part number comes first because checkGeometry puts it in its message. Only
    // Core and Base may be inherited from the series.
    bool readMcu(const tinyxml2::XMLElement* mcu, const tinyxml2::XMLElement* series, int seriesCode,
                 ChipEntry* entry)
    {
        entry->series = seriesCode;
        return partNoAttr(mcu, entry) && idAttr(mcu, entry)
            && intAttr(mcu, series, "Core", INT_MAX, &entry->core)
            && intAttr(mcu, nullptr, "FlashSize", kMaxSizeKB, &entry->flashSizeKB)
            && intAttr(mcu, nullptr, "DFlashSize", kMaxSizeKB, &entry->dataFlashSizeKB)
            && intAttr(mcu, nullptr, "RRamSize", kMaxSizeKB, &entry->rramSizeKB)
            && intAttr(mcu, nullptr, "PagePerSector", INT_MAX, &entry->pagesPerSector)
            && intAttr(mcu, nullptr, "PageSize", INT_MAX, &entry->pageSize)
            && intAttr(mcu, nullptr, "PageNumber", INT_MAX, &entry->pageCount)
            && intAttr(mcu, nullptr, "SRAMSize", 0xFFFF, &entry->sramSizeKB)
            && basesAttr(mcu, series, entry)
            && intAttr(mcu, nullptr, "Bank1PageNumber", INT_MAX, &entry->bank1PageCount)
            && intAttr(mcu, nullptr, "Bank2PageNumber", INT_MAX, &entry->bank2PageCount)
            && checkGeometry(mcu, *entry);
    }

    bool checkGeometry(const tinyxml2::XMLElement* mcu, const ChipEntry& entry)
    {
        // The pages divide sizes by it; a page size of 0 can never be right.
        if (entry.pageSize == 0)
            return fail(where(mcu) + ": \"PageSize\" of " + entry.partNo + " is 0");
        return true;
    }

    bool read(const tinyxml2::XMLElement* root, std::vector<ChipEntry>* out)
    {
        if (!root || std::strcmp(root->Name(), kRootTag) != 0)
            return fail(std::string("the root element is not <") + kRootTag + ">");
        // Entries gather in a local list that replaces the caller's only at the end, so a fault in
        // the last MCU leaves the output untouched.
        std::vector<ChipEntry> entries;
        std::set<std::string> partNos;
        for (const tinyxml2::XMLElement* series = root->FirstChildElement(); series;
             series = series->NextSiblingElement()) {
            if (std::strcmp(series->Name(), kSeriesTag) != 0)
                return fail(where(series) + ": unexpected element <" + series->Name() + ">");
            const char* codeText = series->Attribute("code");
            uint64_t code = 0;
            if (!codeText || !parseNumber(codeText, INT_MAX, &code))
                return fail(where(series) + ": series \"code\" is missing or not a number");
            for (const tinyxml2::XMLElement* mcu = series->FirstChildElement(); mcu;
                 mcu = mcu->NextSiblingElement()) {
                if (std::strcmp(mcu->Name(), kMcuTag) != 0)
                    return fail(where(mcu) + ": unexpected element <" + mcu->Name() + ">");
                ChipEntry entry;
                if (!readMcu(mcu, series, static_cast<int>(code), &entry))
                    return false;
                // The comparison is exact, so names that differ only in case count as different
                // parts.
                if (!partNos.insert(entry.partNo).second)
                    return fail(where(mcu) + ": part number " + entry.partNo + " is listed twice");
                for (const ChipEntry& other : entries) {
                    // Only the shared length is compared, because findById compares no more than
                    // an entry's own bytes. An entry 12 34 and another 12 34 56 would both match a
                    // chip that reads 12 34 56, so the pair is refused. This makes the order of
                    // entries irrelevant to lookups. It relies on idAttr refusing empty IDs: a
                    // shared length of 0 would clash with everything.
                    const int common = std::min(other.idSize, entry.idSize);
                    if (std::equal(other.id.begin(), other.id.begin() + common, entry.id.begin()))
                        return fail(where(mcu) + ": the ID of " + entry.partNo + " cannot be told apart from the ID of "
                                    + other.partNo);
                }
                entries.push_back(std::move(entry));
            }
        }
        *out = std::move(entries);
        return true;
    }

private:
    std::string* m_error;
};

} // namespace

// Either pointer may be null: without entries the file is only checked, without error the message
// is dropped. On failure the caller's entries stay as they were.
bool parseFile(const std::string& path, std::vector<ChipEntry>* entries, std::string* error)
{
    std::string scratch;
    // A real string is needed even when the caller wants no message, since Reader's text is read
    // back below to put the path in front.
    std::string* err = error ? error : &scratch;
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLError rc = doc.LoadFile(path.c_str());
    if (rc != tinyxml2::XML_SUCCESS) {
        std::string why;
        if (rc == tinyxml2::XML_ERROR_FILE_NOT_FOUND)
            why = "no such file";
        else if (rc == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED || rc == tinyxml2::XML_ERROR_FILE_READ_ERROR)
            why = "it cannot be read";
        else if (rc == tinyxml2::XML_ERROR_EMPTY_DOCUMENT)
            why = "the file is empty";
        else
            why = "not well-formed XML (line " + std::to_string(doc.ErrorLineNum()) + ": " +
                  tinyxml2::XMLDocument::ErrorIDToName(rc) + ")";
        *err = "cannot read " + path + ": " + why;
        return false;
    }
    std::vector<ChipEntry> parsed;
    Reader reader(err);
    if (!reader.read(doc.RootElement(), &parsed)) {
        *err = path + ": " + *err;
        return false;
    }
    if (entries)
        *entries = std::move(parsed);
    return true;
}

namespace {

// Separate from the table's mutex, so that reading the last error does not wait for table access;
// loadFile does not hold both at once.
std::mutex& lastErrorMutex()
{
    static std::mutex m;
    return m;
}

std::string& lastErrorText()
{
    static std::string text;
    return text;
}

void setLastError(const std::string& text)
{
    std::lock_guard<std::mutex> lock(lastErrorMutex());
    lastErrorText() = text;
}

} // namespace

std::string lastLoadError()
{
    std::lock_guard<std::mutex> lock(lastErrorMutex());
    return lastErrorText();
}

// Parsing runs outside any lock, so lookups go on with the earlier table while a file is read. The
// table's lock is held only for the switch.
bool loadFile(const std::string& path, std::string* error)
{
    auto table = std::make_unique<Table>();
    std::string message;
    if (!parseFile(path, &table->entries, &message)) {
        Logging(__FILE__, __LINE__, __func__).error() << QString::fromStdString("Chip database: " + message);
        setLastError(message);
        if (error)
            *error = message;
        return false;
    }
    // A successful load clears the text, so an empty lastLoadError means that the latest finished
    // load worked or that none has been tried.
    setLastError(std::string());
    Logging(__FILE__, __LINE__, __func__).info() << QString::fromStdString("Chip database: " + path);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The address must be taken before the move below empties the pointer. The table itself stays
    // where it is on the heap.
    s.current = table.get();
    s.tables.push_back(std::move(table));
    return true;
}

std::string defaultPath()
{
    return DataPath::find(QStringLiteral("VexaMCUDatabase.xml")).toLocal8Bit().toStdString();
}

// Null until a load has succeeded. The pointer stays valid after a later load but goes on showing
// the table that was current when it was fetched.
const std::vector<ChipEntry>* loadedTable()
{
    const Table* table = currentTable();
    return table ? &table->entries : nullptr;
}

// Gives a copy, independent of later loads; no table and a table without chips both give an empty
// list.
std::vector<ChipEntry> entries()
{
    const Table* table = currentTable();
    return table ? table->entries : std::vector<ChipEntry>();
}

// Compares as many bytes as each entry's ID holds, up to 8, so the buffer must have 8 readable
// bytes. An entry with a 2-byte ID matches whatever the other six are.
const ChipEntry* findById(const uint8_t* id8)
{
    const Table* table = currentTable();
    if (!table || !id8)
        return nullptr;
    for (const ChipEntry& entry : table->entries) {
        if (std::equal(entry.id.begin(), entry.id.begin() + entry.idSize, id8))
            return &entry;
    }
    return nullptr;
}

// Matches the whole name, case included. read refuses duplicates, so at most one entry fits.
const ChipEntry* findByPartNo(const std::string& partNo)
{
    const Table* table = currentTable();
    if (!table)
        return nullptr;
    for (const ChipEntry& entry : table->entries) {
        if (entry.partNo == partNo)
            return &entry;
    }
    return nullptr;
}

// Listed series share a fixed file whatever the part number; the rest get a name made from the
// start of the part number. An empty result means that no usable name could be formed.
std::string layoutFileName(int series, const std::string& partNo)
{
    switch (series) {
    case 25: return "VexaRedshank.xml";
    case 30: return "VexaNuthatch.xml";
    case 34: return "VexaVeery.xml";
    case 35: return "VexaWigeon.xml";
    case 37:
    case 44: return "VexaMoorhen.xml";
    case 38: return "VexaChiffchaff.xml";
    case 39: return "VexaFulmar.xml";
    case 40: return "VexaNightjar.xml";
    case 41: return "Garnet.xml";
    case 43: return "VexaDipper.xml";
    case 46: return "VexaJackdaw.xml";
    case 47: return "VexaFirecrest.xml";
    case 49: return "Orrin.xml";
    default: break;
    }
    // Characters, not bytes: a UTF-8 sequence is never cut.
    const size_t keep = partNo.compare(0, 10, "VexaLinnet") == 0 ? 9 : 8;
    size_t end = 0;
    for (size_t chars = 0; end < partNo.size(); ++end) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. With keep at 8,
        // "ABCDEFGHIJ" stops at index 8 and gives "ABCDEFGH.xml"; a shorter name runs to its end
        // and is kept whole.
        const bool continuation = (static_cast<unsigned char>(partNo[end]) & 0xC0) == 0x80;
        if (!continuation && chars++ == keep)
            break;
    }
    const std::string stem = partNo.substr(0, end);
    // The part number names a file inside the layout folder, never a path.
    if (stem.empty() || stem.find_first_of("/\\") != std::string::npos || stem.find("..") != std::string::npos)
        return std::string();
    return stem + ".xml";
}

} // namespace chipdb
