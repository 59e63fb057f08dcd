#pragma once
// The serial boot-loader protocol with three commands that configure the
// chip's OSPI controller and its pins and erase the external flash one 4 KB
// sector at a time. Unlike the rest of the family these return 1 for success
// and 0 for failure.
#include "protocol/UART_BLProtocol.h"

class OSPI_BLProtocol : public UART_BLProtocol {
public:
    static constexpr uint MaxConfigBytes = 1023;  // the frame holds the bytes and their XOR

    explicit OSPI_BLProtocol(int interfaceKind);
    ~OSPI_BLProtocol() override;

    int ConfigOSPI(uint count, const uchar* bytes);   // 08 F7
    int ConfigPins(uint count, const uchar* bytes);   // 81 7E
    int EraseSector(uint address, uint sector);       // 84 7B

private:
    int ConfigExchange(uchar code, uint count, const uchar* bytes);
};
