#pragma once
// Chips of series 20: the base chip's operations and addresses, option bytes
// laid out by the chip's mode bits, OTP blocks, and one more flag read with
// the option bytes: whether the option bytes write-protect the OTP area.
#include "chip/VexaMCU.h"

class VexaMCU_Ochre : public VexaMCU {
public:
    VexaMCU_Ochre();
    ~VexaMCU_Ochre() override;

    // An eFuse or OTP request writes only such blocks; the rest as the base.
    int Qz_BL_SetOptionBytes(OPBMap* image, int mode) override;

    int Qz_BL_GetOptionBytes(int mode) override;

    // Shared with Varrow: the base read, then otpWriteProtected from the
    // first field named "OB_WP[31]" (any letter case), which protects at 0.
    static int GetOptionBytesWithOtpLock(VexaMCU& mcu, int mode);
};
