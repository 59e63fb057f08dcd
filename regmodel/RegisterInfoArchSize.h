#pragma once
// Register model whose option-byte layout is chosen by the chip's flash size.
#include "regmodel/RegisterInfo.h"

class RegisterInfoArchSize : public RegisterInfo {
    Q_OBJECT
public:
    explicit RegisterInfoArchSize(McuParams params, QObject* parent = nullptr);
    ~RegisterInfoArchSize() override;

    void parseXml(tinyxml2::XMLElement* root) override;
    quint8 selectArchitecture(OPBMap optionBytes) override;

    // Reads every selector group of an "Architectures" element.
    void parseArchitectures(tinyxml2::XMLElement* architectures);
};
