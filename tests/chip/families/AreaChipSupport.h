#pragma once
// Helpers for the chip families whose pages are guarded by areas of their
// option bytes: a family chip over the recording protocol with the chip's
// option-byte block poked in, and the page flags in short form.
#include "FamilyChipSupport.h"

#include <string>

namespace areachip {

using family::Bytes;

// Indexes of the pages that are not writable, and of those not readable.
struct Flags {
    std::vector<int> locked, unreadable;
    bool operator==(const Flags& o) const { return locked == o.locked && unreadable == o.unreadable; }
};

inline std::ostream& operator<<(std::ostream& os, const Flags& f)
{
    os << "locked {";
    for (int p : f.locked)
        os << p << " ";
    os << "} unreadable {";
    for (int p : f.unreadable)
        os << p << " ";
    return os << "}";
}

inline Flags flagsOf(const VexaMCU& mcu)
{
    Flags f;
    for (auto it = mcu.pageMap->pages.constBegin(); it != mcu.pageMap->pages.constEnd(); ++it) {
        if (!it->writable)
            f.locked.push_back(it.key());
        if (!it->readable)
            f.unreadable.push_back(it.key());
    }
    return f;
}

inline std::vector<int> span(int first, int last)
{
    std::vector<int> v;
    for (int i = first; i <= last; ++i)
        v.push_back(i);
    return v;
}

inline Bytes withWord(Bytes b, size_t offset, uint32_t word)
{
    family::putWord(b, offset, word);
    return b;
}

inline Bytes withByte(Bytes b, size_t offset, uint8_t v)
{
    b[offset] = v;
    return b;
}

// A family chip of the part over the recording protocol whose option-byte
// block at base holds block; the chip's own link type is set to link.
template <class Chip>
struct AreaChip : family::FakeFamilyChip<Chip> {
    AreaChip(const char* partNo, uint32_t base, const Bytes& block, int link = LinkType::UART)
        : family::FakeFamilyChip<Chip>(partNo, link)
    {
        this->mcu.linkType = link;
        this->proto->poke(base, block);
    }
    // Reads the option bytes and sets the page flags.
    Flags read()
    {
        EXPECT_EQ(this->mcu.Qz_BL_GetOptionBytes(0), 1);
        this->mcu.Qz_BL_UpdatePageProtection();
        return flagsOf(this->mcu);
    }
};

} // namespace areachip
