#pragma once
// The adapter links keep the adapter's serial string as a Qt string and hand
// its Latin-1 bytes to every library call.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace adapter_link {

inline QByteArray serialBytes(const QString& name) { return name.toLatin1(); }

// The first entry names the adapter; an empty list keeps the old name.
inline void takeFirstName(const QStringList& names, QString& name)
{
    if (!names.isEmpty())
        name = names.first();
}

inline void putLe32(unsigned char* at, quint32 v)
{
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
    at[2] = static_cast<unsigned char>(v >> 16);
    at[3] = static_cast<unsigned char>(v >> 24);
}

// Voltage codes the adapter knows: 0 "0V" up to 4 "5.0V".
inline bool voltageCodeValid(int code) { return code >= 0 && code <= 4; }

} // namespace adapter_link
