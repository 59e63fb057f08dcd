#pragma once
// Chips whose flash is a CNVM region ("CNVM" pages) and two ECNVM banks
// ("Flash" pages of bank 0 and 1). Option bytes at 0x5200201C, SRAM from
// 0x24000000. Page protection follows the per-region DCRP and secure areas of
// the register model; flash and CNVM each have their own write protection
// (WP[n], WP_CNVM[n]); the OTP blocks are written together (mode 3).
#include "chip/VexaMCU.h"

#include <QList>

class RegisterInfo_Bracken;

class VexaMCU_Bracken : public VexaMCU {
public:
    VexaMCU_Bracken();
    ~VexaMCU_Bracken() override;

    void Qz_BL_SetPacketSize(int linkType) override;
    int Qz_BL_EvalReadProtection() override;
    int Qz_BL_ReadoutUnprotect() override;
    int Qz_BL_WriteUnprotect() override;
    int Qz_BL_WriteUnprotectCNVM() override;
    int Qz_BL_WriteProtect(uint8_t count, const uint8_t* numbers) override;
    int Qz_BL_WriteProtectCNVM(uint8_t count, const uint8_t* numbers) override;
    int Qz_BL_FullErase() override;
    int Qz_BL_GetOptionBytes(int mode) override;
    int Qz_BL_SetOptionBytes(OPBMap* image, int mode) override;
    void Qz_BL_UpdatePageProtection() override;

    static constexpr uint32_t kUnprotectedCode = 0xAA;
    static constexpr int kOtpDataBlocks = 186;
    static constexpr uint32_t kOtpFirstBlock = 0x1FFF02C0u;
    static constexpr uint32_t kOtpBlockStep = 0x20u;
    static constexpr uint32_t kOtpControlBlock = 0x5200220Cu;

    // The blocks the OTP write (mode 3) writes, in order.
    QList<uint> otpBlocks;

protected:
    RegisterInfo_Bracken* regionModel() const;
    // Over DFU: sets the named fields in a copy of the image read last and
    // writes its option-byte block; the image changes only when that worked.
    int EditProtectFields(uint8_t count, const uint8_t* numbers, const QString& prefix);
    int EditUnprotectFields(bool cnvm);
    int WriteEditedImage(OPBMap& image);
};
