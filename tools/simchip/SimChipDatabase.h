#pragma once
// Simulated chips that impersonate entries of the chip database.
//
//     SimChipConfig cfg;
//     std::string error;
//     ASSERT_TRUE(simConfigForPart("VexaG303CBT6", &cfg, &error)) << error;
//     SimTarget chip(cfg);                    // answers Get ID, the size registers,
//                                             // flash, SRAM and option bytes like that chip
//
// What the configuration takes from where:
// - the entry: ID bytes, flash base (Base entry 0, else 0x08000000) and size,
//   page size, the bank split (Bank1PageNumber pages form bank 0 when the
//   entry has a second bank), SRAM base (Base entry 1, else the series'
//   default) and size;
// - the series: the addresses the host reads the flash-size and SRAM-size
//   registers at, the SPC value that means "not read-protected" (0xAA for
//   series 7, 21, 24, 25, 27, 28, 38, 39, 40 and 45, else 0xA5), single-acknowledge
//   protection commands (series 21), the option status word at 0x4002201C
//   and the factory bytes 148 to 179 of the block at 0x40022808 (series 21
//   and 40);
// - the flash-layout file (VexaMCUFlashXML/, chosen as the host chooses it,
//   variant by flash and RRAM size, architecture by the chip's initial option
//   bytes): data-flash ("DFlash") and RRAM ("CNVM") regions and, when the
//   pages are not simply main flash in equal pages, the erase page table
//   (SimChipConfig::pageTable). Without a layout file the main flash is one
//   run of equal pages;
// - the series' option-byte description (OptionBytesXML/, as
//   RegisterInfo::descriptionFileName names it): every memory block, filled
//   with its registers' reset values; the block holding the "SPC" field (a "[hi:lo]" suffix allowed) is the
//   main option-byte block (its offset gives spcOffset), the others become
//   extra option blocks; the one-bit write-protection fields give wrpOffsets,
//   wrpPagesPerBit and wrpLastBitCoversRest when they guard equal groups of
//   pages from the flash base on in bit order (else the chip models no write
//   protection); fields WRPn_SPAGE and WRPn_EPAGE (a "[hi:lo]" suffix
//   allowed) in one 32-bit register of the main block give page ranges of
//   4 KB (wrpRanges); fields <P>_SADDR and <P>_EADDR in one 32-bit register
//   of the main block give DCRP (P starting "DCRP") and WP areas in the
//   series' units (wrpRanges with their own unit; series 28, 30, 36, 46, 47,
//   49; series 28's bank-1 areas, "BK1WPn" and "DCRP1", count from the start
//   of the second bank); series 38's CNVM DCRP area ("DCRP_AREA_START[8:0]"
//   to "DCRP_AREA_END[8:0]" in 4 KB units, on while "CNVM_DCRP_EN" is set)
//   guards writes into the CNVM;
//   for series 24, 38 and 45 "Efuse" blocks keep set bits and "OTP" blocks
//   cleared bits for good, and the AES key and IV bytes are write-once key
//   slots. A description whose groups come only from layouts is read in the
//   layout of the entry's size (or the one erased mode bits pick). Without a
//   description file the defaults of SimChipConfig stay.
//
// Files are found through DataPath (tests pin it with DataPath::setRoot).
#include "platform/chipdb/ChipDatabase.h"
#include "tools/simchip/SimTarget.h"

#include <string>

// Fills *config for the chip of `entry`. False with a reason (and *config
// untouched) when the entry cannot be simulated: sizes out of range, a
// malformed description or layout file, or a layout that disagrees with the
// entry's sizes.
bool simConfigForEntry(const chipdb::ChipEntry& entry, SimChipConfig* config, std::string* error = nullptr);

// The same for a part number (exact, case-sensitive) of the loaded chip
// database; the shipped database is loaded first when none is.
bool simConfigForPart(const std::string& partNo, SimChipConfig* config, std::string* error = nullptr);
