/*
 * Serves the C interface from the table that chipdb has loaded. The list and count functions walk
 * that table, while the two selection functions look up one entry and keep a pointer to it for the
 * calling thread. The getters read only that pointer, so a later load that installs a new table
 * does not change what they answer until the thread selects again.
 */
#include "platform/chipdb/VexaMCU_DLL.h"

#include "platform/chipdb/ChipDatabase.h"

#include <vector>

namespace {

// The selection belongs to the thread that made it: batch ports identify their
// chips on their own threads, and each must read back its own chip's values.
thread_local const chipdb::ChipEntry* t_selected = nullptr;

// Lets VexaMCU_GetMCUID return eight readable bytes with no chip selected; VexaMCU_GetMCUIDSize
// reports 0 in that case.
const unsigned char kNoId[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The array carries no size, so it must hold every match: size it with VexaMCU_GetMCUMapSize or
// VexaMCU_GetSeriePartListSize, with no load in between. The const is cast away only to fit the C
// signature; the texts must not be written through.
int fillList(char** out, bool oneSeries, int series)
{
    if (!out)
        return 0;
    // The texts live in the loaded table, which is never changed or freed.
    const std::vector<chipdb::ChipEntry>* table = chipdb::loadedTable();
    if (!table)
        return 0;
    int n = 0;
    for (const chipdb::ChipEntry& entry : *table) {
        if (!oneSeries || entry.series == series)
            out[n++] = const_cast<char*>(entry.partNo.c_str());
    }
    return n;
}

} // namespace

extern "C" {

int VexaMCU_DLL_Init(void)
{
    return chipdb::loadFile(chipdb::defaultPath()) ? 1 : 0;
}

int VexaMCU_GetMCUMapSize(void)
{
    const std::vector<chipdb::ChipEntry>* table = chipdb::loadedTable();
    return table ? static_cast<int>(table->size()) : 0;
}

int VexaMCU_GetPartNoList(char** out)
{
    return fillList(out, false, 0);
}

int VexaMCU_GetSeriePartListSize(int series)
{
    const std::vector<chipdb::ChipEntry>* table = chipdb::loadedTable();
    if (!table)
        return 0;
    int n = 0;
    for (const chipdb::ChipEntry& entry : *table)
        n += entry.series == series ? 1 : 0;
    return n;
}

int VexaMCU_GetSeriePartNoList(char** out, int series)
{
    return fillList(out, true, series);
}

int VexaMCU_InitParaByMCUID(const unsigned char* id)
{
    const chipdb::ChipEntry* entry = chipdb::findById(id);
    if (!entry)
        return 0;
    // Set only after the lookup succeeded, which is how an unknown ID leaves the earlier selection
    // in place.
    t_selected = entry;
    return 1;
}

int VexaMCU_InitParaByPartNo(const char* partNo)
{
    // Checked here because findByPartNo takes a std::string, which must not be built from a null
    // pointer.
    if (!partNo)
        return 0;
    const chipdb::ChipEntry* entry = chipdb::findByPartNo(partNo);
    if (!entry)
        return 0;
    t_selected = entry;
    return 1;
}

int VexaMCU_GetMCUSeries(void) { return t_selected ? t_selected->series : 0; }
int VexaMCU_GetMCUCore(void) { return t_selected ? t_selected->core : 0; }
int VexaMCU_GetMCUIDSize(void) { return t_selected ? t_selected->idSize : 0; }
const unsigned char* VexaMCU_GetMCUID(void) { return t_selected ? t_selected->id.data() : kNoId; }
const char* VexaMCU_GetMCUPartNo(void) { return t_selected ? t_selected->partNo.c_str() : ""; }
int VexaMCU_GetFlashSize(void) { return t_selected ? t_selected->flashSizeKB : 0; }
int VexaMCU_GetDFlashSize(void) { return t_selected ? t_selected->dataFlashSizeKB : 0; }
int VexaMCU_GetRRamSize(void) { return t_selected ? t_selected->rramSizeKB : 0; }
int VexaMCU_GetPagePerSector(void) { return t_selected ? t_selected->pagesPerSector : 0; }
int VexaMCU_GetPageSize(void) { return t_selected ? t_selected->pageSize : 0; }
int VexaMCU_GetPageNumber(void) { return t_selected ? t_selected->pageCount : 0; }
int VexaMCU_GetSRAMSize(void) { return t_selected ? t_selected->sramSizeKB : 0; }
// An index outside the entry's base list, negative ones included, also gives 0.
unsigned int VexaMCU_GetBase(int index) { return t_selected ? t_selected->base(index) : 0u; }
int VexaMCU_GetBank1PageNumber(void) { return t_selected ? t_selected->bank1PageCount : 0; }
int VexaMCU_GetBank2PageNumber(void) { return t_selected ? t_selected->bank2PageCount : 0; }

} // extern "C"
