/*
 * Turns erase kinds and link codes into display names and tells which erases a link supports. The
 * three functions are independent lookups without shared state, so a new erase kind or link type
 * has to be added to each switch that concerns it.
 */
#include "protocol/LinkErases.h"

#include "protocol/ProtocolGlobals.h"

QString EraseKindName(EraseKind kind)
{
    // There is no default label, so a compiler that checks enum switches can point out a kind
    // without a name. The return after the switch covers values outside the enumerators.
    switch (kind) {
    case EraseKind::Full:
        return QStringLiteral("Full chip erase");
    case EraseKind::Page:
        return QStringLiteral("Page erase");
    case EraseKind::FullRRAM:
        return QStringLiteral("Full RRAM erase");
    case EraseKind::AllFlash:
        return QStringLiteral("All flash erase");
    case EraseKind::Bank0:
        return QStringLiteral("Bank 0 erase");
    case EraseKind::Bank1:
        return QStringLiteral("Bank 1 erase");
    case EraseKind::DFlash:
        return QStringLiteral("Data flash erase");
    }
    return QStringLiteral("Erase");
}

QString LinkTypeName(int linkType)
{
    switch (linkType) {
    case LinkType::UART:
        return QStringLiteral("UART");
    case LinkType::I2C:
        return QStringLiteral("I2C");
    case LinkType::DFU:
    case LinkType::DFUIapEx:
        return QStringLiteral("DFU");
    case LinkType::HIDIap:
        return QStringLiteral("HID IAP");
    case LinkType::CAN:
        return QStringLiteral("CAN");
    case LinkType::LIN:
        return QStringLiteral("LIN");
    case LinkType::Xmodem:
        return QStringLiteral("Xmodem");
    case LinkType::OSPI:
        return QStringLiteral("OSPI");
    case LinkType::SPI:
        return QStringLiteral("SPI");
    default:
        return QStringLiteral("this link");
    }
}

// Links in the first group accept any kind, including one added later; the others list theirs, so
// a new kind is refused there until it is named. Unknown link codes are refused as well.
bool LinkCarriesErase(int linkType, EraseKind kind)
{
    switch (linkType) {
    case LinkType::UART:
    case LinkType::Xmodem:
    case LinkType::OSPI:
    case LinkType::SPI:
        return true;
    case LinkType::I2C:
        return kind == EraseKind::Full || kind == EraseKind::Page || kind == EraseKind::Bank0 ||
               kind == EraseKind::Bank1;
    case LinkType::CAN:
    case LinkType::LIN:
        return kind == EraseKind::Full || kind == EraseKind::Page;
    case LinkType::DFU:
    case LinkType::DFUIapEx:
        return kind == EraseKind::Full || kind == EraseKind::Page || kind == EraseKind::FullRRAM ||
               kind == EraseKind::AllFlash;
    default:
        // HID IAP erases address ranges only.
        return false;
    }
}
