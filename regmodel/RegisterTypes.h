#pragma once
// Records of the option-byte register model and the raw option-byte image.
#include <QByteArray>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVector>
#include <QtGlobal>

// Size of the data area of one raw option-byte block.
constexpr int kOptionBlockBytes = 1024;

struct MemoryBlockInfo {
    quint32 baseAddress = 0;
    quint32 length = 0;  // bytes, at most kOptionBlockBytes
    QString RegType;     // "OptionBytes", "Efuse", "OTP" or another text
};

struct BitFieldItem {
    QString name;
    QString brief;
    QString description;
    QString bitOffset;  // decimal text
    QString bitWidth;   // decimal text
    quint32 value = 0;  // after the last decode or edit
    QString registerName;
};

struct RegisterItem {
    QString name;
    QString displayName;
    QString addressOffset;  // hexadecimal byte offset inside the group's block
    QString size;           // hexadecimal width in bits
    QString access;
    quint32 reset = 0;
    QString complement;     // "FFFF": no complement half
    QVector<BitFieldItem> fields;
    quint32 groupBaseAddress = 0;
    quint32 currentValue = 0;
    int complementFlag = 0;  // 1 when complement is not "FFFF"
};

// One register group.
struct OPBytesInfo {
    quint32 baseAddress = 0;
    quint32 length = 0;
    QString RegType;
    QVector<RegisterItem> registers;
};

struct ProtectArea {
    QString name;  // the bit field's name
    quint32 startAddress = 0;
    quint32 endAddress = 0;
    int value = 1;
};

// A layout selector.
struct ArchitectureInfo {
    QString name;
    quint32 baseAddress = 0;
    quint32 byteOffset = 0;
    quint32 bitOffset = 0;
    quint32 bitWidth = 0;
    quint8 value = 0;
    int Size = 0;
    QString type;
};

struct OTPBlockRange {
    quint32 baseAddress = 0;
    quint32 length = 0;
};

struct OTPFieldInfo {
    QString name;
    QString displayName;
    quint32 baseAddress = 0;
    quint32 endAddress = 0;  // inclusive
    quint32 ifHasLockArea = 0;
    quint32 size = 0;
    quint32 lockOffset = 0;    // byte offset inside the block's lock bytes
    quint32 lockbitWidth = 0;
    quint32 LockVal = 0;
    int locked = 0;
    QString blockName;
    QString LockType;  // "WriteLock" (default) or "ReadLock"
};

struct OTPBlockInfo {
    QString name;
    QString displayName;
    quint32 minProgrammeWidth = 0;  // bits
    quint32 maxProgrammeWidth = 0;  // bits
    QString eccsupport;             // ECC widths in bits separated by "/", may be empty
    quint32 lockBaseAddress = 0;    // 0: no lock bytes
    quint32 BlockCnt = 0;
    quint32 baseAddress = 0;
    quint32 endAddress = 0;  // inclusive
    QVector<OTPFieldInfo> fields;
};

// One raw option-byte block as read from the chip, bytes in chip order.
struct OPBytesRawBlock {
    quint32 address = 0;
    quint32 length = 0;  // valid bytes
    unsigned char data[kOptionBlockBytes] = {};
};

// Raw option-byte image: block base address to block.
using OPBMap = QMap<quint32, OPBytesRawBlock>;

Q_DECLARE_METATYPE(OPBMap)
Q_DECLARE_METATYPE(OPBMap*)
