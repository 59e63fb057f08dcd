#pragma once
// Chips of series 26: the base chip's operations and addresses, with
// the OTP blocks of the series' description readable and writable.
#include "chip/VexaMCU.h"

class VexaMCU_Lorcan : public VexaMCU {
public:
    VexaMCU_Lorcan();
    ~VexaMCU_Lorcan() override;

    // An eFuse or OTP request writes only such blocks; the rest as the base.
    int Qz_BL_SetOptionBytes(OPBMap* image, int mode) override;
};
