#pragma once
// Chips of series 43: as Ochre, option bytes laid out by the chip's mode bits
// and the OTP write-protect flag read with them.
#include "chip/VexaMCU.h"

class VexaMCU_Varrow : public VexaMCU {
public:
    VexaMCU_Varrow();
    ~VexaMCU_Varrow() override;

    // An eFuse or OTP request writes only such blocks; the rest as the base.
    int Qz_BL_SetOptionBytes(OPBMap* image, int mode) override;

    int Qz_BL_GetOptionBytes(int mode) override;
};
