#pragma once
// Chip database: every supported part number with its series code and flash
// geometry, looked up by the chip's ID bytes or by part number. The data comes
// from "VexaMCUDatabase.xml" beside the program (see ChipDatabase.h for the
// format and for loading another file).
//
// Call order: VexaMCU_DLL_Init first; a successful VexaMCU_InitParaBy* before
// the getters, which answer for the chip last selected by the calling thread.
// Every text and byte pointer handed out stays owned by the library and valid
// for the life of the process, also after a later VexaMCU_DLL_Init.

#ifdef __cplusplus
extern "C" {
#endif

// Nonzero when the database file was read. A failed read keeps what an earlier
// successful read loaded (nothing, the first time).
int VexaMCU_DLL_Init(void);

// Number of known part numbers.
int VexaMCU_GetMCUMapSize(void);
// Fills out[0 .. VexaMCU_GetMCUMapSize()-1] with part-number texts, in file
// order; the caller allocates the array. Returns the number of entries filled.
int VexaMCU_GetPartNoList(char** out);
// The same for the part numbers of one series code.
int VexaMCU_GetSeriePartListSize(int series);
int VexaMCU_GetSeriePartNoList(char** out, int series);

// Selects the chip whose ID matches the first bytes of id (8 bytes read from
// the chip). Nonzero when known; an unknown ID keeps the previous selection.
int VexaMCU_InitParaByMCUID(const unsigned char* id);
// Selects by exact, case-sensitive part number. Nonzero when known.
int VexaMCU_InitParaByPartNo(const char* partNo);

// Getters for the selected chip; 0 (or an empty text) while none is selected.
int VexaMCU_GetMCUSeries(void);
int VexaMCU_GetMCUCore(void);
int VexaMCU_GetMCUIDSize(void);                 // at most 8
const unsigned char* VexaMCU_GetMCUID(void);    // VexaMCU_GetMCUIDSize() bytes, never null
const char* VexaMCU_GetMCUPartNo(void);         // never null
int VexaMCU_GetFlashSize(void);                 // KB
int VexaMCU_GetDFlashSize(void);                // KB
int VexaMCU_GetRRamSize(void);                  // KB, matched against a layout's "CNVMSize"
int VexaMCU_GetPagePerSector(void);
int VexaMCU_GetPageSize(void);                  // bytes
int VexaMCU_GetPageNumber(void);
int VexaMCU_GetSRAMSize(void);                  // KB
unsigned int VexaMCU_GetBase(int index);        // 0: flash base, 1: SRAM base; 0 when absent
int VexaMCU_GetBank1PageNumber(void);
int VexaMCU_GetBank2PageNumber(void);

#ifdef __cplusplus
}
#endif
