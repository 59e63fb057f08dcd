#pragma once
// Chips with option bytes at 0x5200201C, SRAM from 0x24000000, an eFuse block
// that takes the AES key and a second block that takes the AES IV. Page
// protection follows the DCRP and secure areas of the register model; the
// SPC_H and SPC_L bits read-protect the chip whatever the security level says.
#include "chip/VexaMCU.h"

class RegisterInfo_Zephyr;

class VexaMCU_Zephyr : public VexaMCU {
public:
    VexaMCU_Zephyr();
    ~VexaMCU_Zephyr() override;

    int Qz_BL_EvalReadProtection() override;
    int Qz_BL_ReadoutUnprotect() override;
    int Qz_BL_GetOptionBytes(int mode) override;
    int Qz_BL_SetOptionBytes(OPBMap* image, int mode) override;
    void Qz_BL_UpdatePageProtection() override;
    // Writes the IV block of image as the user edited it; 1 also when the
    // image has no such block.
    virtual int Qz_BL_ApplyAESIV(OPBMap* image);

    int IsEfuseSecureModeRequested();
    int IsSecureModeRequested();
    // Put the 16-byte key (12-byte IV) into its block of the option-byte
    // image, write the block, pause and reconnect. 0, with nothing written,
    // for any other length or a block too short to hold it.
    int Qz_BL_WriteAESKey(const uchar* key, int length);
    // 1 when the option bytes read last hold both blocks with room for the
    // key and the IV: checked before a download changes anything.
    int CanStoreAESKey() const;
    int Qz_BL_WriteAESIV(const uchar* iv, int length);

    static constexpr int kKeyBytes = 16;
    static constexpr int kIvBytes = 12;
    static constexpr uint32_t kKeyOffset = 16;
    static constexpr uint32_t kIvOffset = 12;
    // The security level that means "not read-protected".
    static constexpr uint32_t kUnprotectedCode = 0xAA;

    uint32_t efuseBlockBase = 0x40022814u;
    uint32_t ivBlockBase = 0x52002068u;

protected:
    RegisterInfo_Zephyr* secureModel() const;
    // One block read or write; this family moves a block in one request.
    virtual bool ReadOptionBlock(uint32_t address, uint32_t length, uchar* buffer);
    virtual bool WriteOptionBlock(uint32_t address, uint32_t length, const uchar* data);
    int WriteSecret(uint32_t blockAddress, uint32_t offset, const uchar* bytes, int length, int expected);
};
