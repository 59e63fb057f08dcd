/*
 * Pins down how bit fields are cut from words and byte buffers, written back, compared, inverted
 * and printed as hex. Tables of fixed values cover the edges where shift or width leaves the usual
 * range, and a seeded random test ties insertion to both ways of extraction. Shifts and widths
 * wrap at 32 in word extraction, whereas the count for inverting low bits saturates, so the two
 * must not be unified without care.
 */
#include "regmodel/BitFields.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Shift and width are signed so that a row can pass a negative shift.
struct WordCase {
    quint32 word;
    int shift;
    int width;
    quint32 expected;
};

TEST(BitFields, ExtractWordBitsTable)
{
    // The rows agree with a shift taken modulo 32 and a mask of (1 << (width mod 32)) - 1. Width
    // 32 would give mask 0 by that rule, so the whole word at shift 0 is a case of its own.
    const WordCase cases[] = {
        {0xA5, 0, 32, 0xA5},           // whole word
        {0xA5, 4, 32, 0},              // width 32 with a shift is mask 0
        {0xA5, 3, 0, 0},               // width 0
        {0x5678, 8, 8, 0x56},
        {0x80000000u, 31, 1, 1},
        {0x5678, 8, 33, 0},            // width 33 behaves as width 1 (bit 8 of 0x5678 is 0)
        {0x5778, 8, 33, 1},
        {0xFFFFFFFFu, 0, 31, 0x7FFFFFFFu},
        {0x12345678u, 36, 8, 0x67},    // shift 36 is shift 4
        {0x12345678u, 4, 8, 0x67},     // across a byte border
        {0x12345678u, 12, 12, 0x345},
        {0x12345678u, -4, 4, 0x1},     // shift -4 is shift 28
    };
    for (const WordCase& c : cases)
        EXPECT_EQ(extractWordBits(c.word, c.shift, c.width), c.expected)
            << std::hex << c.word << " shift " << std::dec << c.shift << " width " << c.width;
}

TEST(BitFields, ExtractBitsReadsLittleEndianWordAtAnyOffset)
{
    const unsigned char a[] = {0x34, 0x12, 0x00, 0x00};
    EXPECT_EQ(extractBits(a, 0, 0, 32), 0x1234u);
    EXPECT_EQ(extractBits(a, 0, 8, 8), 0x12u);
    // Five bytes let a four-byte word start at offset 1 without leaving the array. From offset 0
    // the word is 0x00561234, so shift 12 with width 12 gives 0x561.
    const unsigned char b[] = {0x34, 0x12, 0x56, 0x00, 0x00};
    EXPECT_EQ(extractBits(b, 1, 0, 8), 0x12u);
    EXPECT_EQ(extractBits(b, 0, 4, 8), 0x23u);   // high nibble of byte 0, low of byte 1
    EXPECT_EQ(extractBits(b, 0, 12, 12), 0x561u);
    EXPECT_EQ(extractBits(nullptr, 0, 0, 32), 0u);
    EXPECT_EQ(extractBits(b, -1, 0, 32), 0u);
}

TEST(BitFields, BoundedExtractNeverReadsPastTheBuffer)
{
    // The last byte of a block: only that byte exists, the rest reads as 0.
    const unsigned char block[4] = {0x11, 0x22, 0x33, 0xA5};
    // The second argument is the buffer size. Offset 2 finds 0x33 and 0xA5 and gives 0xA533; an
    // offset equal to the size has no byte left and gives 0.
    EXPECT_EQ(extractBits(block, 4, 3, 0, 32), 0xA5u);
    EXPECT_EQ(extractBits(block, 4, 2, 0, 16), 0xA533u);
    EXPECT_EQ(extractBits(block, 4, 0, 0, 32), 0xA5332211u);
    EXPECT_EQ(extractBits(block, 4, 4, 0, 8), 0u);
    EXPECT_EQ(extractBits(block, 4, -1, 0, 8), 0u);
    EXPECT_EQ(extractBits(nullptr, 4, 0, 0, 8), 0u);
}

TEST(BitFields, InsertBitsTable)
{
    // The field is cleared before the value goes in: at shift 6 and width 4, 0xFFFFFFFF becomes
    // 0xFFFFFC3F, and 5 << 6 = 0x140 makes it 0xFFFFFD7F.
    const struct {
        quint32 word;
        int shift;
        int width;
        quint32 value;
        quint32 expected;
    } cases[] = {
        {0xFF, 4, 4, 0, 0x0F},
        {0xFF, 4, 4, 0x1F, 0xFF},          // bits above the width are ignored
        {0x1234, 0, 32, 0xCAFEBABEu, 0xCAFEBABEu},
        {0x1234, 3, 0, 0xFFFF, 0x1234},    // width 0 changes nothing
        {0, 28, 8, 0xFF, 0xF0000000u},     // bits above bit 31 are dropped
        {0xFFFFFFFFu, 6, 4, 0x5, 0xFFFFFD7Fu},  // across a byte border
        {0, 0, 31, 0xFFFFFFFFu, 0x7FFFFFFFu},
    };
    for (const auto& c : cases) {
        quint32 w = c.word;
        insertBits(w, c.shift, c.width, c.value);
        EXPECT_EQ(w, c.expected) << "shift " << c.shift << " width " << c.width;
        // The pointer overload has to give the same result as the reference one.
        quint32 viaPointer = c.word;
        insertBits(&viaPointer, c.shift, c.width, c.value);
        EXPECT_EQ(viaPointer, c.expected);
    }
    insertBits(static_cast<quint32*>(nullptr), 0, 8, 1);  // ignored, no crash
}

// Insert then extract gives the value back and leaves every other bit alone.
TEST(BitFields, InsertExtractRoundTrip)
{
    // The fixed seed repeats the same words in every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    const int widths[] = {1, 8, 31, 32};
    const int shifts[] = {0, 1, 4, 7, 8, 12, 15, 23, 24, 31};
    for (int width : widths) {
        for (int shift : shifts) {
            if (width == 32 && shift != 0)
                continue;  // width 32 with a shift is mask 0 by definition
            for (int round = 0; round < 20; ++round) {
                const quint32 original = rng();
                const quint32 value = rng();
                quint32 w = original;
                insertBits(w, shift, width, value);
                // Shifting a 32-bit one by 32 is undefined in C++, so the full width gets its mask
                // directly.
                const quint32 mask = width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1u);
                const quint32 fieldMask = width == 32 ? 0xFFFFFFFFu : (mask << shift);
                // A field that runs past bit 31 keeps only its low part: width 8 at shift 31 keeps
                // one bit, and the comparison uses value & 1.
                const int kept = width + shift > 32 ? 32 - shift : width;
                const quint32 keptMask = kept == 32 ? 0xFFFFFFFFu : ((1u << kept) - 1u);
                EXPECT_EQ(extractWordBits(w, shift, width), value & keptMask)
                    << "width " << width << " shift " << shift;
                EXPECT_EQ(w & ~fieldMask, original & ~fieldMask) << "width " << width << " shift " << shift;
                // Laid out low byte first, so the byte reader must agree with the word reader.
                const unsigned char bytes[4] = {quint8(w), quint8(w >> 8), quint8(w >> 16), quint8(w >> 24)};
                EXPECT_EQ(extractBits(bytes, 0, shift, width), extractWordBits(w, shift, width));
            }
        }
    }
}

TEST(BitFields, EqualUnderMaskTable)
{
    // The two words differ in bit 8 alone: eight low bits match, nine do not. A count of zero or
    // less compares nothing and reports equal.
    EXPECT_EQ(equalUnderMask(0x1FF, 0x0FF, 8), 1);
    EXPECT_EQ(equalUnderMask(0x1FF, 0x0FF, 9), 0);
    EXPECT_EQ(equalUnderMask(1, 2, 0), 1);
    EXPECT_EQ(equalUnderMask(1, 2, -3), 1);
    EXPECT_EQ(equalUnderMask(1, 2, 40), 0);
    EXPECT_EQ(equalUnderMask(0xFFFFFFFFu, 0xFFFFFFFFu, 32), 1);
    EXPECT_EQ(equalUnderMask(0x7FFFFFFFu, 0xFFFFFFFFu, 31), 1);
    EXPECT_EQ(equalUnderMask(0x7FFFFFFFu, 0xFFFFFFFFu, 32), 0);
}

TEST(BitFields, InvertLowBitsTable)
{
    // Bits above the count are cleared, not kept: 0xA5 with count 8 gives 0x5A. Count 40 inverts
    // the whole word; wrapped to 8 it would give 0x5A too.
    const struct {
        quint32 word;
        unsigned count;
        quint32 expected;
    } cases[] = {
        {0xA5, 8, 0x5A}, {0xA5, 16, 0xFF5A}, {0xA5, 0, 0}, {0xA5, 40, ~0xA5u},
        {0xA5, 32, ~0xA5u}, {0xFFFFFFFFu, 1, 0}, {0xFFFFFFFEu, 1, 1},
    };
    for (const auto& c : cases) {
        quint32 w = c.word;
        invertLowBits(w, c.count);
        EXPECT_EQ(w, c.expected) << "count " << c.count;
        quint32 p = c.word;
        invertLowBits(&p, c.count);
        EXPECT_EQ(p, c.expected);
    }
}

TEST(BitFields, FormatHexByWidthTable)
{
    // The width picks at least 2, 4 or 8 digits, stepping up at 9 and 17, and above 32 the text is
    // empty. Width 8 also cuts the value, 0x1AB to 0xAB, while width 16 lets 0x12345 print in
    // full.
    const struct {
        quint32 value;
        int width;
        const char* text;
    } cases[] = {
        {0x1AB, 8, "0xAB"},      {0x5A, 16, "0x005A"}, {0x12345, 16, "0x12345"},
        {0xABC, 32, "0x00000ABC"}, {0x7, 0, "0x07"},     {0x7, -5, "0x07"},
        {0x7, 33, ""},            {0xABC, 9, "0x0ABC"}, {0xabcdef, 17, "0x00ABCDEF"},
        {0xFFFFFFFFu, 32, "0xFFFFFFFF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatHexByWidth(c.value, c.width).toStdString(), std::string(c.text))
            << "value " << std::hex << c.value << " width " << std::dec << c.width;
}

} // namespace
