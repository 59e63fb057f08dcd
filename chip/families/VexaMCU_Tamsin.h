#pragma once
// Chips of series 37 and 44: the base chip's operations and addresses, with
// the OTP blocks of the series' description readable and writable.
#include "chip/VexaMCU.h"

class VexaMCU_Tamsin : public VexaMCU {
public:
    VexaMCU_Tamsin();
    ~VexaMCU_Tamsin() override;

    // An eFuse or OTP request writes only such blocks; the rest as the base.
    int Qz_BL_SetOptionBytes(OPBMap* image, int mode) override;
};
