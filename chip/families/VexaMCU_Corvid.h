#pragma once
// Option bytes at 0x40022040 (a second block at 0x40022808, written whole),
// WRP page ranges with 10-bit page fields, sizes from the chip database. The
// security code 0xAA reads as not protected; its own option-byte write
// counts 0xA5 as not protected until the next read.
#include "chip/VexaMCU.h"

class VexaMCU_Corvid : public VexaMCU {
public:
    VexaMCU_Corvid();
    ~VexaMCU_Corvid() override;

    int Qz_BL_GetFlashSize(int* kb) override;
    int Qz_BL_GetSRAMSize(int* kb) override;
    int Qz_BL_EvalReadProtection() override;
    int Qz_BL_ReadoutUnprotect() override;
    int Qz_BL_SetOptionBytes(OPBMap* image, int mode) override;
    void Qz_BL_UpdatePageProtection() override;

    // The code a read of the option bytes takes as "not protected".
    static constexpr uint32_t kReadUnprotectedCode = 0xAA;
    // The code the option-byte write takes as "not protected".
    static constexpr uint32_t kWriteUnprotectedCode = 0xA5;

    uint32_t extraBlockBase = 0x40022808u;
};
