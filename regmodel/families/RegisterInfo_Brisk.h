#pragma once
// Register model of the Brisk family: the page fields and areas of Alvar.
#include "regmodel/families/RegisterInfo_Alvar.h"

class RegisterInfo_Brisk : public RegisterInfo_Alvar {
    Q_OBJECT
public:
    explicit RegisterInfo_Brisk(McuParams params, QObject* parent = nullptr);
    ~RegisterInfo_Brisk() override;
};
