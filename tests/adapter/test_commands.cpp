// Every exported adapter command: the request frame it builds and what it
// makes of the reply, as one table.
#include <cstring>
#include <functional>

#include "AdapterTestSupport.h"

namespace {

// The failure test uses a different serial for its closed case, so this one must stay distinct
// from it.
const char* const kSerial = "TBL-0001";
// Not 0, so a device command that wrongly passed on the caller's channel would show in the frame,
// and the lock test has two channels to tell apart.
constexpr unsigned char kCh = 5;

using Bytes = std::vector<uint8_t>;

// Rows fill this by position, so the order of the fields matters. The last field has a default and
// is corrected by commandTable for flag functions.
struct CommandCase {
    const char* name;
    // Runs the call; reply bytes the caller gets (buffer or out-parameter) go to out.
    std::function<int(const char* serial, int* status, uint8_t* out)> call;
    // First byte of the frame, followed by the channel.
    uint8_t module;
    uint8_t channel;
    // Sixteen bits, sent low byte first: 0x121 goes out as 0x21 0x01.
    uint16_t command;
    // The frame carries the length of this ahead of it, so a row does not list that length.
    Bytes payload;
    Bytes reply;     // data the adapter answers with
    int result;      // what the call returns
    Bytes received;  // what lands in out; nothing else may be written
    int failed = -1; // what the call returns when the adapter refuses
};

// Functions that answer a success flag rather than a length.
bool isFlagFunction(const std::string& name)
{
    // The match is on a part of the name, so InitialConfiguration covers the set-up call of every
    // bus. A new flag function whose name holds none of these parts would keep -1 as its expected
    // failure.
    for (const char* f : {"ConfigVoltage", "UpdateDeviceFirmware", "InitializeDevice", "InitialConfiguration",
                          "FilterConfiguration"})
        if (name.find(f) != std::string::npos)
            return true;
    return false;
}

// Four bytes, which is why most calls that return a length expect 4. None of them is 0xEE, the
// fill value of the output buffer.
const Bytes R{0x11, 0x22, 0x33, 0x44};
const Bytes ABC{0xA1, 0xB2, 0xC3};

template <size_t N>
Bytes seq()
{
    // Counts up from 1, the same bytes record() puts in a struct, so a set-up row can compare the
    // two.
    Bytes b(N);
    for (size_t i = 0; i < N; ++i)
        b[i] = static_cast<uint8_t>(i + 1);
    return b;
}

template <typename Rec>
Rec record()
{
    // Fills the whole bytes array, so the seq length in the row also pins the size of the struct:
    // seq<10> fails if the record sends nine bytes.
    Rec r;
    for (size_t i = 0; i < sizeof r.bytes; ++i)
        r.bytes[i] = static_cast<uint8_t>(i + 1);
    return r;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    // Joins the parts in order; an empty part adds nothing, which suits commands without a
    // payload.
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<CommandCase> commandTable()
{
    // Twelve bytes and then two of data, 14 in all; the twelfth byte matches the number of data
    // bytes.
    const Bytes frameBytes = cat({{0x23, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, {0xDE, 0xAD}});
    // The two frames hold 0 to 19 and 20 to 39, so swapped or repeated frames would show in the
    // payload.
    AdapterLinFrame lin2[2];
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 20; ++j)
            lin2[i].bytes[j] = static_cast<uint8_t>(i * 20 + j);
    // The same 40 bytes as one flat payload. The lambda runs at once, so capturing by reference is
    // fine here.
    const Bytes lin40 = [&] {
        Bytes b(40);
        std::memcpy(b.data(), lin2, 40);
        return b;
    }();
    // Twelve bytes plus three of data make the 15 that CANFD_ReceiveOneFrame is expected to
    // return.
    const Bytes canFrame = cat({{0x79, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, {7, 8, 9}});
    // Two different bytes, so the order on the wire is visible: 0xEF, then 0xBE.
    const uint16_t mdioValue = 0xBEEF;

    // After the call, a row gives module, channel, command, payload, reply, result and received
    // bytes. ConfigVoltage sends 3 as 0x03 0x00 and returns 1 although the reply holds four bytes.
    std::vector<CommandCase> table{
        // Module 0, device: channel 0 whatever the caller's channel.
        {"ConfigVoltage", [](const char* s, int* st, uint8_t*) { return VEXAUSBADAPTER_ConfigVoltage(s, 3, st); },
         0, 0, 0x01, {0x03, 0x00}, R, 1, {}},
        {"GetDeviceInfo", [](const char* s, int* st, uint8_t* o) { return VEXAUSBADAPTER_GetDeviceInfo(s, o, st); },
         0, 0, 0xFF, {}, R, 4, R},
        {"UpdateDeviceFirmware",
         [](const char* s, int* st, uint8_t*) { return VEXAUSBADAPTER_UpdateDeviceFirmware(s, st); }, 0, 0, 0xBB, {},
         R, 1, {}},
        {"InitializeDevice",
         [](const char* s, int* st, uint8_t*) { return VEXAUSBADAPTER_InitializeDevice(s, st); }, 0, 0, 0xAA, {}, {},
         1, {}},

        // Module 1, I2C.
        {"IIC_InitialConfiguration",
         [](const char* s, int* st, uint8_t*) {
             // The ten bytes go out unchanged, and the result is the flag 1, not the reply length.
             return VEXAUSBADAPTER_IIC_InitialConfiguration(s, kCh, record<AdapterIicConfig>(), st);
         },
         1, kCh, 0x01, seq<10>(), R, 1, {}},
        {"IIC_ReadHost",
         [](const char* s, int* st, uint8_t* o) {
             // The payload order differs from the argument order: 0x01020304 comes first in four
             // bytes, low byte first, then 0x38 in two, then the read length 4 in two.
             return VEXAUSBADAPTER_IIC_ReadHost(s, kCh, 4, o, 0x01020304, 0x38, st);
         },
         1, kCh, 0x02, {0x04, 0x03, 0x02, 0x01, 0x38, 0x00, 0x04, 0x00}, R, 4, R},
        {"IIC_WriteHost",
         [](const char* s, int* st, uint8_t*) {
             // 1000 is 0x3E8 and goes out as E8 03 00 00. The write length is not a field of its
             // own; it shows only in the payload size. The result is the reply length, though no
             // reply byte is handed over.
             return VEXAUSBADAPTER_IIC_WriteHost(s, kCh, 3, ABC.data(), 1000, 0x38, st);
         },
         1, kCh, 0x03, cat({{0xE8, 0x03, 0, 0, 0x38, 0}, ABC}), R, 4, {}},
        {"IIC_WriteReadHost",
         [](const char* s, int* st, uint8_t* o) {
             // Only the read length 4 is sent as a field; the write length 2 decides how many
             // bytes of ABC follow.
             return VEXAUSBADAPTER_IIC_WriteReadHost(s, kCh, 2, ABC.data(), 4, o, 1000, 0x38, st);
         },
         1, kCh, 0x04, {0xE8, 0x03, 0, 0, 0x38, 0, 0x04, 0x00, 0xA1, 0xB2}, R, 4, R},
        {"IIC_ReadSlave",
         [](const char* s, int* st, uint8_t* o) { return VEXAUSBADAPTER_IIC_ReadSlave(s, kCh, 99, o, 1000, st); }, 1,
         kCh, 0x05, {0xE8, 0x03, 0, 0}, R, 4, R},
        {"IIC_WriteSlave",
         [](const char* s, int* st, uint8_t*) {
             // No 0x38 field here, unlike the host calls: the four bytes of 1000 are followed
             // directly by the data.
             return VEXAUSBADAPTER_IIC_WriteSlave(s, kCh, 2, ABC.data(), 1000, st);
         },
         1, kCh, 0x06, {0xE8, 0x03, 0, 0, 0xA1, 0xB2}, R, 4, {}},
        {"IIC_ScanSlave",
         [](const char* s, int* st, uint8_t*) { return VEXAUSBADAPTER_IIC_ScanSlave(s, kCh, 0x1234, st); }, 1, kCh,
         0x07, {0x34, 0x12}, R, 4, {}},
        {"IIC_WriteRemainSlave",
         [](const char* s, int* st, uint8_t* o) {
             // Preset so that a call that leaves it alone is noticed. Of the four reply bytes only
             // two go into the variable, yet the result is still 4.
             uint16_t remaining = 0xEEEE;
             const int r = VEXAUSBADAPTER_IIC_WriteRemainSlave(s, kCh, &remaining, st);
             std::memcpy(o, &remaining, 2);
             return r;
         },
         1, kCh, 0x08, {}, {0x34, 0x12, 0x99, 0x99}, 4, {0x34, 0x12}},

        // Module 2, SPI: the mode picks the command code.
        {"SPI_InitialConfiguration",
         [](const char* s, int* st, uint8_t*) {
             // Seven settings of one byte each, then 0x100 as four bytes, low byte first.
             return VEXAUSBADAPTER_SPI_InitialConfiguration(s, kCh, 1, 2, 3, 4, 5, 6, 7, 0x100, st);
         },
         2, kCh, 0x01, {1, 2, 3, 4, 5, 6, 7, 0x00, 0x01, 0x00, 0x00}, R, 1, {}},
        {"SPI_WriteHost mode 0",
         [](const char* s, int* st, uint8_t*) { return VEXAUSBADAPTER_SPI_WriteHost(s, kCh, 0, 3, ABC.data(), st); },
         2, kCh, 0x03, cat({{0x03, 0x00}, ABC}), R, 4, {}},
        {"SPI_WriteHost mode 1",
         [](const char* s, int* st, uint8_t*) { return VEXAUSBADAPTER_SPI_WriteHost(s, kCh, 1, 3, ABC.data(), st); },
         2, kCh, 0x21, ABC, R, 4, {}},
        {"SPI_WriteHost mode 2",
         [](const char* s, int* st, uint8_t*) { return VEXAUSBADAPTER_SPI_WriteHost(s, kCh, 2, 3, ABC.data(), st); },
         2, kCh, 0x31, ABC, R, 4, {}},
        {"SPI_ReadHost mode 0",
         [](const char* s, int* st, uint8_t* o) { return VEXAUSBADAPTER_SPI_ReadHost(s, kCh, 0, 4, o, st); }, 2, kCh,
         0x02, {0x04, 0x00}, R, 4, R},
        {"SPI_ReadHost mode 2",
         [](const char* s, int* st, uint8_t* o) { return VEXAUSBADAPTER_SPI_ReadHost(s, kCh, 2, 4, o, st); }, 2, kCh,
         0x32, {0x04, 0x00}, R, 4, R},
        {"SPI_ReadHost mode 3 has no code",
         [](const char* s, int* st, uint8_t* o) { return VEXAUSBADAPTER_SPI_ReadHost(s, kCh, 3, 4, o, st); }, 2, kCh,
         0x00, {0x04, 0x00}, R, 4, R},
        {"SPI_WriteReadHost mode 0",
         [](const char* s, int* st, uint8_t* o) {
             // Mode 0 shares code 0x03 with SPI_WriteHost; here the reply byte is also copied to
             // the caller and counted in the result.
             return VEXAUSBADAPTER_SPI_WriteReadHost(s, kCh, 0, 1, ABC.data(), 1, o, st);
         },
         2, kCh, 0x03, {0x01, 0x00, 0xA1}, {0x5A}, 1, {0x5A}},
        {"SPI_WriteReadHost mode 1",
         [](const char* s, int* st, uint8_t* o) {
             // From mode 1 on there is a code of its own, and the read length 4 goes ahead of the
             // three data bytes.
             return VEXAUSBADAPTER_SPI_WriteReadHost(s, kCh, 1, 3, ABC.data(), 4, o, st);
         },
         2, kCh, 0x23, cat({{0x04, 0x00}, ABC}), R, 4, R},
        {"SPI_WriteSlave mode 1",
         [](const char* s, int* st, uint8_t*) {
             // 0x0102 is sent as 02 01 before the data, while the write length 2 is not sent as a
             // field.
             return VEXAUSBADAPTER_SPI_WriteSlave(s, kCh, 1, 2, ABC.data(), 0x0102, st);
         },
         2, kCh, 0x24, {0x02, 0x01, 0xA1, 0xB2}, R, 4, {}},
        {"SPI_ReadSlave mode 0",
         [](const char* s, int* st, uint8_t* o) {
             // The last argument, 0x20, is sent ahead of the length 0x10. The result is 4, what
             // the adapter answered, and not the 16 bytes asked for.
             return VEXAUSBADAPTER_SPI_ReadSlave(s, kCh, 0, 0x0010, o, 0x0020, st);
         },
         2, kCh, 0x05, {0x20, 0x00, 0x10, 0x00}, R, 4, R},
        {"SPI_WriteReadSlave mode 1",
         [](const char* s, int* st, uint8_t* o) {
             // 0x0A and 0x0B take two bytes each and come before the data.
             return VEXAUSBADAPTER_SPI_WriteReadSlave(s, kCh, 1, 2, ABC.data(), 0x0A, 0x0B, o, st);
         },
         2, kCh, 0x26, {0x0A, 0x00, 0x0B, 0x00, 0xA1, 0xB2}, R, 4, R},
        {"SPI_WriteReadSlave mode 2 has no code",
         [](const char* s, int* st, uint8_t* o) {
             // A mode without a code is not refused: the call sends command 0 with the usual
             // payload and reads the reply as normal.
             return VEXAUSBADAPTER_SPI_WriteReadSlave(s, kCh, 2, 2, ABC.data(), 0x0A, 0x0B, o, st);
         },
         2, kCh, 0x00, {0x0A, 0x00, 0x0B, 0x00, 0xA1, 0xB2}, R, 4, R},
        {"SPI_BlockWriteHost mode 1",
         [](const char* s, int* st, uint8_t*) {
             // The three numbers take two bytes each; the second 3 is the data length and appears
             // only as the size of ABC.
             return VEXAUSBADAPTER_SPI_BlockWriteHost(s, kCh, 1, 1, 2, 3, 3, ABC.data(), st);
         },
         2, kCh, 0x27, cat({{1, 0, 2, 0, 3, 0}, ABC}), R, 4, {}},
        {"SPI_BlockWriteHost mode 0 has no code",
         [](const char* s, int* st, uint8_t*) {
             // Block writes start at mode 1, so mode 0 sends command 0 with an unchanged payload.
             return VEXAUSBADAPTER_SPI_BlockWriteHost(s, kCh, 0, 1, 2, 3, 3, ABC.data(), st);
         },
         2, kCh, 0x00, cat({{1, 0, 2, 0, 3, 0}, ABC}), R, 4, {}},
        {"SPI_BlockReadHost mode 2",
         [](const char* s, int* st, uint8_t* o) {
             // The same three numbers as in the block write, with no data after them.
             return VEXAUSBADAPTER_SPI_BlockReadHost(s, kCh, 2, 1, 2, 3, o, st);
         },
         2, kCh, 0x38, {1, 0, 2, 0, 3, 0}, R, 4, R},
        {"SPI_BlockReadHost mode 0 has no code",
         [](const char* s, int* st, uint8_t* o) {
             // Differs from the mode 2 row in the command alone.
             return VEXAUSBADAPTER_SPI_BlockReadHost(s, kCh, 0, 1, 2, 3, o, st);
         },
         2, kCh, 0x00, {1, 0, 2, 0, 3, 0}, R, 4, R},
        {"SPI_BlockWriteReadHost mode 0",
         [](const char* s, int* st, uint8_t* o) {
             // Four numbers of two bytes and three data bytes, 11 in all. Unlike the other two
             // block calls, this one has a code for mode 0.
             return VEXAUSBADAPTER_SPI_BlockWriteReadHost(s, kCh, 0, 1, 2, 3, 4, 3, ABC.data(), o, st);
         },
         2, kCh, 0x07, cat({{1, 0, 2, 0, 3, 0, 4, 0}, ABC}), R, 4, R},
        {"SPI_BlockWriteReadHost mode 2",
         [](const char* s, int* st, uint8_t* o) {
             // The payload equals that of mode 0; just the code moves from 0x07 to 0x39.
             return VEXAUSBADAPTER_SPI_BlockWriteReadHost(s, kCh, 2, 1, 2, 3, 4, 3, ABC.data(), o, st);
         },
         2, kCh, 0x39, cat({{1, 0, 2, 0, 3, 0, 4, 0}, ABC}), R, 4, R},
        {"SPI_StartReceiveSlave",
         [](const char* s, int* st, uint8_t* o) { return VEXAUSBADAPTER_SPI_StartReceiveSlave(s, kCh, 7, o, st); },
         2, kCh, 0x40, {}, R, 4, R},
        {"SPI_StopReceiveSlave",
         [](const char* s, int* st, uint8_t*) { return VEXAUSBADAPTER_SPI_StopReceiveSlave(s, kCh, 7, st); }, 2, kCh,
         0x41, {}, R, 4, {}},
        {"QSPI_WriteHost mode 0",
         [](const char* s, int* st, uint8_t*) { return VEXAUSBADAPTER_QSPI_WriteHost(s, kCh, 0, 3, ABC.data(), st); },
         2, kCh, 0x121, ABC, R, 4, {}},
        {"QSPI_ReadHost mode 0",
         [](const char* s, int* st, uint8_t* o) { return VEXAUSBADAPTER_QSPI_ReadHost(s, kCh, 0, 4, o, st); }, 2, kCh,
         0x122, {0x04, 0x00}, R, 4, R},
        {"QSPI_ReadHost mode 1 has no code",
         [](const char* s, int* st, uint8_t* o) { return VEXAUSBADAPTER_QSPI_ReadHost(s, kCh, 1, 4, o, st); }, 2, kCh,
         0x000, {0x04, 0x00}, R, 4, R},
        {"QSPI_BlockWriteHost mode 0",
         [](const char* s, int* st, uint8_t*) {
             // The code is above 0xFF, so this row also checks the high command byte: 0x127 is
             // sent as 27 01.
             return VEXAUSBADAPTER_QSPI_BlockWriteHost(s, kCh, 0, 1, 2, 3, 3, ABC.data(), st);
         },
         2, kCh, 0x127, cat({{1, 0, 2, 0, 3, 0}, ABC}), R, 4, {}},
        {"QSPI_BlockReadHost mode 0",
         [](const char* s, int* st, uint8_t* o) {
             // Same payload layout as SPI_BlockReadHost, told apart by the high command byte.
             return VEXAUSBADAPTER_QSPI_BlockReadHost(s, kCh, 0, 1, 2, 3, o, st);
         },
         2, kCh, 0x128, {1, 0, 2, 0, 3, 0}, R, 4, R},

        // Module 3, UART.
        {"UART_InitialConfiguration",
         [](const char* s, int* st, uint8_t*) {
             // The four format bytes come first, then 115200, which is 0x1C200, as 00 C2 01 00.
             return VEXAUSBADAPTER_UART_InitialConfiguration(s, kCh, AdapterUartFormat{9, 0, 2, 0}, 115200, st);
         },
         3, kCh, 0x01, {0x09, 0x00, 0x02, 0x00, 0x00, 0xC2, 0x01, 0x00}, R, 1, {}},
        {"UART_Read",
         [](const char* s, int* st, uint8_t* o) { return VEXAUSBADAPTER_UART_Read(s, kCh, 4, o, 5000, st); }, 3, kCh,
         0x02, {0x88, 0x13, 0x00, 0x00, 0x04, 0x00}, R, 4, R},
        {"UART_Extend_Read",
         [](const char* s, int* st, uint8_t* o) { return VEXAUSBADAPTER_UART_Extend_Read(s, kCh, o, st); }, 3, kCh,
         0x03, {}, R, 4, R},
        {"UART_Write",
         [](const char* s, int* st, uint8_t*) { return VEXAUSBADAPTER_UART_Write(s, kCh, 3, ABC.data(), st); }, 3,
         kCh, 0x04, ABC, R, 4, {}},
        {"UART_Clear", [](const char* s, int* st, uint8_t*) { return VEXAUSBADAPTER_UART_Clear(s, kCh, st); }, 3, kCh,
         0x05, {}, R, 4, {}},

        // Module 4, CAN.
        {"CAN_InitialConfiguration",
         [](const char* s, int* st, uint8_t*) {
             // Eight record bytes, sent as they stand.
             return VEXAUSBADAPTER_CAN_InitialConfiguration(s, kCh, record<AdapterCanConfig>(), st);
         },
         4, kCh, 0x01, seq<8>(), R, 1, {}},
        {"CAN_FilterConfiguration",
         [](const char* s, int* st, uint8_t*) {
             // The filter record is eleven bytes long; the CAN FD row further down sends the same
             // type under module 7.
             return VEXAUSBADAPTER_CAN_FilterConfiguration(s, kCh, record<AdapterCanFilter>(), st);
         },
         4, kCh, 0x02, seq<11>(), R, 1, {}},
        {"CAN_ReceiveCycle",
         [](const char* s, int* st, uint8_t* o) { return VEXAUSBADAPTER_CAN_ReceiveCycle(s, kCh, o, st); }, 4, kCh,
         0x03, {}, R, 4, R},
        {"CAN_Write",
         [frameBytes](const char* s, int* st, uint8_t*) {
             // frameBytes is captured by value because the lambda outlives commandTable, whose
             // locals are gone when the tests run it.
             return VEXAUSBADAPTER_CAN_Write(s, kCh, static_cast<uint16_t>(frameBytes.size()), frameBytes.data(), st);
         },
         4, kCh, 0x04, frameBytes, R, 4, {}},
        {"CAN_GetNodeStatus",
         [](const char* s, int* st, uint8_t* o) {
             // The reply has five bytes but the variable takes four. The result still counts all
             // five, and the fifth must not reach the caller.
             uint32_t node = 0xEEEEEEEE;
             const int r = VEXAUSBADAPTER_CAN_GetNodeStatus(s, kCh, &node, st);
             std::memcpy(o, &node, 4);
             return r;
         },
         4, kCh, 0x05, {}, {0x01, 0x02, 0x03, 0x04, 0x55}, 5, {0x01, 0x02, 0x03, 0x04}},

        // Module 7, CAN FD.
        {"CANFD_InitialConfiguration",
         [](const char* s, int* st, uint8_t*) {
             // Fifteen bytes, against eight for the plain CAN set-up.
             return VEXAUSBADAPTER_CANFD_InitialConfiguration(s, kCh, record<AdapterCanFdConfig>(), st);
         },
         7, kCh, 0x01, seq<15>(), R, 1, {}},
        {"CANFD_FilterConfiguration",
         [](const char* s, int* st, uint8_t*) {
             return VEXAUSBADAPTER_CANFD_FilterConfiguration(s, kCh, record<AdapterCanFilter>(), st);
         },
         7, kCh, 0x02, seq<11>(), R, 1, {}},
        {"CANFD_ReceiveCycle",
         [](const char* s, int* st, uint8_t* o) { return VEXAUSBADAPTER_CANFD_ReceiveCycle(s, kCh, o, st); }, 7, kCh,
         0x03, {}, R, 4, R},
        {"CANFD_Write",
         [frameBytes](const char* s, int* st, uint8_t*) {
             // Same bytes and same command as CAN_Write, so only the module number separates the
             // two.
             return VEXAUSBADAPTER_CANFD_Write(s, kCh, static_cast<uint16_t>(frameBytes.size()), frameBytes.data(),
                                               st);
         },
         7, kCh, 0x04, frameBytes, R, 4, {}},
        {"CANFD_GetNodeStatus",
         [](const char* s, int* st, uint8_t* o) {
             // Here the reply is exactly as long as the variable, so the result is 4.
             uint32_t node = 0xEEEEEEEE;
             const int r = VEXAUSBADAPTER_CANFD_GetNodeStatus(s, kCh, &node, st);
             std::memcpy(o, &node, 4);
             return r;
         },
         7, kCh, 0x05, {}, {0x0A, 0x0B, 0x0C, 0x0D}, 4, {0x0A, 0x0B, 0x0C, 0x0D}},
        {"CANFD_ReceiveOneFrame",
         [](const char* s, int* st, uint8_t* o) {
             // The output buffer stands in for the frame struct, so the reply has to arrive byte
             // for byte, and the byte after the fifteenth must stay untouched.
             return VEXAUSBADAPTER_CANFD_ReceiveOneFrame(s, kCh, reinterpret_cast<AdapterCanFrame*>(o), st);
         },
         7, kCh, 0x0D, {}, canFrame, 15, canFrame},

        // Module 5, MDIO.
        {"MDIO_InitialConfiguration",
         [](const char* s, int* st, uint8_t*) { return VEXAUSBADAPTER_MDIO_InitialConfiguration(s, kCh, 1, 2, st); },
         5, kCh, 0x01, {0x01, 0x02}, R, 1, {}},
        {"MDIO_Write",
         [mdioValue](const char* s, int* st, uint8_t*) {
             // The value is passed by address, hence the capture by value: the closure owns the
             // variable it points to. 0x0102 goes out first as 02 01.
             return VEXAUSBADAPTER_MDIO_Write(s, kCh, 0x0102, &mdioValue, st);
         },
         5, kCh, 0x02, {0x02, 0x01, 0xEF, 0xBE}, R, 4, {}},
        {"MDIO_Read",
         [](const char* s, int* st, uint8_t* o) { return VEXAUSBADAPTER_MDIO_Read(s, kCh, 3, o, st); }, 5, kCh, 0x03,
         {0x03, 0x00}, R, 4, R},
        {"MDIO_Read_BATCH",
         [](const char* s, int* st, uint8_t* o) { return VEXAUSBADAPTER_MDIO_Read_BATCH(s, kCh, 3, 2, o, st); }, 5,
         kCh, 0x04, {0x03, 0x00, 0x02, 0x00}, R, 4, R},

        // Module 6, LIN.
        {"LIN_InitialConfiguration",
         [](const char* s, int* st, uint8_t*) {
             // Six record bytes; the result is the flag 1.
             return VEXAUSBADAPTER_LIN_InitialConfiguration(s, kCh, record<AdapterLinConfig>(), st);
         },
         6, kCh, 0x01, seq<6>(), R, 1, {}},
        {"LIN_ControlOutputHost",
         [](const char* s, int* st, uint8_t*) {
             // The reply is empty, so the result is 0. For this function that is a length, and a
             // refusal returns -1 instead.
             return VEXAUSBADAPTER_LIN_ControlOutputHost(s, kCh, record<AdapterLinFrame>(), st);
         },
         6, kCh, 0x02, seq<20>(), {}, 0, {}},
        {"LIN_SetSlaveListIDMode count 2",
         [lin2](const char* s, int* st, uint8_t*) {
             // The count is in frames: 2 times 20 bytes give the 40 of the payload, with no count
             // field in front.
             return VEXAUSBADAPTER_LIN_SetSlaveListIDMode(s, kCh, lin2, 2, st);
         },
         6, kCh, 0x03, lin40, R, 4, {}},
        {"LIN_SetSlaveListIDMode count 0",
         [lin2](const char* s, int* st, uint8_t*) {
             // A count of 0 still sends the command, with an empty payload, even though the
             // pointer is valid.
             return VEXAUSBADAPTER_LIN_SetSlaveListIDMode(s, kCh, lin2, 0, st);
         },
         6, kCh, 0x03, {}, R, 4, {}},
        {"LIN_GetSlaveListIDMode",
         [](const char* s, int* st, uint8_t* o) { return VEXAUSBADAPTER_LIN_GetSlaveListIDMode(s, kCh, o, st); }, 6,
         kCh, 0x04, {}, R, 4, R},
        {"LIN_GetDeviceReceiveData",
         [](const char* s, int* st, uint8_t* o) { return VEXAUSBADAPTER_LIN_GetDeviceReceiveData(s, kCh, o, st); },
         6, kCh, 0x05, {}, R, 4, R},
    };
    // Done here by name so that the rows need not repeat it; every other row keeps -1.
    for (auto& c : table)
        if (isFlagFunction(c.name))
            c.failed = 0;
    return table;
}

// Adds no state; it gives these tests a suite name of their own.
class AdapterCommands : public AdapterFixture {};

TEST_F(AdapterCommands, EveryCommandBuildsItsFrameAndReadsItsReply)
{
    // One adapter serves the whole table, so each pass has to start from a clean log and its own
    // reply.
    auto dev = openAdapter(kSerial);
    const auto table = commandTable();
    for (const auto& c : table) {
        // Puts the row's name into each failure message, as all rows share the same checks.
        SCOPED_TRACE(c.name);
        // Without this, frames of earlier rows would break the check for exactly one frame.
        dev->clearLog();
        // The reply has to be waiting before the call, which returns only after reading it.
        dev->queueReply(SimAdapterReply::ok(c.reply));
        // The 16 extra bytes keep the check just past the received data in bounds even for a reply
        // of full size.
        Bytes out(VEXAUSBADAPTER_MAX_REPLY_DATA + 16, 0xEE);
        // A value that is not a success, so the 0 checked below must have been written by the
        // call.
        int status = -5;

        EXPECT_EQ(c.call(kSerial, &status, out.data()), c.result);
        EXPECT_EQ(status, 0);

        const auto frames = dev->outFrames();
        // ASSERT, because frames[0] is read next and would not exist in an empty log.
        ASSERT_EQ(frames.size(), 1u);
        // Six bytes go before the payload: module, channel, command low and high, length low and
        // high. ConfigVoltage gives 00 00 01 00 02 00 03 00. The casts are needed because a braced
        // list of bytes accepts no narrowing.
        const Bytes expected = cat({{c.module, c.channel, static_cast<uint8_t>(c.command & 0xFF),
                                     static_cast<uint8_t>(c.command >> 8), static_cast<uint8_t>(c.payload.size()),
                                     static_cast<uint8_t>(c.payload.size() >> 8)},
                                    c.payload});
        EXPECT_EQ(frames[0], expected);

        // The reply lands where the caller wants it and nowhere else.
        EXPECT_TRUE(std::equal(c.received.begin(), c.received.end(), out.begin()));
        // For a row that receives nothing this is the first byte, so the buffer must be untouched.
        EXPECT_EQ(out[c.received.size()], 0xEE);
        EXPECT_EQ(dev->protocolErrors(), 0);
    }
}

TEST_F(AdapterCommands, EveryCommandFailsOnANonZeroStatusAndOnAClosedSerial)
{
    // The table is run through twice per row: first the adapter refuses, then the serial is one
    // that was never opened.
    auto dev = openAdapter(kSerial);
    for (const auto& c : commandTable()) {
        SCOPED_TRACE(c.name);
        // An arbitrary non-zero status, which must reach the caller unchanged.
        dev->queueReply(SimAdapterReply::error(0x31));
        Bytes out(VEXAUSBADAPTER_MAX_REPLY_DATA + 16, 0xEE);
        int status = -5;
        // -1 from functions that return a length, where 0 could be a valid result, and 0 from flag
        // functions.
        EXPECT_EQ(c.call(kSerial, &status, out.data()), c.failed);
        EXPECT_EQ(status, 0x31);
        // A refused command must not write to the caller's buffer.
        EXPECT_EQ(out[0], 0xEE);

        // Set again, since the refusal left 0x31 here.
        status = -5;
        EXPECT_EQ(c.call("NOT-OPEN", &status, out.data()), c.failed);
        // With no open device the status is not written, so a caller has to judge by the result
        // and not by the status.
        EXPECT_EQ(status, -5);
        EXPECT_EQ(out[0], 0xEE);
    }
}

// Each function holds the lock of its own serial and channel (device
// functions: channel 0) while the adapter works, and no other.
TEST_F(AdapterCommands, EveryCommandHoldsTheLockOfItsChannel)
{
    auto dev = openAdapter(kSerial);
    // The library and both channel locks are set up once, ahead of the loop, since every row uses
    // channel 0 or kCh.
    ASSERT_EQ(VEXAUSBADAPTER_Init(), 1);
    channelLock(kSerial, 0);
    channelLock(kSerial, kCh);
    for (const auto& c : commandTable()) {
        SCOPED_TRACE(c.name);
        // The one of the two locks that this row must leave alone.
        const unsigned char other = c.channel == 0 ? kCh : 0;
        // All start as false, so if the handler never ran, the checks after the call would fail.
        bool ownHeld = false, otherFree = false, globalFree = false;
        const Bytes reply = c.reply;
        // The handler runs while the call is waiting for its reply, the one moment at which the
        // lock can be seen held. It captures locals by reference, so it must be detached before
        // this pass ends.
        dev->attach(c.module, c.channel, [&](const SimAdapterRequest&) {
            ownHeld = !vexa_adapter::isLockFree(kSerial, c.channel);
            otherFree = vexa_adapter::isLockFree(kSerial, other);
            // No row uses channel 9, so it must be free whatever the command.
            globalFree = vexa_adapter::isLockFree(kSerial, 9);
            return SimAdapterReply::ok(reply);
        });
        Bytes out(VEXAUSBADAPTER_MAX_REPLY_DATA + 16, 0xEE);
        int status = -5;
        EXPECT_EQ(c.call(kSerial, &status, out.data()), c.result);
        // The next row attaches a handler of its own, often to the same module and channel.
        dev->detach(c.module, c.channel);
        EXPECT_TRUE(ownHeld);
        EXPECT_TRUE(otherFree);
        EXPECT_TRUE(globalFree);
        // Checked after the return: the lock must not outlast the call.
        EXPECT_TRUE(vexa_adapter::isLockFree(kSerial, c.channel));
    }
}

// The SPI and QSPI command codes for every mode, as the adapter defines them.
TEST_F(AdapterCommands, SpiAndQspiModesPickTheCommandCode)
{
    auto dev = openAdapter(kSerial);
    using Call = std::function<void(uint8_t mode, uint8_t* buf, int* st)>;
    // The lambdas below take its address as one byte of data to write, so it must live as long as
    // the rows.
    const uint8_t one = 0x5A;
    struct Row {
        const char* name;
        Call call;
        // Indexed by mode; 0 means that the mode has no code. Mode 3 has none in any row.
        uint16_t codes[4];  // modes 0, 1, 2, 3
    };
    const Row rows[] = {
        {"SPI_WriteHost", [&](uint8_t m, uint8_t*, int* st) { VEXAUSBADAPTER_SPI_WriteHost(kSerial, kCh, m, 1, &one, st); },
         {0x03, 0x21, 0x31, 0}},
        {"SPI_ReadHost", [&](uint8_t m, uint8_t* b, int* st) { VEXAUSBADAPTER_SPI_ReadHost(kSerial, kCh, m, 1, b, st); },
         {0x02, 0x22, 0x32, 0}},
        {"SPI_WriteReadHost",
         [&](uint8_t m, uint8_t* b, int* st) { VEXAUSBADAPTER_SPI_WriteReadHost(kSerial, kCh, m, 1, &one, 1, b, st); },
         {0x03, 0x23, 0x33, 0}},
        {"SPI_WriteSlave",
         [&](uint8_t m, uint8_t*, int* st) { VEXAUSBADAPTER_SPI_WriteSlave(kSerial, kCh, m, 1, &one, 0, st); },
         {0x04, 0x24, 0x34, 0}},
        {"SPI_ReadSlave", [&](uint8_t m, uint8_t* b, int* st) { VEXAUSBADAPTER_SPI_ReadSlave(kSerial, kCh, m, 1, b, 2, st); },
         {0x05, 0x25, 0x35, 0}},
        {"SPI_WriteReadSlave",
         [&](uint8_t m, uint8_t* b, int* st) { VEXAUSBADAPTER_SPI_WriteReadSlave(kSerial, kCh, m, 1, &one, 1, 2, b, st); },
         {0x06, 0x26, 0, 0}},
        {"SPI_BlockWriteHost",
         [&](uint8_t m, uint8_t*, int* st) { VEXAUSBADAPTER_SPI_BlockWriteHost(kSerial, kCh, m, 1, 2, 3, 1, &one, st); },
         {0, 0x27, 0x37, 0}},
        {"SPI_BlockReadHost",
         [&](uint8_t m, uint8_t* b, int* st) { VEXAUSBADAPTER_SPI_BlockReadHost(kSerial, kCh, m, 1, 2, 3, b, st); },
         {0, 0x28, 0x38, 0}},
        {"SPI_BlockWriteReadHost",
         [&](uint8_t m, uint8_t* b, int* st) {
             // The only block call here with a code in mode 0; its numbers differ from each other,
             // but this test looks at the code alone.
             VEXAUSBADAPTER_SPI_BlockWriteReadHost(kSerial, kCh, m, 1, 2, 3, 4, 1, &one, b, st);
         },
         {0x07, 0x29, 0x39, 0}},
        {"QSPI_WriteHost", [&](uint8_t m, uint8_t*, int* st) { VEXAUSBADAPTER_QSPI_WriteHost(kSerial, kCh, m, 1, &one, st); },
         {0x121, 0, 0, 0}},
        {"QSPI_ReadHost", [&](uint8_t m, uint8_t* b, int* st) { VEXAUSBADAPTER_QSPI_ReadHost(kSerial, kCh, m, 1, b, st); },
         {0x122, 0, 0, 0}},
        {"QSPI_BlockWriteHost",
         [&](uint8_t m, uint8_t*, int* st) { VEXAUSBADAPTER_QSPI_BlockWriteHost(kSerial, kCh, m, 1, 2, 3, 1, &one, st); },
         {0x127, 0, 0, 0}},
        {"QSPI_BlockReadHost",
         [&](uint8_t m, uint8_t* b, int* st) { VEXAUSBADAPTER_QSPI_BlockReadHost(kSerial, kCh, m, 1, 2, 3, b, st); },
         {0x128, 0, 0, 0}},
    };
    for (const auto& row : rows) {
        // Runs one mode past the last with a code, so the fallback to command 0 is covered for
        // each function.
        for (uint8_t mode = 0; mode < 4; ++mode) {
            // Function and mode together name the failing case.
            SCOPED_TRACE(std::string(row.name) + " mode " + std::to_string(mode));
            dev->clearLog();
            // An empty success reply is enough, as just the request is examined.
            dev->queueReply(SimAdapterReply::ok());
            Bytes out(VEXAUSBADAPTER_MAX_REPLY_DATA, 0);
            int status = -5;
            // The result is dropped on purpose: the table test above checks results.
            row.call(mode, out.data(), &status);
            const auto requests = dev->requests();
            // One request is expected even for a mode without a code, and requests[0] needs it to
            // exist.
            ASSERT_EQ(requests.size(), 1u);
            // The QSPI calls use the SPI module as well, so only their codes set them apart.
            EXPECT_EQ(requests[0].module, VEXAUSBADAPTER_MODULE_SPI);
            EXPECT_EQ(requests[0].channel, kCh);
            // Compared as a whole 16-bit number, so 0x121 and 0x21 do not pass for each other.
            EXPECT_EQ(requests[0].command, row.codes[mode]);
        }
    }
}

}  // namespace
