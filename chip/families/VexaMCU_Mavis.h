#pragma once
// Mavis chips (series 30): size registers at 0x1FFF0BE0 and 0x1FFF0BE2,
// option bytes at 0x40022020. A page is writable outside the DCRP areas, the
// WP areas and the secure area; readable unless the chip is read-protected
// or the page touches a DCRP area or the secure area.
#include "chip/VexaMCU.h"

class VexaMCU_Mavis : public VexaMCU {
public:
    VexaMCU_Mavis();
    ~VexaMCU_Mavis() override;

    void Qz_BL_UpdatePageProtection() override;
};
