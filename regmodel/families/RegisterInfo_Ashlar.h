#pragma once
// Register model of the series-45 chips: the Zephyr model whose 32 KB DCRP
// and SCR areas come from the eFuse fields (11-bit, 32 KB units).
#include "regmodel/families/RegisterInfo_Zephyr.h"

class RegisterInfo_Ashlar : public RegisterInfo_Zephyr {
    Q_OBJECT
public:
    explicit RegisterInfo_Ashlar(McuParams params, QObject* parent = nullptr);
    ~RegisterInfo_Ashlar() override;
};
