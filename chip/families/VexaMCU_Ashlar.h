#pragma once
// The series-45 chips: the Zephyr family with its own size registers and
// eFuse block, whose option-byte blocks move in packets of the protocol's
// transfer sizes and whose serial and DFU writes go in 256-byte packets.
#include "chip/families/VexaMCU_Zephyr.h"

class VexaMCU_Ashlar : public VexaMCU_Zephyr {
public:
    VexaMCU_Ashlar();
    ~VexaMCU_Ashlar() override;

    void Qz_BL_SetPacketSize(int linkType) override;

    // Packet size when the protocol names none.
    static constexpr int kDefaultChunk = 240;

protected:
    bool ReadOptionBlock(uint32_t address, uint32_t length, uchar* buffer) override;
    bool WriteOptionBlock(uint32_t address, uint32_t length, const uchar* data) override;
};
