#pragma once
// Register model whose option-byte layout is chosen by mode bits that the chip
// reports in its option bytes, narrowed by the flash size where a selector
// gives one.
#include "regmodel/RegisterInfo.h"

class RegisterInfoArchFBMode : public RegisterInfo {
    Q_OBJECT
public:
    explicit RegisterInfoArchFBMode(McuParams params, QObject* parent = nullptr);
    ~RegisterInfoArchFBMode() override;

    void parseXml(tinyxml2::XMLElement* root) override;
    quint8 selectArchitecture(OPBMap optionBytes) override;

    // Reads the selectors of one selector group.
    void parseArchitectureGroup(tinyxml2::XMLElement* group);
};
