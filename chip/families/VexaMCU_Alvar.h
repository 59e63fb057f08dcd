#pragma once
// Chips whose option bytes sit at 0x40022040 (a second block at 0x40022808
// that the boot loader takes in two pieces around a factory-programmed hole),
// whose write protection is two page ranges, WRP0 and WRP1, and whose flash and
// SRAM sizes come from the chip database alone. A status word tells whether
// read protection is active and which field holds the security code; the
// serial boot loader acknowledges the protection commands once.
#include "chip/VexaMCU.h"

class RegisterInfo_Alvar;

class VexaMCU_Alvar : public VexaMCU {
public:
    VexaMCU_Alvar();
    ~VexaMCU_Alvar() override;

    int Qz_BL_GetFlashSize(int* kb) override;
    int Qz_BL_GetSRAMSize(int* kb) override;
    int Qz_BL_EvalReadProtection() override;
    int Qz_BL_ReadoutUnprotect() override;
    int Qz_BL_ReadoutProtect() override;
    int Qz_BL_WriteUnprotect() override;
    int Qz_BL_GetOptionBytes(int mode) override;
    int Qz_BL_SetOptionBytes(OPBMap* image, int mode) override;
    void Qz_BL_UpdatePageProtection() override;

    // Bytes of the second block read and written before the factory hole, and
    // where the written bytes resume after it.
    static constexpr uint32_t kFirstPieceBytes = 148;
    static constexpr uint32_t kSecondPieceOffset = 180;
    // The security code the option-byte write takes as "not read-protected".
    static constexpr uint32_t kUnprotectedCode = 0xAA;

    uint32_t extraBlockBase = 0x40022808u;
    uint32_t statusRegister = 0x4002201Cu;
    uint8_t statusProtected = 0;  // status bit 1: read protection active
    uint8_t statusSpcLayout = 0;  // status bit 5: 1 "SPC" holds the code, 0 "FP[7:0]"

    // Shared with the other WRP page-range families.
    // The chip database's size in KB through kb; 1.
    static int SizeFromDatabase(int sizeKB, int* kb);
    // Page writable when outside both WRP areas, readable unless read-protected.
    static void UpdateWrpPageProtection(VexaMCU& mcu);

protected:
    RegisterInfo_Alvar* wrpModel() const;
    // Reads the option bytes afresh, sets the security field to code (and,
    // when asked, clears the boot-lock bit 15 of the block's first word) and
    // writes the option-byte block back.
    int EditSecurityCode(uint32_t code, bool clearBootLock);
    // Empties both WRP areas of a freshly read image and writes it back.
    int EditWrpAreasEmpty();
    // Writes one block, the second block in two pieces around its hole.
    bool WriteBlockPieces(uint32_t key, const OPBytesRawBlock& block);
    bool ReadBlockPieces(uint32_t base, uint32_t length, unsigned char* data);
};
