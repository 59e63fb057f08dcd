#include "ui/PartList.h"

#include "platform/chipdb/VexaMCU_DLL.h"

#include <QSet>
#include <vector>

QStringList chipPartNumbers(bool* databaseOk)
{
    const bool ok = VexaMCU_DLL_Init() != 0;
    if (databaseOk)
        *databaseOk = ok;
    const int count = VexaMCU_GetMCUMapSize();
    std::vector<char*> parts(size_t(count > 0 ? count : 0), nullptr);
    if (count > 0)
        VexaMCU_GetPartNoList(parts.data());
    QSet<QString> unique;
    for (const char* text : parts)
        unique.insert(text ? QString::fromLatin1(text) : QString());
    QStringList sorted(unique.begin(), unique.end());
    sorted.sort();
    return sorted;
}
