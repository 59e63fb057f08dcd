#pragma once
// Quarry chips (series 46): option bytes at 0x40022028, and an OTP block at
// 0x1FFF6800 that holds the secure blocks and their locks. Option-byte reads
// and writes take a mode: 0 every block, 1 the option-byte block, 3 the OTP
// block. A page is writable outside the WP areas and the write-locked secure
// blocks, readable unless the chip is read-protected or the page touches a
// read-locked secure block. Over the USB links read protection is lifted by
// writing 0xA5 into the option-byte block.
#include "chip/VexaMCU.h"

class VexaMCU_Quarry : public VexaMCU {
public:
    VexaMCU_Quarry();
    ~VexaMCU_Quarry() override;

    void Qz_BL_SetPacketSize(int linkType) override;
    int Qz_BL_CheckReadProtection() override;
    int Qz_BL_ReadoutUnprotect() override;
    int Qz_BL_GetOptionBytes(int mode) override;
    int Qz_BL_SetOptionBytes(OPBMap* image, int mode) override;
    void Qz_BL_UpdatePageProtection() override;

    uint otpBlockBase = 0x1FFF6800u;

    static constexpr uint32_t kUnprotectedCode = 0xA5;
    static constexpr int kHidPacketBytes = 48;
};
