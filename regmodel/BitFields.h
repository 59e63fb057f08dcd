#pragma once
// Bit-field helpers for 32-bit option-byte words. Shift counts and mask widths
// are taken modulo 32 so that no width or shift is undefined arithmetic; width 32
// with shift 0 is the one case that means the whole word.
#include <QString>
#include <QtGlobal>

// Field of the little-endian 32-bit word at buffer[offset .. offset + 3].
// The caller keeps those four bytes inside its buffer; a null buffer or a
// negative offset gives 0.
quint32 extractBits(const unsigned char* buffer, int offset, int shift, int width);
// The same, but never reads past bufferSize: bytes beyond the buffer read as 0.
quint32 extractBits(const unsigned char* buffer, int bufferSize, int offset, int shift, int width);

// Field of a word.
quint32 extractWordBits(quint32 word, int shift, int width);

// Replaces the field of the word with the low width bits of value.
void insertBits(quint32& word, int shift, int width, quint32 value);
void insertBits(quint32* word, int shift, int width, quint32 value);  // null: nothing

// 1 when a and b agree in their low width bits (width >= 32: whole words;
// width <= 0: always 1), else 0.
int equalUnderMask(quint32 a, quint32 b, int width);

// Replaces the word by the complement of its low count bits, higher bits 0.
void invertLowBits(quint32& word, unsigned count);
void invertLowBits(quint32* word, unsigned count);  // null: nothing

// "0x" and upper-case hex: 2 digits (low byte only) up to width 8, at least 4
// digits up to 16, 8 digits up to 32, the empty text above.
QString formatHexByWidth(quint32 value, int width);
