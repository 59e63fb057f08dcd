#pragma once
// Helpers for the start/end area register families read from their shipped
// descriptions: option-byte blocks built from 32-bit words and addresses
// shown in hex in failure messages.
#include "ShippedModel.h"

#include <map>

namespace areamodel {

constexpr quint32 kFlash = 0x08000000u;

// Start and end unit of one area register (fields at bits 0 and 16).
constexpr quint32 area(quint32 start, quint32 end) { return start | (end << 16); }

// The block at base, erased, with words placed at their offsets.
inline OPBytesRawBlock block(quint32 base, int length, const std::map<int, quint32>& words)
{
    QByteArray b(length, char(0xFF));
    for (const auto& [offset, w] : words)
        for (int k = 0; k < 4; ++k)
            b[offset + k] = char(quint8(w >> (8 * k)));
    return rawBlock(base, b);
}

inline std::string hex(quint32 v) { return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0')).toStdString(); }

} // namespace areamodel
