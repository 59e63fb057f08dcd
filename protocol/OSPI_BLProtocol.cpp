/*
 * Adds OSPI configuration and external sector erase to the serial boot-loader protocol. Both
 * configuration commands share ConfigExchange, and all three send a code with its complement, wait
 * for ACK, then send XOR-closed data and wait again.
 */
#include "protocol/OSPI_BLProtocol.h"

#include "protocol/BootFrames.h"
#include "platform/Log.h"


#include <vector>


OSPI_BLProtocol::OSPI_BLProtocol(int interfaceKind) : UART_BLProtocol(interfaceKind)
{
    downloadSize = 256;
    uploadSize = 256;
}

OSPI_BLProtocol::~OSPI_BLProtocol() = default;

int OSPI_BLProtocol::ConfigOSPI(uint count, const uchar* bytes) { return ConfigExchange(0x08, count, bytes); }

int OSPI_BLProtocol::ConfigPins(uint count, const uchar* bytes) { return ConfigExchange(0x81, count, bytes); }

// The complement is computed from the code, so 0x08 is followed by 0xF7. The data frame carries no
// length of its own, only the bytes and their XOR.
int OSPI_BLProtocol::ConfigExchange(uchar code, uint count, const uchar* bytes)
{
    if (!transport)
        return 0;
    ClearLink();
    if (count == 0 || count > MaxConfigBytes || !bytes)
        return 0;
    const uchar cmd[2] = {code, static_cast<uchar>(code ^ 0xFF)};
    if (!SendFrame(cmd, 2))
        return 0;
    uchar b = 0;
    if (!ReadOne(&b) || b != ACK)
        return 0;
    std::vector<uchar> frame(bytes, bytes + count);
    uchar x = 0;
    for (uchar c : frame)
        x ^= c;
    frame.push_back(x);
    if (!SendFrame(frame.data(), static_cast<int>(frame.size())))
        return 0;
    return ReadOne(&b) && b == ACK ? 1 : 0;
}

int OSPI_BLProtocol::EraseSector(uint address, uint sector)
{
    if (!transport)
        return 0;
    const uchar cmd[2] = {0x84, 0x7B};
    if (!SendFrame(cmd, 2)) {
        Log::error(QStringLiteral("Fail to send data in the reading process."));
        return 0;
    }
    uchar b = 0;
    if (!ReadOne(&b)) {
        Log::error(QStringLiteral("Fail to read data in the reading process."));
        return 0;
    }
    if (b != ACK)
        return 0;
    std::vector<uchar> frame;
    AppendAddressWithXor(frame, address);
    if (!SendFrame(frame.data(), 5))
        return 0;
    // The answer is kept before ClearLink drops whatever else arrived, so the link is also cleared
    // when the address was refused.
    const bool got = ReadOne(&b);
    ClearLink();
    if (!got || b != ACK)
        return 0;
    // The helper appends, so without this the first five bytes would still be the address.
    frame.clear();
    AppendAddressWithXor(frame, sector);
    if (!SendFrame(frame.data(), 5))
        return 0;
    return ReadOne(&b) && b == ACK ? 1 : 0;
}
