#pragma once
// Yarrow chips (series 47): size registers at 0x1FFF0BE0 and 0x1FFF0BE2,
// option bytes at 0x40022020. A page is writable outside the two WP areas;
// readable unless the chip is read-protected.
#include "chip/VexaMCU.h"

class VexaMCU_Yarrow : public VexaMCU {
public:
    VexaMCU_Yarrow();
    ~VexaMCU_Yarrow() override;

    void Qz_BL_UpdatePageProtection() override;
};
