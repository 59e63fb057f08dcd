#pragma once
// Register model of the Jaspen family: a plain description whose OTP area is
// chosen by the chip's flash size when the description is read.
#include "regmodel/RegisterInfoArchOTP.h"

class RegisterInfo_Jaspen : public RegisterInfoArchOTP {
    Q_OBJECT
public:
    explicit RegisterInfo_Jaspen(RegisterInfo* inner, QObject* parent = nullptr);
    ~RegisterInfo_Jaspen() override;
};
