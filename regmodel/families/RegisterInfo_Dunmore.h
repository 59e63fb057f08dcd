#pragma once
// Register model of the Dunmore family: the series' option bytes and OTP
// blocks around the inner model, plus the DRP polarity of the write-protect
// bits. Around a layout-selecting inner model, a part whose flash size no
// layout lists decodes the description's top-level groups instead. With "WP0##DRP" set, a write-protect bit that reads 1 protects its
// sector, the opposite of the usual sense; the chip flips the decoded area
// values once after each read.
#include "regmodel/RegisterInfoOTP.h"

class RegisterInfo_Dunmore : public RegisterInfoOTP {
    Q_OBJECT
public:
    // Takes ownership of inner.
    explicit RegisterInfo_Dunmore(RegisterInfo* inner, QObject* parent = nullptr);
    ~RegisterInfo_Dunmore() override;

    int decodeOptionBytes(OPBMap optionBytes) override;
    int protectValueForRange(quint32 start, quint32 end, int unused) override;

    // XORs every area value with the DRP field's value. Runs at most once per
    // decode: a second call before the next decode changes nothing, so the
    // areas never flip back to the raw sense by accident.
    void applyDrpPolarity();

    static QString drpKey() { return fieldKey(QStringLiteral("WP0"), QStringLiteral("DRP")); }

    // Shared with the Eskar model.
    static bool applyDrpPolarityTo(RegisterInfo& model);
    static int protectValueFromAreas(const RegisterInfo& model, quint32 start, quint32 end);

private:
    bool m_drpApplied = false;
};
