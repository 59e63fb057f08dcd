#pragma once
// Register model of the Eskar family: option bytes laid out by flash size,
// OTP blocks, and the DRP polarity of the write-protect bits (as Dunmore).
#include "regmodel/RegisterInfoOTP.h"

class RegisterInfo_Eskar : public RegisterInfoOTP {
    Q_OBJECT
public:
    // Takes ownership of inner.
    explicit RegisterInfo_Eskar(RegisterInfo* inner, QObject* parent = nullptr);
    ~RegisterInfo_Eskar() override;

    int decodeOptionBytes(OPBMap optionBytes) override;
    int protectValueForRange(quint32 start, quint32 end, int unused) override;

    // As RegisterInfo_Dunmore::applyDrpPolarity: at most once per decode.
    void applyDrpPolarity();

private:
    bool m_drpApplied = false;
};
