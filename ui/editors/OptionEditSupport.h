#pragma once
// Plain helpers of the option-byte editor: reading typed values, complement
// names and the external-storage model file.
#include <QMap>
#include <QPair>
#include <QString>

namespace OptionEdit {

// A typed hexadecimal value: optional "0x"/"0X", surrounding white space
// ignored, at most 32 bits. False for anything else (an empty text included).
bool parseHex(const QString& text, quint32* value);

// "A[7:0]" -> "A_N[7:0]", "B" -> "B_N".
QString complementName(const QString& name);

// The low width bits (width >= 32: the whole value).
quint32 lowBits(quint32 value, int width);

// One external-storage model: entry key -> (Field, Value).
using StorageEntries = QMap<QString, QPair<QString, QString>>;

struct StorageModels {
    QMap<QString, StorageEntries> models;
    QString current; // first non-empty model name read
};

// Reads the model file. False (and an error text) when it cannot be loaded
// as XML or has no root element; a "Num" larger than the models present reads
// the models there are.
bool loadStorageModels(const QString& path, StorageModels* out, QString* error);

} // namespace OptionEdit
