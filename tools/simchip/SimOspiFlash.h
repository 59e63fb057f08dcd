#pragma once
// An external OSPI flash behind a simulated chip, reached through the serial
// boot loader's three extra commands and its Read/Write at the OSPI windows.
// - 08 F7: ACK; 3 bytes [bus type, divider, OSPI index] + XOR: ACK once the
//   controller of that index (0 or 1) is configured, NACK otherwise.
// - 81 7E: ACK; 5 bytes [pin function, port, pin, alternate, speed] + XOR:
//   ACK (the record 0F 00 00 00 00 asks for the default pins).
// - 84 7B: ACK; address (MSB first) + XOR: ACK when it lies in a configured
//   window; sector index + XOR: ACK once that 4 KB sector is erased. The index
//   must be the address's sector.
// Window 0 maps 0x90000000, window 1 0x70000000; each holds `size` bytes of
// flash that erases to 0xFF and where programming only clears bits. A window
// is reachable only after its controller was configured.
#include <cstdint>
#include <mutex>
#include <vector>

class SimOspiFlash {
public:
    static constexpr uint32_t kWindow0 = 0x90000000u;
    static constexpr uint32_t kWindow1 = 0x70000000u;
    static constexpr uint32_t kSector = 4096u;

    explicit SimOspiFlash(uint32_t size = 1024u * 1024u);
    // New flash of size bytes in each window, erased; configuration and pins cleared.
    void setSize(uint32_t size);

    // True when address lies in either window's address range (configured or not).
    static bool inWindows(uint32_t address);

    // Boot-loader side: false (nothing done) when any byte is outside the
    // flash of a configured window.
    bool configure(const uint8_t record[3]);
    void addPin(const uint8_t record[5]);
    bool eraseSector(uint32_t address, uint32_t index);
    bool read(uint32_t address, uint8_t* out, size_t length) const;
    bool write(uint32_t address, const uint8_t* data, size_t length);

    // Test side.
    bool configured(int index) const;
    std::vector<uint8_t> configRecord(int index) const;  // empty before configure
    std::vector<std::vector<uint8_t>> pins() const;      // records in arrival order
    std::vector<uint8_t> peek(int index, uint32_t offset, size_t length) const;
    void poke(int index, uint32_t offset, const std::vector<uint8_t>& data);
    int sectorsErased() const;

private:
    bool locate(uint32_t address, size_t length, int* index, uint32_t* offset) const;

    mutable std::mutex mutex_;
    uint32_t size_;
    std::vector<uint8_t> flash_[2];
    std::vector<uint8_t> config_[2];
    std::vector<std::vector<uint8_t>> pins_;
    int erased_ = 0;
};
