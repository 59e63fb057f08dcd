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

// Frames that complete a command the loader may still be in the middle of
// after a line fault, each with a check that fails, so that the loader
// refuses the command (NACK) and does nothing. None of them reads as a
// command a loader in step would carry out: their byte pairs are no code and
// complement but GET's (00 FF).
namespace RefusedFrame {
// In place of an address: four bytes whose XOR is not the fifth.
const std::vector<uchar>& Address();
// In place of a count and its complement.
const std::vector<uchar>& Count();
// In place of a Write Memory data block: count 3, four bytes, a wrong XOR.
const std::vector<uchar>& DataBlock();
// In place of an Erase (0x43) page list: one page and a wrong XOR.
const std::vector<uchar>& PageList();
// In place of an Extended Erase (0x44) code: 0xFFFF with a wrong XOR.
const std::vector<uchar>& EraseCode();
// In place of a Write Protect sector list: one sector and a wrong XOR.
const std::vector<uchar>& SectorList();
} // namespace RefusedFrame
