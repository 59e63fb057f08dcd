#pragma once
// Register model of the Garnet family: the OTP layer over the Garnet child,
// whose write- and read-protection fields carry fixed address ranges. Asked
// for a range, it names the areas that touch it.
#include "regmodel/RegisterInfoOTP.h"

#include <QStringList>

class RegisterInfo_Garnet : public RegisterInfoOTP {
    Q_OBJECT
public:
    explicit RegisterInfo_Garnet(RegisterInfo* inner, QObject* parent = nullptr);
    ~RegisterInfo_Garnet() override;

    // Separates the keys in the text of protectAreaNamesInRange.
    static constexpr char kKeySeparator = ';';

    // names: the keys ("register##field") of every protect area that overlaps
    // [start, end], in key order, joined by kKeySeparator. The result is the
    // value of the last of them, 1 when none overlaps.
    virtual int protectAreaNamesInRange(quint32 start, quint32 end, QString& names);
    // The same keys as a list.
    QStringList protectAreaKeysInRange(quint32 start, quint32 end) const;
};
