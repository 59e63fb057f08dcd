#pragma once
// Garnet chips (series 41): size registers at 0x1FFF605A (flash) and
// 0x1FFF6058 (SRAM). Their description gives fixed address ranges to the
// write-protection ("_WP") and read-protection ("_RP") fields; a range guards
// its pages while its bit is 0. Whether the chip is read-protected is told by
// its option bytes, or by the trial reads when the chip refuses to give them.
#include "chip/VexaMCU.h"

class RegisterInfo_Garnet;

class VexaMCU_Garnet : public VexaMCU {
public:
    VexaMCU_Garnet();
    ~VexaMCU_Garnet() override;

    int Qz_BL_CheckReadProtection() override;
    void Qz_BL_UpdatePageProtection() override;

protected:
    RegisterInfo_Garnet* garnetModel() const;
};
