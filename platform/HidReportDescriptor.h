#pragma once
// Report lengths of a HID device from its report descriptor, counted as the
// host's HID class reports them: the longest report of each kind in bytes,
// plus one byte for the report ID, which is counted whether or not the
// device numbers its reports. A kind the collection does not have is 0.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexa_hid {

struct HidCollectionCaps {
    uint16_t usagePage = 0;
    uint16_t usage = 0;
    int inputLength = 0;
    int outputLength = 0;
    int featureLength = 0;
};

struct HidDescriptorInfo {
    std::vector<HidCollectionCaps> collections; // top-level collections, in order
    bool numberedReports = false;              // the descriptor declares report IDs
};

// Longest report a length may stand for; a descriptor that declares more lies.
constexpr int kMaxHidReportLength = 0xFFFF;

// False for a descriptor that is cut short or malformed. A report longer than
// kMaxHidReportLength gives that kind length 0.
bool parseReportDescriptor(const uint8_t* data, size_t size, HidDescriptorInfo* info);

} // namespace vexa_hid
