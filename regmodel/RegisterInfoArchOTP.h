#pragma once
// OTP register model whose OTP area is chosen by the chip's flash size when
// the description is parsed.
#include "regmodel/RegisterInfoOTP.h"

class RegisterInfoArchOTP : public RegisterInfoOTP {
    Q_OBJECT
public:
    explicit RegisterInfoArchOTP(RegisterInfo* inner, QObject* parent = nullptr);
    ~RegisterInfoArchOTP() override;

    // Forgets the last description's OTP choice first, so a failed load
    // leaves none behind.
    int loadXml() override;
    void parseXml(tinyxml2::XMLElement* root) override;
    virtual void parseOTPArchitectures(tinyxml2::XMLElement* otpArchitectures);

    QMap<QString, ArchitectureInfo> otpArchitectures() const { return m_otpArchitectures; }
    // OTP area type chosen by the last parse; -1 when none fits the chip.
    int selectedOTPType() const { return m_selectedOTPType; }

private:
    QMap<QString, ArchitectureInfo> m_otpArchitectures;
    int m_selectedOTPType = -1;
};
