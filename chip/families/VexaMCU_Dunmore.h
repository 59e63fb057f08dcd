#pragma once
// Chips whose option bytes sit at 0x1FFFC000 with a second block at
// 0x1FFEC000, whose size registers are 0x1FFF7A22 (flash) and 0x1FFF7A20
// (SRAM), and whose security code 0xAA means "not read-protected". One
// write-protect bit per sector; with the DRP bit set the bits protect when
// they read 1, and a protected sector is also unreadable.
#include "chip/VexaMCU.h"
#include "protocol/ProtocolGlobals.h"

class VexaMCU_Dunmore : public VexaMCU {
public:
    VexaMCU_Dunmore();
    ~VexaMCU_Dunmore() override;

    int Qz_BL_EvalReadProtection() override;
    int Qz_BL_ReadoutUnprotect() override;
    int Qz_BL_GetOptionBytes(int mode) override;
    int Qz_BL_SetOptionBytes(OPBMap* image, int mode) override;
    void Qz_BL_UpdatePageProtection() override;

    static constexpr uint32_t kUnprotectedCode = 0xAA;
    static constexpr uint32_t kSecondBlockBase = 0x1FFEC000u;
    // Bytes each block gives to the single image a DFU write takes.
    static constexpr int kDfuHalfBytes = 16;

    // ---- shared with Eskar, and the writer with Fennel ----
    // Reads every block of the description into optionBytes and decodes it;
    // the security field is the last matching one in key order. Read
    // protection is left as it was. 1 when every block came in.
    static int ReadAndDecode(VexaMCU& mcu);
    // Writable from the area values; readable follows writable while DRP is set.
    static void UpdateDrpPageProtection(VexaMCU& mcu);
    // Whether a link removes read protection by the boot loader's command
    // (UART, I2C); DFU and HID IAP edit the security code instead, and the
    // other links cannot remove it.
    static bool UnprotectsByCommand(int type) { return type == LinkType::UART || type == LinkType::I2C; }

    // The option-byte writes of these families, block by block.
    class Writer {
    public:
        Writer(VexaMCU& mcu, uint32_t unprotectedCode);
        // False when the model does not hold the security field's register:
        // nothing may be written then.
        bool ready() const { return m_ready; }
        bool write(uint32_t address, const OPBytesRawBlock& block);
        // readProtected, and unless flagOnly the security code, from a
        // written option-byte block.
        void refresh(const OPBytesRawBlock& block, bool flagOnly = false);
        // One image of firstBytes of the block at first and secondBytes of the
        // block at second, written at first; both blocks must be in the image.
        bool writeJoined(const OPBMap& image, uint32_t first, int firstBytes, uint32_t second, int secondBytes);
        // Every block in address order (but the one at skip, when skipping),
        // the chip reloading its option bytes after each.
        bool writeEach(const OPBMap& image, bool skipping = false, uint32_t skip = 0);

    private:
        VexaMCU& m_mcu;
        uint32_t m_unprotected;
        bool m_ready = false;
        uint32_t m_regOffset = 0;
    };
};
