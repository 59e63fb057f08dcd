/*
 * Walks a HID report descriptor item by item and works out, for each top-level collection, its
 * usage and the longest input, output and feature report. Global items update a running state,
 * local usages pile up until the next main item, and main items add bits to the accumulator or
 * open and close collections. When the outermost collection closes, the accumulated bits become
 * byte lengths in the result and counting starts afresh.
 */
#include "platform/HidReportDescriptor.h"

#include <algorithm>
#include <map>
#include <utility>

namespace vexa_hid {

namespace {

struct Globals {
    uint32_t usagePage = 0;
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
};

enum Kind { Input = 0, Output = 1, Feature = 2 };

// Bits per report ID of one kind, for one top-level collection.
struct Accumulator {
    std::map<uint32_t, uint64_t> bits[3];
};

// Turns bits per report ID into the length of the longest report, rounded up to whole bytes plus
// the ID byte: 512 bits give (512 + 7) / 8 + 1 = 65. No report gives 0, while a report declared
// with zero bits gives 1.
int lengthOf(const std::map<uint32_t, uint64_t>& reports)
{
    uint64_t longest = 0;
    for (const auto& r : reports)
        longest = std::max(longest, r.second);
    if (reports.empty())
        return 0;
    const uint64_t bytes = (longest + 7) / 8 + 1;
    return bytes > uint64_t(kMaxHidReportLength) ? 0 : int(bytes);
}

// Capping here keeps the 64-bit sums from wrapping, yet a capped count still reads as too long:
// 524288 bits make 65537 bytes, above the limit, so lengthOf returns 0.
constexpr uint64_t kBitCap = uint64_t(kMaxHidReportLength + 1) * 8;

} // namespace

// The result is reset first and filled along the way, so after a false return it may hold some of
// the collections.
bool parseReportDescriptor(const uint8_t* data, size_t size, HidDescriptorInfo* info)
{
    if (!info || (!data && size > 0))
        return false;
    *info = HidDescriptorInfo();
    Globals g;
    std::vector<Globals> stack;
    std::vector<uint32_t> usages; // local usages since the last main item (extended form)
    int depth = 0;
    Accumulator acc;
    bool inTop = false;

    const auto finishTop = [&] {
        HidCollectionCaps& caps = info->collections.back();
        caps.inputLength = lengthOf(acc.bits[Input]);
        caps.outputLength = lengthOf(acc.bits[Output]);
        caps.featureLength = lengthOf(acc.bits[Feature]);
        acc = Accumulator();
        inTop = false;
    };

    size_t i = 0;
    while (i < size) {
        const uint8_t prefix = data[i++];
        if (prefix == 0xFE) { // long item: size, tag, data; carries nothing we count
            if (i + 2 > size)
                return false;
            const size_t n = data[i];
            i += 2;
            if (n > size - i)
                return false;
            i += n;
            continue;
        }
        static const size_t kSizes[4] = {0, 1, 2, 4};
        const size_t n = kSizes[prefix & 3];
        // i never exceeds size here, so size - i cannot wrap below zero.
        if (n > size - i)
            return false;
        uint32_t value = 0;
        for (size_t k = 0; k < n; ++k)
            value |= uint32_t(data[i + k]) << (8 * k);
        i += n;
        const int type = (prefix >> 2) & 3;
        const int tag = prefix >> 4;

        if (type == 1) { // global
            switch (tag) {
            case 0: g.usagePage = value; break;
            case 7: g.reportSize = value; break;
            case 8:
                if (value == 0)
                    return false; // report ID 0 is reserved
                g.reportId = value;
                info->numberedReports = true;
                break;
            case 9: g.reportCount = value; break;
            case 10:
                if (stack.size() >= 32)
                    return false;
                stack.push_back(g);
                break;
            case 11:
                if (stack.empty())
                    return false;
                g = stack.back();
                stack.pop_back();
                break;
            default: break;
            }
        } else if (type == 2) { // local
            if (tag == 0) // usage; a 4-byte usage carries its own page
                usages.push_back(n == 4 ? value : ((g.usagePage & 0xFFFF) << 16) | (value & 0xFFFF));
        } else if (type == 0) { // main
            switch (tag) {
            case 8: case 9: case 11: {
                if (inTop) {
                    const Kind kind = tag == 8 ? Input : tag == 9 ? Output : Feature;
                    // Indexing creates the entry, so even an empty report counts as present.
                    uint64_t& bits = acc.bits[kind][g.reportId];
                    bits += uint64_t(g.reportSize) * uint64_t(g.reportCount);
                    if (bits > kBitCap)
                        bits = kBitCap;
                }
                break;
            }
            case 10: // collection
                // Nested collections get no entry of their own; their fields count towards the
                // outermost one.
                if (depth == 0) {
                    HidCollectionCaps caps;
                    // The first usage names the collection; page 1 with usage 0 is held as
                    // 0x00010000 and split again below.
                    const uint32_t usage = usages.empty() ? ((g.usagePage & 0xFFFF) << 16) : usages.front();
                    caps.usagePage = uint16_t(usage >> 16);
                    caps.usage = uint16_t(usage & 0xFFFF);
                    info->collections.push_back(caps);
                    inTop = true;
                }
                if (++depth > 64)
                    return false;
                break;
            case 12: // end collection
                if (depth == 0)
                    return false;
                if (--depth == 0)
                    finishTop();
                break;
            default: break;
            }
            usages.clear();
        }
    }
    if (depth != 0)
        return false; // a collection left open: cut short
    return true;
}

} // namespace vexa_hid
