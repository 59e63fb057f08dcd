#pragma once
// Orrin chips (series 49): size registers at 0x1FFF0BE0 and 0x1FFF0BE2,
// option bytes at 0x40022020. A page is writable outside the WP and DCRP
// areas, readable unless the chip is read-protected or the page touches a
// DCRP area. An option-byte write writes the option-byte block only.
#include "chip/VexaMCU.h"

class VexaMCU_Orrin : public VexaMCU {
public:
    VexaMCU_Orrin();
    ~VexaMCU_Orrin() override;

    int Qz_BL_SetOptionBytes(OPBMap* image, int mode) override;
    void Qz_BL_UpdatePageProtection() override;
};
