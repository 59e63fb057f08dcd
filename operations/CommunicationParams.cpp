/*
 * Makes the request and result types known to Qt so queued signals can carry them between threads,
 * and tests a path's ending.
 */
#include "operations/CommunicationParams.h"
#include "operations/OperationCodes.h"

#include <mutex>

void registerCommunicationTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<CommunicationParams>("CommunicationParams");
        qRegisterMetaType<RecDataStru>("RecDataStru");
        // Registering the list also registers its sequential-iterable converter.
        qRegisterMetaType<RecDataList>("QList<RecDataStru>");
        qRegisterMetaType<OtpDataMap>();
        qRegisterMetaType<OPBMap*>("OPBMap*");
    });
}

bool isHexPath(const QString& path)
{
    // "a.Hex" gives "HEX"; a path under three characters is compared whole and fails.
    return path.right(3).toUpper() == QLatin1String("HEX");
}

