#pragma once
// Byte pieces the boot loaders' command sets share.
#include <QtGlobal>

#include <array>
#include <cstddef>
#include <vector>

// An address (or another 32-bit value) as the boot loaders take it: most
// significant byte first, then the XOR of the four.
std::array<uchar, 5> AddressWithXor(uint value);
void AppendAddressWithXor(std::vector<uchar>& frame, uint value);
// XOR of n bytes.
uchar XorOf(const uchar* bytes, size_t n);
inline uchar XorOf(const std::vector<uchar>& bytes) { return XorOf(bytes.data(), bytes.size()); }
