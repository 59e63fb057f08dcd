#pragma once
// Chips of series 16: the base chip's operations and addresses, with
// the OTP blocks of the series' description readable and writable.
#include "chip/VexaMCU.h"

class VexaMCU_Sorrel : public VexaMCU {
public:
    VexaMCU_Sorrel();
    ~VexaMCU_Sorrel() override;

    // An eFuse or OTP request writes only such blocks; the rest as the base.
    int Qz_BL_SetOptionBytes(OPBMap* image, int mode) override;
};
