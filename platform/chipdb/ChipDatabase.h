#pragma once
// C++ side of the chip database: the entry record, the file reader, and the
// loading that the C interface (VexaMCU_DLL.h) serves from.
//
// File format ("VexaMCUDatabase.xml"):
//   <VexaMCUDatabase version="1">
//     <Series code="25" name="Redshank" Core="4" Base="0x08000000 0x20000000">
//       <MCU PartNo="VexaR403CCT6" ID="56 04 19 01 0C 30 00 76"
//            FlashSize="256" DFlashSize="0" RRamSize="0"
//            PageSize="2048" PagePerSector="2" PageNumber="128"
//            SRAMSize="64" Bank1PageNumber="128" Bank2PageNumber="0"/>
//     </Series>
//   </VexaMCUDatabase>
// Sizes are in KB except PageSize (bytes); FlashSize, DFlashSize and RRamSize
// are at most 4194304 (4 GB), SRAMSize at most 65535. Numbers are decimal or
// "0x" hex.
// ID is 1 to 8 hexadecimal bytes separated by spaces. Core and Base may sit on
// the Series (default for its MCUs) or on an MCU (overrides). Base is a list of
// addresses: entry 0 the flash base, entry 1 the SRAM base.
// Every attribute of MCU above is required except Core and Base when the Series
// gives them. A file with a repeated part number, a repeated or ambiguous ID
// (one ID the start of another), an unknown element or a malformed value is
// refused as a whole.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace chipdb {

struct ChipEntry {
    int series = 0;
    int core = 0;
    std::string partNo;
    std::array<uint8_t, 8> id{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    int idSize = 0;
    int flashSizeKB = 0;
    int dataFlashSizeKB = 0;
    int rramSizeKB = 0;
    int pagesPerSector = 0;
    int pageSize = 0;
    int pageCount = 0;
    int sramSizeKB = 0;
    std::vector<uint32_t> bases;
    int bank1PageCount = 0;
    int bank2PageCount = 0;

    uint32_t base(int index) const
    {
        return index >= 0 && index < static_cast<int>(bases.size()) ? bases[static_cast<size_t>(index)] : 0u;
    }
};

// Reads and checks a database file without installing it. On failure returns
// false, leaves *entries untouched and describes the fault in *error.
bool parseFile(const std::string& path, std::vector<ChipEntry>* entries, std::string* error);

// Reads a database file and, when it is sound, makes it the one the C
// interface serves. A failed load keeps the table loaded before.
bool loadFile(const std::string& path, std::string* error = nullptr);

// Why the last load failed (file and fault); empty after a successful one.
std::string lastLoadError();

// Path of the shipped database file (found through DataPath).
std::string defaultPath();

// The loaded entries in file order; null before the first successful load.
// A loaded table is never changed or freed, so the pointer stays valid for the
// life of the process (a later load installs a new table beside it).
const std::vector<ChipEntry>* loadedTable();

// Copy of the loaded entries in file order.
std::vector<ChipEntry> entries();

// Lookups over the loaded table; null when unknown. The pointers stay valid
// for the life of the process.
const ChipEntry* findById(const uint8_t* id8);
const ChipEntry* findByPartNo(const std::string& partNo);

// Name (without folder) of a chip's flash-layout file in VexaMCUFlashXML/:
// fixed for some series codes, else the part number's first 8 characters
// (9 for "VexaLinnet" parts) and ".xml". Empty when the part number cannot
// name a file inside that folder.
std::string layoutFileName(int series, const std::string& partNo);

} // namespace chipdb
