#pragma once
// Chip parameter record: what the chip database says about the connected chip,
// plus the addresses derived from it. Copied by value into the register model
// and every page map.
#include <QString>
#include <array>
#include <cstdint>

struct McuParams {
    int series = 0;
    int core = 0;
    std::array<uint8_t, 8> id{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    QString partNo;
    int flashSizeKB = 0;      // 0: the program store is external
    int dataFlashSize = 0;
    int rramSize = 0;         // matched against a layout's "CNVMSize"
    uint32_t flashBase = 0x08000000u;
    uint32_t flashEnd = 0;    // flashBase + flashSizeKB * 1024 - 1
    int pagesPerSector = 0;
    int pageSize = 0;
    int pageCount = 0;
    uint16_t sramSizeKB = 0;
    uint32_t base = 0;
    int bank1PageCount = 0;
    int bank2PageCount = 0;
    int externalStorage = 0;  // set by the pages, never by the chip database
};
