#pragma once
// Register model of the Corvid family: its page fields carry a "[9:0]"
// suffix. Only those set the WRP areas; fields with the plain Alvar names
// still get protect areas but leave the address areas alone.
#include "regmodel/families/RegisterInfo_Alvar.h"

class RegisterInfo_Corvid : public RegisterInfo_Alvar {
    Q_OBJECT
public:
    explicit RegisterInfo_Corvid(McuParams params, QObject* parent = nullptr);
    ~RegisterInfo_Corvid() override;
};
