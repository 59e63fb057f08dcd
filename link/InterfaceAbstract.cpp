/*
 * Supplies the optional part of a link: set-up calls that a transport does not override do
 * nothing, and the string helpers go through the virtual Write and Read, so a derived link gets
 * them for free.
 */
#include "link/InterfaceAbstract.h"

InterfaceAbstract::~InterfaceAbstract() = default;

void InterfaceAbstract::SetBaudRate(int) {}
void InterfaceAbstract::ConfigIIC(QStringList, uchar, QVariantMap) {}
void InterfaceAbstract::SetDevicePath(const char*) {}
void InterfaceAbstract::ConfigUART(QStringList, int, int, int, int, int, int, int) {}
void InterfaceAbstract::ConfigIICEx(QStringList, int, int, int) {}
void InterfaceAbstract::SetSerialParams(const QString&, int, int, int, float, int) {}
void InterfaceAbstract::SetDeviceName(QStringList) {}

int InterfaceAbstract::WriteString(const std::string* bytes)
{
    if (!bytes)
        return 0;
    return Write(static_cast<int>(bytes->size()), reinterpret_cast<const uchar*>(bytes->data()));
}

int InterfaceAbstract::ReadString(std::string* out)
{
    // Without a string to fill, nothing is taken off the line.
    if (!out)
        return 0;
    // One call takes at most 1024 bytes; a longer reply needs further calls, each replacing the
    // string.
    uchar buffer[1024 + 1];
    const int n = Read(1024, buffer);
    // A failed read leaves the caller's string as it was, whereas a read of 0 bytes empties it.
    if (n < 0)
        return n;
    // Every byte read, 0x00 included: boot-loader replies are binary.
    out->assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    return n;
}

SerialParam InterfaceAbstract::GetDefaultParam()
{
    SerialParam p;
    p.port = QStringLiteral("ttyS0");
    return p;
}
