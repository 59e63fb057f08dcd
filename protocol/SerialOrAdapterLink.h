#pragma once
// The link of a boot-loader protocol that runs over either a serial port or
// the USB adapter.
#include "link/InterfaceAbstract.h"
#include "protocol/ProtocolGlobals.h"

// A new SerialLink for the serial port, a new AdapterLink for the USB
// adapter, null for any other interface kind: the executors never pair these
// protocols with the chip's own USB port.
template <class SerialLink, class AdapterLink>
InterfaceAbstract* newSerialOrAdapterLink(int interfaceKind)
{
    switch (interfaceKind) {
    case InterfaceKind::Serial:
        return new SerialLink();
    case InterfaceKind::UsbAdapter:
        return new AdapterLink();
    default:
        return nullptr;
    }
}
