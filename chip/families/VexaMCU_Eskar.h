#pragma once
// The Dunmore layout (option bytes at 0x1FFFC000 and 0x1FFEC000, size
// registers at 0x1FFF7A22 / 0x1FFF7A20, 0xAA not read-protected, DRP sense
// of the write-protect bits on every part) with option bytes laid out by flash
// size and an eFuse block at 0x40023E08 that the apply range selects.
#include "chip/VexaMCU.h"

class VexaMCU_Eskar : public VexaMCU {
public:
    VexaMCU_Eskar();
    ~VexaMCU_Eskar() override;

    int Qz_BL_EvalReadProtection() override;
    int Qz_BL_ReadoutUnprotect() override;
    int Qz_BL_GetOptionBytes(int mode) override;
    int Qz_BL_SetOptionBytes(OPBMap* image, int mode) override;
    void Qz_BL_UpdatePageProtection() override;

    uint32_t efuseBlockBase = 0x40023E08u;
    uint32_t secondBlockBase = 0x1FFEC000u;
};
