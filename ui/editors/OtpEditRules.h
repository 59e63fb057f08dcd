#pragma once
// The rules of the OTP editor that need no widgets: how a block is programmed
// (ECC units or plain rows), which bytes a field holds, how an edited value is
// checked, and what an apply request carries.
#include "regmodel/RegisterTypes.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

namespace OtpEditRules {

// How a block is programmed. eccWidth 0: no ECC units.
struct Programming {
    int eccWidth = 0;   // bits
    int unitWidth = 0;  // bits
    QString error;      // the description cannot be used; nothing else is set
};

// ECC and unit widths of a block from its programming widths and "eccsupport"
// list. Widths of 0, or not whole bytes, are refused with an error: they are
// divisors here and in the row layout.
Programming programming(const OTPBlockInfo& block);

// "0x%1~0x%2", both addresses as 8 upper-case hexadecimal digits.
QString areaText(quint32 first, quint32 last);
// First and last address of an area text; false when it is not one.
bool parseArea(const QString& area, quint32* first, quint32* last);

// The bytes of a field: `size` bytes of the block's data from the field's
// offset in its block. Empty with an error when the field does not lie inside
// its block or the data read from it.
QByteArray fieldBytes(const OTPBlockInfo& block, const QByteArray& blockData, const OTPFieldInfo& field,
                      QString* error);

// "0x" and the bytes from the last (highest address) to the first.
QString valueText(const QByteArray& bytes);
// Little-endian value of at most 8 bytes.
quint64 littleEndian(const QByteArray& bytes);

// Why an edited value text cannot be taken for a row of n bytes (empty when it
// can): "0x" prefix, exact length, hexadecimal digits and, in byte-programmable
// blocks, no bit going from 0 back to 1.
QString checkEdit(const QString& text, int n, quint64 readValue, bool byteProgrammable);

// One recorded edit: the values of the rows of an area, n bytes each.
struct AreaEdit {
    QList<quint64> values;
    int rowBytes = 0;
};

// The bytes to program for each edited area (least significant byte of each
// value first, cut to the area's length); areas that would only program 0xFF
// are left out.
QMap<unsigned long, QByteArray> dataMap(const QMap<QString, AreaEdit>& edits);

// A lock value as width / 8 bytes, least significant first; empty when the
// width is not 8, 16, 24 or 32 bits.
QByteArray lockBytes(quint32 value, quint32 widthBits);

// A readable list of what a write will program: one line per address with its
// bytes in address order; long lists end with a count of the lines left out.
QString describeWrites(const QMap<unsigned long, QByteArray>& data, const QMap<unsigned long, QByteArray>& locks);

} // namespace OtpEditRules
