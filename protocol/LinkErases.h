#pragma once
// Which erases each link's boot-loader protocol carries, and their names as
// the user reads them. The protocols refuse the others (their base bodies),
// and the single-device page does not offer them for that link.
#include <QString>

enum class EraseKind {
    Full,      // mass erase
    Page,      // one page
    FullRRAM,  // extended-erase code 0xFFFC
    AllFlash,  // 0xFFFB
    Bank0,     // 0xFFFE
    Bank1,     // 0xFFFD
    DFlash,    // 0xFFFA
};

// "Bank 1 erase", "Full RRAM erase", ...
QString EraseKindName(EraseKind kind);
// The link of a LinkType code as the user knows it: "UART", "CAN", "HID IAP", ...
QString LinkTypeName(int linkType);
// True when the protocol of linkType sends the erase to the chip.
bool LinkCarriesErase(int linkType, EraseKind kind);
