#pragma once
// Register model of the Garnet family: the OTP layer over the Garnet child,
// whose write- and read-protection fields carry fixed address ranges. Asked
// for a range, it gives the keys of the areas that touch it.
#include "regmodel/RegisterInfoOTP.h"

#include <QStringList>

class RegisterInfo_Garnet : public RegisterInfoOTP {
    Q_OBJECT
public:
    explicit RegisterInfo_Garnet(RegisterInfo* inner, QObject* parent = nullptr);
    ~RegisterInfo_Garnet() override;

    // Separates keys joined into one text, so that two keys never run
    // together into another name.
    static constexpr char kKeySeparator = ';';

    // The keys ("register##field") of every protect area that overlaps
    // [start, end], in key order.
    QStringList protectAreaKeysInRange(quint32 start, quint32 end) const;
};
