#pragma once
// Jaspen chips (series 39): option bytes at 0x40022018, not read-protected
// while the security code is 0xAA; the OTP area is chosen by the flash size.
// Over the USB links read protection is lifted by writing 0xAA into the
// option bytes.
#include "chip/VexaMCU.h"

class VexaMCU_Jaspen : public VexaMCU {
public:
    VexaMCU_Jaspen();
    ~VexaMCU_Jaspen() override;

    int Qz_BL_EvalReadProtection() override;
    int Qz_BL_ReadoutUnprotect() override;
    int Qz_BL_SetOptionBytes(OPBMap* image, int mode) override;

    static constexpr uint32_t kUnprotectedCode = 0xAA;
};
