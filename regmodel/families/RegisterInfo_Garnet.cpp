/*
 * Looks protect areas up by address and returns their keys.
 */
#include "regmodel/families/RegisterInfo_Garnet.h"

RegisterInfo_Garnet::RegisterInfo_Garnet(RegisterInfo* inner, QObject* parent) : RegisterInfoOTP(inner, parent) {}

RegisterInfo_Garnet::~RegisterInfo_Garnet() = default;

QStringList RegisterInfo_Garnet::protectAreaKeysInRange(quint32 start, quint32 end) const
{
    QStringList keys;
    const QMap<QString, ProtectArea> areas = protectAreas();
    // Both ends are inclusive, so sharing one address is enough; a range that touches nothing
    // gives an empty list.
    for (auto it = areas.constBegin(); it != areas.constEnd(); ++it)
        if (end >= it->startAddress && start <= it->endAddress)
            keys << it.key();
    return keys;
}
