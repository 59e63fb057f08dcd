#pragma once
// Chips of series 12 and 31: the base chip's operations and addresses, with
// the OTP blocks of the series' description readable and writable.
#include "chip/VexaMCU.h"

class VexaMCU_Pellam : public VexaMCU {
public:
    VexaMCU_Pellam();
    ~VexaMCU_Pellam() override;

    // An eFuse or OTP request writes only such blocks; the rest as the base.
    int Qz_BL_SetOptionBytes(OPBMap* image, int mode) override;
};
