#include "ui/PartList.h"

#include "platform/chipdb/VexaMCU_DLL.h"

#include <QSet>
#include <vector>

namespace {

// The library's pointer array as a sorted list without duplicates.
QStringList sortedUnique(int count, const std::function<void(char**)>& fill)
{
    std::vector<char*> parts(size_t(count > 0 ? count : 0), nullptr);
    if (count > 0)
        fill(parts.data());
    QSet<QString> unique;
    for (const char* text : parts)
        unique.insert(text ? QString::fromLatin1(text) : QString());
    QStringList sorted(unique.begin(), unique.end());
    sorted.sort();
    return sorted;
}

} // namespace

QStringList chipPartNumbers(bool* databaseOk)
{
    const bool ok = VexaMCU_DLL_Init() != 0;
    if (databaseOk)
        *databaseOk = ok;
    return sortedUnique(VexaMCU_GetMCUMapSize(), [](char** out) { VexaMCU_GetPartNoList(out); });
}

QStringList chipSeriesPartNumbers(int series)
{
    // A page built before the single-device page (a test) still finds the database.
    VexaMCU_DLL_Init();
    return sortedUnique(VexaMCU_GetSeriePartListSize(series),
                        [series](char** out) { VexaMCU_GetSeriePartNoList(out, series); });
}
