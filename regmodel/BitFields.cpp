/*
 * Reads and writes bit fields of 32-bit words for the register model. The readers first assemble a
 * little-endian word from the buffer, then pass it to extractWordBits, which shares maskOf and
 * shiftOf with insertBits. The pointer forms only add a null check in front of the reference
 * forms. Nothing here keeps state.
 */
#include "regmodel/BitFields.h"

namespace {

quint32 maskOf(int width)
{
    // Width 5 gives 0x1F. Width 32 wraps to 0 and gives an empty mask, so callers must handle the
    // whole word before they come here.
    return (1u << (static_cast<unsigned>(width) & 31u)) - 1u;
}

unsigned shiftOf(int shift)
{
    return static_cast<unsigned>(shift) & 31u;
}

} // namespace

quint32 extractWordBits(quint32 word, int shift, int width)
{
    if (width == 32 && shift == 0)
        return word;
    return (word >> shiftOf(shift)) & maskOf(width);
}

quint32 extractBits(const unsigned char* buffer, int offset, int shift, int width)
{
    if (!buffer || offset < 0)
        return 0;
    const unsigned char* p = buffer + offset;
    // Joining single bytes keeps the result independent of the host's byte order and alignment.
    const quint32 word = quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
    return extractWordBits(word, shift, width);
}

quint32 extractBits(const unsigned char* buffer, int bufferSize, int offset, int shift, int width)
{
    if (!buffer || offset < 0 || offset >= bufferSize)
        return 0;
    quint32 word = 0;
    for (int i = 0; i < 4 && offset + i < bufferSize; ++i)
        word |= quint32(buffer[offset + i]) << (8 * i);
    return extractWordBits(word, shift, width);
}

void insertBits(quint32& word, int shift, int width, quint32 value)
{
    if (width == 32 && shift == 0) {
        word = value;
        return;
    }
    const quint32 m = maskOf(width);
    const unsigned s = shiftOf(shift);
    // Word 0xFF00, shift 4, width 8, value 0x1AB: the value is cut to 0xAB, bits 4 to 11 are
    // cleared, and the result is 0xFAB0.
    word = ((value & m) << s) | (word & ~(m << s));
}

void insertBits(quint32* word, int shift, int width, quint32 value)
{
    if (word)
        insertBits(*word, shift, width, value);
}

int equalUnderMask(quint32 a, quint32 b, int width)
{
    if (width >= 32)
        return a == b ? 1 : 0;
    if (width <= 0)
        return 1;
    // Width is 1 to 31 here, so the shift is defined.
    const quint32 m = (1u << width) - 1u;
    return (a & m) == (b & m) ? 1 : 0;
}

void invertLowBits(quint32& word, unsigned count)
{
    // Positions past 32 repeat the same bits, so 32 steps are enough.
    const unsigned steps = count > 32 ? 32 : count;
    quint32 result = 0;
    for (unsigned i = 0; i < steps; ++i) {
        const quint32 bit = 1u << i;
        if (!(word & bit))
            result |= bit;
    }
    word = result;
}

void invertLowBits(quint32* word, unsigned count)
{
    if (word)
        invertLowBits(*word, count);
}

QString formatHexByWidth(quint32 value, int width)
{
    if (width > 32)
        return QString();
    QString digits;
    if (width <= 8)
        digits = QStringLiteral("%1").arg(value & 0xFFu, 2, 16, QLatin1Char('0'));
    else if (width <= 16)
        digits = QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
    else
        digits = QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
    return QStringLiteral("0x") + digits.toUpper();
}
