#include "protocol/BootFrames.h"

std::array<uchar, 5> AddressWithXor(uint value)
{
    const uchar b0 = static_cast<uchar>(value >> 24);
    const uchar b1 = static_cast<uchar>(value >> 16);
    const uchar b2 = static_cast<uchar>(value >> 8);
    const uchar b3 = static_cast<uchar>(value);
    return {b0, b1, b2, b3, static_cast<uchar>(b0 ^ b1 ^ b2 ^ b3)};
}

void AppendAddressWithXor(std::vector<uchar>& frame, uint value)
{
    const std::array<uchar, 5> a = AddressWithXor(value);
    frame.insert(frame.end(), a.begin(), a.end());
}

uchar XorOf(const uchar* bytes, size_t n)
{
    uchar x = 0;
    for (size_t i = 0; i < n; ++i)
        x ^= bytes[i];
    return x;
}

namespace RefusedFrame {

const std::vector<uchar>& Address()
{
    static const std::vector<uchar> f{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // XOR 00
    return f;
}

const std::vector<uchar>& Count()
{
    static const std::vector<uchar> f{0xFF, 0xFF};  // complement 00
    return f;
}

const std::vector<uchar>& DataBlock()
{
    static const std::vector<uchar> f{0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC};  // XOR 03
    return f;
}

const std::vector<uchar>& PageList()
{
    static const std::vector<uchar> f{0x00, 0xFF, 0x00};  // XOR FF
    return f;
}

const std::vector<uchar>& EraseCode()
{
    static const std::vector<uchar> f{0xFF, 0xFF, 0xFF};  // XOR 00
    return f;
}

const std::vector<uchar>& SectorList()
{
    static const std::vector<uchar> f{0x00, 0x00, 0xFF};  // XOR 00
    return f;
}

} // namespace RefusedFrame
