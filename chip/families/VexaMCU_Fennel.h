#pragma once
// Chips with the base addresses and the base security code (0xA5 not
// read-protected) whose option bytes are the block at 0x1FFFF800, laid out by
// flash size, and one word at 0x40022068 that is written first. Read
// protection goes only by the boot loader's command.
#include "chip/VexaMCU.h"

class VexaMCU_Fennel : public VexaMCU {
public:
    VexaMCU_Fennel();
    ~VexaMCU_Fennel() override;

    int Qz_BL_ReadoutUnprotect() override;
    int Qz_BL_SetOptionBytes(OPBMap* image, int mode) override;

    static constexpr uint32_t kUnprotectedCode = 0xA5;
    static constexpr uint32_t kWordBlockBase = 0x40022068u;
    // What each block gives to the single image a DFU write takes.
    static constexpr int kDfuMainBytes = 24;
    static constexpr int kDfuWordBytes = 4;
};
