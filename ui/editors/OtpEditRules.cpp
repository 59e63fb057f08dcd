/*
 * Works out how an OTP block is programmed, cuts fields out of the data read, checks edited text
 * and builds the bytes of a write. An area is named by its address text: areaText() writes it, and
 * dataMap() reads it back through parseArea() to find where the bytes go. Values are handled least
 * significant byte first, while valueText() shows the highest byte first. The functions keep no
 * state, and refusals come back as an error text, false or an empty result.
 */
#include "ui/editors/OtpEditRules.h"

#include <QStringList>

namespace OtpEditRules {

namespace {

// Zero needs its own test because 0 % 8 is 0 too.
bool wholeBytes(quint32 bits) { return bits != 0 && bits % 8 == 0; }

} // namespace

Programming programming(const OTPBlockInfo& block)
{
    Programming p;
    const quint32 minW = block.minProgrammeWidth;
    const quint32 maxW = block.maxProgrammeWidth;
    if (!wholeBytes(minW) || !wholeBytes(maxW)) {
        p.error = QStringLiteral("programming widths %1/%2 bits are not whole bytes").arg(minW).arg(maxW);
        return p;
    }
    QList<quint32> widths;
    for (const QString& part : block.eccsupport.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        bool ok = false;
        const quint32 w = part.trimmed().toUInt(&ok, 10);
        // A width of 0 would divide by zero below and make units of no bytes.
        if (!ok || !wholeBytes(w)) {
            p.error = QStringLiteral("ECC width \"%1\" is not a whole, non-zero number of bytes").arg(part.trimmed());
            return p;
        }
        widths << w;
    }
    // The whole list is tried against the maximum width before the minimum is considered, and the
    // first match wins. With a maximum of 64, an ECC width of 128 gives ECC 128 in units of 64;
    // with a maximum of 256, an ECC width of 64 raises both to 256.
    for (quint32 w : widths) {
        if (w >= maxW && w % maxW == 0) {
            p.eccWidth = int(w);
            p.unitWidth = int(maxW);
            return p;
        }
        if (w < maxW && maxW % w == 0) {
            p.eccWidth = p.unitWidth = int(maxW);
            return p;
        }
    }
    // Reached when no width divides, or is divided by, the maximum: 96 with a maximum of 64 and a
    // minimum of 32 gives ECC 96 in units of 32.
    for (quint32 w : widths) {
        if (w % minW == 0) {
            p.eccWidth = int(w);
            p.unitWidth = int(minW);
            return p;
        }
    }
    // An empty list or one without a match is no error: both widths stay 0.
    return p;
}

QString areaText(quint32 first, quint32 last)
{
    // Only the digits are upper-cased, so the "0x" added below stays lower case: 0xab becomes
    // 000000AB.
    const auto hex = [](quint32 v) { return QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper(); };
    return QStringLiteral("0x%1~0x%2").arg(hex(first), hex(last));
}

bool parseArea(const QString& area, quint32* first, quint32* last)
{
    // Two addresses of ten characters and one separator make 21. The outputs are written only on
    // success.
    if (area.size() < 21)
        return false;
    bool ok1 = false, ok2 = false;
    const quint32 a = area.left(10).toUInt(&ok1, 16);
    const quint32 b = area.right(10).toUInt(&ok2, 16);
    if (!ok1 || !ok2 || b < a)
        return false;
    *first = a;
    *last = b;
    return true;
}

QByteArray fieldBytes(const OTPBlockInfo& block, const QByteArray& blockData, const OTPFieldInfo& field,
                      QString* error)
{
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return QByteArray();
    };
    if (field.endAddress < field.baseAddress || field.baseAddress < block.baseAddress ||
        field.endAddress > block.endAddress)
        return fail(QStringLiteral("field %1 does not lie inside block %2").arg(field.name, block.name));
    if (field.size == 0)
        return fail(QStringLiteral("field %1 has no bytes").arg(field.name));
    // Computed in 64 bits so that offset plus size cannot wrap at 32 bits and slip past the length
    // test.
    const quint64 offset = quint64(field.baseAddress) - block.baseAddress;
    if (offset + field.size > quint64(blockData.size()))
        return fail(QStringLiteral("field %1 (%2 bytes from offset %3) runs past the %4 bytes read from block %5")
                        .arg(field.name)
                        .arg(field.size)
                        .arg(offset)
                        .arg(blockData.size())
                        .arg(block.name));
    return blockData.mid(int(offset), int(field.size));
}

QString valueText(const QByteArray& bytes)
{
    QString text = QStringLiteral("0x");
    for (int i = bytes.size() - 1; i >= 0; --i)
        text += QStringLiteral("%1").arg(uchar(bytes.at(i)), 2, 16, QLatin1Char('0')).toUpper();
    return text;
}

quint64 littleEndian(const QByteArray& bytes)
{
    quint64 v = 0;
    // Starts at the highest byte so that the first ends up lowest: 34 12 gives 0x1234. Bytes after
    // the eighth are ignored, and empty input gives 0.
    for (int i = qMin(bytes.size(), 8) - 1; i >= 0; --i)
        v = (v << 8) | uchar(bytes.at(i));
    return v;
}

QString checkEdit(const QString& text, int n, quint64 readValue, bool byteProgrammable)
{
    if (text.left(2).toUpper() != QLatin1String("0X"))
        return QStringLiteral("Input value must be hexadecimal(0x)");
    // The length is exact, so leading zeros must be typed: a row of 4 bytes takes 10 characters.
    if (text.size() != 2 + 2 * n)
        return QStringLiteral("The input value must be equal to %1 byte(s)").arg(n);
    for (const QChar c : text.mid(2)) {
        const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                         (c >= QLatin1Char('A') && c <= QLatin1Char('F')) ||
                         (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
        if (!hex)
            return QStringLiteral("There are illegal characters in the input value");
    }
    if (byteProgrammable) {
        const quint64 value = text.mid(2).toULongLong(nullptr, 16);
        // Eight bytes need their own case, because shifting a 64-bit value by 64 is undefined.
        const quint64 mask = n >= 8 ? ~quint64(0) : ((quint64(1) << (8 * n)) - 1);
        // Finds bits that read 0 and are wanted as 1. From 0xF0, 0x30 passes because it only
        // clears bits, while 0x0F leaves 0x0F and is refused.
        if ((~readValue & value & mask) != 0)
            return QStringLiteral("Bit value can only be written from 1 to 0");
    }
    return QString();
}

QMap<unsigned long, QByteArray> dataMap(const QMap<QString, AreaEdit>& edits)
{
    QMap<unsigned long, QByteArray> out;
    for (auto it = edits.constBegin(); it != edits.constEnd(); ++it) {
        quint32 first = 0, last = 0;
        if (!parseArea(it.key(), &first, &last))
            continue;
        // In 64 bits the full address range counts 2^32 bytes instead of wrapping to 0.
        const quint64 count = quint64(last) - first + 1;
        const int n = qBound(0, it->rowBytes, 8);
        // A value holds 8 bytes, so the clamp keeps the shift below under 64 bits.
        QByteArray bytes;
        // An area of 6 bytes with rows of 4 takes four bytes of the first value and the two low
        // bytes of the second.
        for (quint64 v : it->values)
            for (int b = 0; b < n && quint64(bytes.size()) < count; ++b)
                bytes.append(char((v >> (8 * b)) & 0xFF));
        // The test covers the area as a whole: one other byte is enough to keep it, with its 0xFF
        // bytes included.
        bool allErased = true;
        for (char c : bytes)
            allErased = allErased && uchar(c) == 0xFF;
        if (bytes.isEmpty() || allErased)
            continue;
        out.insert(first, bytes);
    }
    return out;
}

QByteArray lockBytes(quint32 value, quint32 widthBits)
{
    // The upper limit matches the 32-bit value, which cannot be shifted further.
    if (!wholeBytes(widthBits) || widthBits > 32)
        return QByteArray();
    QByteArray bytes;
    for (quint32 b = 0; b < widthBits / 8; ++b)
        bytes.append(char((value >> (8 * b)) & 0xFF));
    return bytes;
}

QString describeWrites(const QMap<unsigned long, QByteArray>& data, const QMap<unsigned long, QByteArray>& locks)
{
    constexpr int kMaxLines = 16;
    QStringList lines;
    int left = 0;
    // Both calls share the line limit and the counter, and data goes first: 14 data entries and 5
    // locks show 2 locks, then "... and 3 more".
    const auto add = [&](const QMap<unsigned long, QByteArray>& map, const QString& suffix) {
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            if (lines.size() >= kMaxLines) {
                ++left;
                continue;
            }
            lines << QStringLiteral("0x%1%2: %3")
                         .arg(QString::number(it.key(), 16).toUpper().rightJustified(8, QLatin1Char('0')), suffix,
                              QString::fromLatin1(it.value().toHex(' ').toUpper()));
        }
    };
    add(data, QString());
    add(locks, QStringLiteral(" (lock)"));
    if (left > 0)
        lines << QStringLiteral("... and %1 more").arg(left);
    return lines.join(QLatin1Char('\n'));
}

} // namespace OtpEditRules
