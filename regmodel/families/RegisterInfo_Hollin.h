#pragma once
// Register model of the Hollin family: the OTP layer over a description whose
// option-byte layout is chosen by the chip's flash size. Pages are protected
// by the plain start~end areas of that layout.
#include "regmodel/RegisterInfoOTP.h"

class RegisterInfo_Hollin : public RegisterInfoOTP {
    Q_OBJECT
public:
    explicit RegisterInfo_Hollin(RegisterInfo* inner, QObject* parent = nullptr);
    ~RegisterInfo_Hollin() override;
};
