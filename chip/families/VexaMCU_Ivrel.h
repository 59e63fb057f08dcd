#pragma once
// Ivrel chips (series 35): the plain chip's registers and operations over a
// description whose option-byte layout is chosen by the flash size; pages
// are guarded by that layout's start~end write-protection fields.
#include "chip/VexaMCU.h"

class VexaMCU_Ivrel : public VexaMCU {
public:
    VexaMCU_Ivrel();
    ~VexaMCU_Ivrel() override;
};
