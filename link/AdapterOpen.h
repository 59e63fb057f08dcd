#pragma once
// Opening an adapter bus link: the device, its voltage and the bus set-up.
#include "adapter/VexaUSBAdapter.h"

#include <cstdint>

namespace adapter_link {

// Opens the adapter, sets its voltage and runs configure(&status); a failed
// configure is retried once after putting the adapter back to its start
// state. On any failure the device is closed again and false returned.
template <class Configure>
bool openAndConfigure(const char* serial, uint16_t voltage, Configure configure)
{
    if (VEXAUSBADAPTER_OpenDevice(serial) == 0)
        return false;
    int status = 0;
    if (!VEXAUSBADAPTER_ConfigVoltage(serial, voltage, &status)) {
        VEXAUSBADAPTER_CloseDevice(serial);
        return false;
    }
    if (!configure(&status)) {
        VEXAUSBADAPTER_InitializeDevice(serial, &status);
        VEXAUSBADAPTER_ConfigVoltage(serial, voltage, &status);
        if (!configure(&status)) {
            VEXAUSBADAPTER_CloseDevice(serial);
            return false;
        }
    }
    return true;
}

} // namespace adapter_link
