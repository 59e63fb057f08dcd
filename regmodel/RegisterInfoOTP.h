#pragma once
// Decorator that also reads the OTP block ranges and OTP blocks of the
// series' description file into the inner model.
#include "regmodel/RegisterInfoDecorator.h"

class RegisterInfoOTP : public RegisterInfoDecorator {
    Q_OBJECT
public:
    explicit RegisterInfoOTP(RegisterInfo* inner, QObject* parent = nullptr);
    RegisterInfoOTP(RegisterInfo* inner, McuParams params, QObject* parent = nullptr);
    ~RegisterInfoOTP() override;

    void parseXml(tinyxml2::XMLElement* root) override;
    quint8 selectArchitecture(OPBMap optionBytes) override;
    void updateProtectAreas() override;
    int setMcuParams(McuParams params) override;

protected:
    // Reads the children of an "OTPBytesBlocks" element as OTP block ranges.
    void readOTPBlockRanges(tinyxml2::XMLElement* container);
    // Reads the block described by the first child of an "OTPBytes" element;
    // a block that fails its checks is reported and not stored.
    void readOTPBlock(tinyxml2::XMLElement* otpBytes);
};
