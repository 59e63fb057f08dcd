#pragma once
// Alvar's option bytes and WRP ranges, with the boot loader's ordinary
// (two-acknowledge) protection commands, and read protection and write
// unprotection over DFU by editing the option bytes.
#include "chip/families/VexaMCU_Alvar.h"

class VexaMCU_Brisk : public VexaMCU_Alvar {
public:
    VexaMCU_Brisk();
    ~VexaMCU_Brisk() override;

    int Qz_BL_ReadoutUnprotect() override;
    int Qz_BL_ReadoutProtect() override;
    int Qz_BL_WriteUnprotect() override;

    // The security code written to read-protect over DFU.
    static constexpr uint32_t kProtectCode = 0xAF;
};
