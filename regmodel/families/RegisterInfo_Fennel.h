#pragma once
// Register model of the Fennel family: option bytes laid out by flash size
// and the series' OTP blocks; the family's particulars live in its chip class.
#include "regmodel/RegisterInfoOTP.h"

class RegisterInfo_Fennel : public RegisterInfoOTP {
    Q_OBJECT
public:
    // Takes ownership of inner.
    explicit RegisterInfo_Fennel(RegisterInfo* inner, QObject* parent = nullptr);
    ~RegisterInfo_Fennel() override;
};
