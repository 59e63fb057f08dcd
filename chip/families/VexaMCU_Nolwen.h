#pragma once
// Nolwen chips (series 36): size registers at 0x1FFF0BE0 and 0x1FFF0BE2,
// option bytes at 0x40022020. A page is writable outside the DCRP areas, the
// WP areas, the secure area and the data-flash WP blocks; readable unless
// the chip is read-protected or the page touches a DCRP area or lies in the
// secure area.
#include "chip/VexaMCU.h"

class VexaMCU_Nolwen : public VexaMCU {
public:
    VexaMCU_Nolwen();
    ~VexaMCU_Nolwen() override;

    void Qz_BL_UpdatePageProtection() override;
};
