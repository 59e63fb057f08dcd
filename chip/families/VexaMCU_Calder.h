#pragma once
// Calder chips (series 28): SRAM from 0x24000000, size registers at
// 0x1FFFB3E0 and 0x1FFFB3E2, option bytes at 0x40022020, not read-protected
// while the security code is 0xAA. Each bank has a DCRP area, two WP areas
// and a secure area whose units follow the dual-bank bit. A page is writable
// outside the WP, DCRP and secure areas, readable unless the chip is
// read-protected or the page touches a DCRP area or lies in a secure area.
#include "chip/VexaMCU.h"

class VexaMCU_Calder : public VexaMCU {
public:
    VexaMCU_Calder();
    ~VexaMCU_Calder() override;

    int Qz_BL_EvalReadProtection() override;
    int Qz_BL_ReadoutUnprotect() override;
    int Qz_BL_GetOptionBytes(int mode) override;
    int Qz_BL_SetOptionBytes(OPBMap* image, int mode) override;
    void Qz_BL_UpdatePageProtection() override;

    static constexpr uint32_t kUnprotectedCode = 0xAA;
};
