#pragma once
// Helpers for the chip families whose option bytes sit at 0x1FFFC000 and
// 0x1FFEC000 (Dunmore, Eskar): the two 16-byte blocks as a chip holds them,
// and page-flag summaries.
#include "FamilyChipSupport.h"

namespace sector {

using family::Bytes;

constexpr uint32_t kMain = 0x1FFFC000u;
constexpr uint32_t kSecond = 0x1FFEC000u;

// USER at byte 0, the security code at byte 1, WP0 (16 bits) at byte 8.
inline Bytes mainBlock(uint8_t spc, uint16_t wp0)
{
    Bytes b(16, 0xFF);
    b[0] = 0xEC;
    b[1] = spc;
    b[8] = uint8_t(wp0);
    b[9] = uint8_t(wp0 >> 8);
    return b;
}

// Byte 0 onwards tells its offset; WP1 (16 bits) at byte 8.
inline Bytes secondBlock(uint16_t wp1)
{
    Bytes b(16);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(0x40 + i);
    b[8] = uint8_t(wp1);
    b[9] = uint8_t(wp1 >> 8);
    return b;
}

inline std::vector<int> unreadablePages(const VexaMCU& mcu)
{
    std::vector<int> out;
    for (auto it = mcu.pageMap->pages.constBegin(); it != mcu.pageMap->pages.constEnd(); ++it)
        if (!it->readable)
            out.push_back(it.key());
    return out;
}

inline Bytes joined(const Bytes& a, size_t an, const Bytes& b, size_t bn)
{
    Bytes out(a.begin(), a.begin() + long(an));
    out.insert(out.end(), b.begin(), b.begin() + long(bn));
    return out;
}

} // namespace sector
