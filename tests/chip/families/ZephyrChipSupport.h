#pragma once
// Byte images of the option-byte, eFuse and IV blocks of the chips that keep
// an AES key (series 24 and 45), for their chip tests.
#include "FamilyChipSupport.h"

namespace zephyr {

using family::Bytes;
using family::putWord;

constexpr uint32_t kOption = 0x5200201Cu;
constexpr uint32_t kIv = 0x52002068u;
constexpr uint32_t kOptsr = 0x0000AAD0u;    // security level 0xAA
constexpr uint32_t kAreaOff = 0x000007FFu;  // an area that protects nothing

// The 76-byte option-byte block: OPTSR, the DCRP and SCR registers, the
// sector write protection.
inline Bytes optionBlock(uint32_t optsr = kOptsr, uint32_t dcrpr = kAreaOff, uint32_t scrr = kAreaOff,
                         uint32_t wpsn = 0xFFFFu)
{
    Bytes b(76, 0xFF);
    putWord(b, 0, optsr);
    putWord(b, 0x10, dcrpr);
    putWord(b, 0x14, scrr);
    putWord(b, 0x18, wpsn);
    return b;
}

// A 32-byte eFuse block: two words, then bytes that tell their offsets where
// the key goes (as a chip that never reads its key back would not).
inline Bytes efuseBlock(uint32_t w0 = 0, uint32_t w1 = 0)
{
    Bytes b(32, 0x00);
    putWord(b, 0, w0);
    putWord(b, 4, w1);
    for (size_t i = 8; i < 32; ++i)
        b[i] = uint8_t(0x40 + i);
    return b;
}

inline Bytes ivBlock()
{
    Bytes b(32);
    for (size_t i = 0; i < 32; ++i)
        b[i] = uint8_t(0x80 + i);
    return b;
}

inline Bytes key16()
{
    Bytes k(16);
    for (size_t i = 0; i < 16; ++i)
        k[i] = uint8_t(0xA0 + i);
    return k;
}

inline Bytes iv12()
{
    Bytes v(12);
    for (size_t i = 0; i < 12; ++i)
        v[i] = uint8_t(0xC0 + i);
    return v;
}

} // namespace zephyr
