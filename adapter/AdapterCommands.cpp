// One exported function per adapter command: lock, lay out the payload, one
// exchange, hand the reply where the caller wants it.
#include <cstring>
#include <vector>

#include "adapter/AdapterCore.h"
#include "adapter/VexaUSBAdapter.h"

using namespace vexa_adapter;

namespace {

// The module number travels as the first byte of each request frame, so the underlying type is one
// byte. CAN and CAN FD are separate modules here, even where their command codes match.
enum : uint8_t {
    kDevice = VEXAUSBADAPTER_MODULE_DEVICE,
    kIic = VEXAUSBADAPTER_MODULE_IIC,
    kSpi = VEXAUSBADAPTER_MODULE_SPI,
    kUart = VEXAUSBADAPTER_MODULE_UART,
    kCan = VEXAUSBADAPTER_MODULE_CAN,
    kMdio = VEXAUSBADAPTER_MODULE_MDIO,
    kLin = VEXAUSBADAPTER_MODULE_LIN,
    kCanFd = VEXAUSBADAPTER_MODULE_CANFD,
};

// Request payload, little-endian fields first, then the caller's bytes.
class Payload {
public:
    // Appends without checking the frame limit. The few fixed fields stay far below it, and
    // sendCommand() checks the total length again. Returning the object lets a request be written
    // as one chain in wire order.
    Payload& u8(uint8_t v)
    {
        m_bytes.push_back(v);
        return *this;
    }
    // Low byte first whatever the host's byte order: 0x1234 goes out as 34 12. u32() builds on
    // this with the low half first, so 0x12345678 goes out as 78 56 34 12.
    Payload& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
    Payload& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
    // Appends a caller's block, or marks the whole payload invalid. The limit counts the fields
    // already laid out: after six bytes of them, at most 22522 - 6 = 22516 bytes still fit.
    Payload& bytes(const void* data, size_t n)
    {
        // Tested before the pointer, so a null pointer with length 0 is an empty block and not an
        // error.
        if (n == 0)
            return *this;
        // A length without its bytes, or more than a frame carries: refused
        // before a byte of the caller's is read.
        if (!data || m_bytes.size() + n > kMaxPayload) {
            // Nothing is thrown or returned here, because the chain goes on. run() looks at the
            // mark later and fails the call.
            m_valid = false;
            return *this;
        }
        const auto* p = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), p, p + n);
        return *this;
    }
    // Sends the struct's bytes exactly as they lie in memory. Field order, padding and byte order
    // of the record are therefore part of the protocol, and changing the struct changes the
    // request. Records must be plain data without pointers.
    template <typename Record>
    Payload& record(const Record& r)
    {
        return bytes(&r, sizeof r);
    }

    bool valid() const { return m_valid; }
    const uint8_t* data() const { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }

private:
    // The fields and data only; sendCommand() puts the six-byte frame header in front.
    std::vector<uint8_t> m_bytes;
    // Once false it stays false, even if later appends succeed, so a request with a missing piece
    // cannot go out.
    bool m_valid = true;
};

// The common path of the exported commands. Returns the length of the reply data, -1 on failure,
// or -2 for a reply that is too long. *status is written once a whole reply header has arrived, so
// it can hold the adapter's error although the result is -1; on earlier failures it keeps its old
// value.
int run(const char* serial, uint8_t module, uint8_t channel, uint16_t command, const Payload& payload, int* status,
        const ReplySink& sink)
{
    // Comes before the lock, so a bad argument fails at once instead of waiting behind another
    // call.
    if (!payload.valid())
        return -1;
    // Held until the reply has been copied to the sink. If no lock was set up for this channel,
    // the process-wide one is used, and if that does not exist either, the call runs unguarded.
    ScopedAdapterLock lock(serial, channel);
    if (!lock.ok())
        return -1;
    return sendCommand(serial, module, channel, command, payload.data(), payload.size(), status, sink);
}

// For commands whose reply carries nothing the caller gets. The reply is still read in full, so
// the next exchange starts clean, and its length is still returned.
int dropped(const char* serial, uint8_t module, uint8_t channel, uint16_t command, const Payload& payload,
            int* status)
{
    return run(serial, module, channel, command, payload, status, ReplySink::dropped());
}

// A buffer whose size the caller did not give must hold the largest reply.
int toBuf(const char* serial, uint8_t module, uint8_t channel, uint16_t command, const Payload& payload, int* status,
          unsigned char* buf, size_t capacity = kMaxReplyData)
{
    // A null buf gets capacity 0: an empty reply then succeeds with 0, and a reply with data ends
    // in -2 with nothing copied.
    return run(serial, module, channel, command, payload, status, ReplySink::into(buf, capacity));
}

// Maps a result to the 1 or 0 that configuration calls return: a length of 0 or more becomes 1,
// and both -1 and -2 become 0. Callers of those functions must test for 0, not for a negative
// value.
int flag(int result) { return result >= 0 ? 1 : 0; }

// Reply into a scratch buffer, for the functions that keep only a few bytes of it.
int toScratch(const char* serial, uint8_t module, uint8_t channel, uint16_t command, int* status,
              std::vector<uint8_t>& scratch)
{
    // Sized to the largest reply sendCommand() accepts, so a short caller variable never limits
    // the reply. Only the first r bytes, r being the result, came from the adapter; the rest stay
    // zero, so callers check r before they read.
    scratch.assign(kMaxReplyData, 0);
    return run(serial, module, channel, command, Payload(), status, ReplySink::into(scratch.data(), scratch.size()));
}

// SPI command codes: k is the operation's number, the mode picks the set.
uint16_t spiCommand(int k, uint8_t mode)
{
    // Indexed by k, from 1 to 9 in the calls below. Operations 1 and 3 share code 0x03, and 7 and
    // 8 map to 0. The other modes are computed: operation 3 is 0x23 in mode 1 and 0x33 in mode 2.
    // The callers send the result as it is, a 0 included.
    static const uint16_t mode0[10] = {0, 0x03, 0x02, 0x03, 0x04, 0x05, 0x06, 0, 0, 0x07};
    switch (mode) {
    case 0:
        return mode0[k];
    case 1:
        return static_cast<uint16_t>(0x20 + k);
    case 2:
        return k == 6 ? 0 : static_cast<uint16_t>(0x30 + k);
    default:
        return 0;
    }
}

// These codes need both command bytes: operation 2 in mode 0 gives 0x122, sent as 22 01. The high
// byte keeps them apart from the SPI codes of the same module.
uint16_t qspiCommand(int k, uint8_t mode) { return mode == 0 ? static_cast<uint16_t>(0x100 + 0x20 + k) : 0; }

// Shared by CAN and CAN FD, which differ only in the module number. The result is the reply
// length; the node status goes through the pointer, which may be null.
int canNodeStatus(const char* serial, uint8_t module, uint8_t channel, uint32_t* nodeStatus, int* status)
{
    // Filled and sized by toScratch().
    std::vector<uint8_t> reply;
    const int r = toScratch(serial, module, channel, 0x05, status, reply);
    if (r < 0)
        return r;
    if (r < 4)  // no node status in the reply: nothing to store
        return -1;
    // Built byte by byte, so host byte order and alignment do not matter: 01 02 00 00 gives 0x201.
    // The casts come before the shifts so that a high top byte does not shift into the sign bit of
    // an int.
    if (nodeStatus)
        *nodeStatus = static_cast<uint32_t>(reply[0]) | (static_cast<uint32_t>(reply[1]) << 8) |
                      (static_cast<uint32_t>(reply[2]) << 16) | (static_cast<uint32_t>(reply[3]) << 24);
    return r;
}


}  // namespace

extern "C" {

// ---- Module 0, device -----------------------------------------------------

int VEXAUSBADAPTER_ConfigVoltage(const char* serial, uint16_t voltageCode, int* status)
{
    // Device commands belong to no channel, so they pass 0 and share the lock of channel 0 with
    // opening and closing the adapter.
    return flag(dropped(serial, kDevice, 0, 0x01, Payload().u16(voltageCode), status));
}

int VEXAUSBADAPTER_GetDeviceInfo(const char* serial, unsigned char* buf, int* status)
{
    // The function takes no size, so buf must have room for kMaxReplyData, 22528 bytes.
    return toBuf(serial, kDevice, 0, 0xFF, Payload(), status, buf);
}

int VEXAUSBADAPTER_UpdateDeviceFirmware(const char* serial, int* status)
{
    // Sends the bare command without any image data. A 1 says that the adapter answered with
    // status 0, and nothing more.
    return flag(dropped(serial, kDevice, 0, 0xBB, Payload(), status));
}

// ---- Module 1, I2C --------------------------------------------------------

int VEXAUSBADAPTER_IIC_InitialConfiguration(const char* serial, unsigned char channel, AdapterIicConfig config,
                                            int* status)
{
    return flag(dropped(serial, kIic, channel, 0x01, Payload().record(config), status));
}

int VEXAUSBADAPTER_IIC_ReadHost(const char* serial, unsigned char channel, uint16_t len, unsigned char* buf,
                                uint32_t timeoutMs, uint16_t slaveAddress, int* status)
{
    // Time-out, address and length make eight bytes: 1000 ms, address 0x50 and 16 bytes go out as
    // E8 03 00 00 50 00 10 00. The time-out is for the adapter; the USB wait has its own limit,
    // set by VEXAUSBADAPTER_USB_SetTimeOut(). A reply longer than len gives -2 and leaves buf
    // untouched.
    return toBuf(serial, kIic, channel, 0x02, Payload().u32(timeoutMs).u16(slaveAddress).u16(len), status, buf, len);
}

int VEXAUSBADAPTER_IIC_WriteHost(const char* serial, unsigned char channel, uint16_t len, const unsigned char* data,
                                 uint32_t timeoutMs, uint16_t slaveAddress, int* status)
{
    // The result is the length of the dropped reply, not the number of bytes written. With six
    // bytes of fields in front, len can be at most 22516.
    return dropped(serial, kIic, channel, 0x03, Payload().u32(timeoutMs).u16(slaveAddress).bytes(data, len), status);
}

int VEXAUSBADAPTER_IIC_WriteReadHost(const char* serial, unsigned char channel, uint16_t writeLen,
                                     const unsigned char* data, uint16_t readLen, unsigned char* buf,
                                     uint32_t timeoutMs, uint16_t slaveAddress, int* status)
{
    // Only the read length is a field of its own. The write length shows in the frame's payload
    // length, which is 8 + writeLen.
    return toBuf(serial, kIic, channel, 0x04,
                 Payload().u32(timeoutMs).u16(slaveAddress).u16(readLen).bytes(data, writeLen), status, buf, readLen);
}

int VEXAUSBADAPTER_IIC_ReadSlave(const char* serial, unsigned char channel, int /*unused*/, unsigned char* buf,
                                 uint32_t timeoutMs, int* status)
{
    // There is no length to send or to check against, so buf must hold the largest reply.
    return toBuf(serial, kIic, channel, 0x05, Payload().u32(timeoutMs), status, buf);
}

int VEXAUSBADAPTER_IIC_WriteSlave(const char* serial, unsigned char channel, uint16_t len, const unsigned char* data,
                                  uint32_t timeoutMs, int* status)
{
    // Unlike the host write, no address is sent, so the data start right after the four time-out
    // bytes.
    return dropped(serial, kIic, channel, 0x06, Payload().u32(timeoutMs).bytes(data, len), status);
}

int VEXAUSBADAPTER_IIC_ScanSlave(const char* serial, unsigned char channel, uint16_t value, int* status)
{
    return dropped(serial, kIic, channel, 0x07, Payload().u16(value), status);
}

int VEXAUSBADAPTER_IIC_WriteRemainSlave(const char* serial, unsigned char channel, uint16_t* remaining, int* status)
{
    std::vector<uint8_t> reply;
    const int r = toScratch(serial, kIic, channel, 0x08, status, reply);
    if (r < 0)
        return r;
    // Checked against the reply length, since the scratch buffer is zero-filled and a missing
    // count would read as 0.
    if (r < 2)  // no count in the reply: nothing to store
        return -1;
    // Low byte first: 2C 01 gives 300. The count is handed over only here; the function returns
    // the reply length.
    if (remaining)
        *remaining = static_cast<uint16_t>(reply[0] | (reply[1] << 8));
    return r;
}

// ---- Module 2, SPI and QSPI -----------------------------------------------

int VEXAUSBADAPTER_SPI_InitialConfiguration(const char* serial, unsigned char channel, uint8_t s1, uint8_t s2,
                                            uint8_t s3, uint8_t s4, uint8_t s5, uint8_t s6, uint8_t s7,
                                            uint32_t value, int* status)
{
    // Seven single bytes and one 32-bit value, 11 bytes in all, in parameter order.
    Payload p;
    p.u8(s1).u8(s2).u8(s3).u8(s4).u8(s5).u8(s6).u8(s7).u32(value);
    return flag(dropped(serial, kSpi, channel, 0x01, p, status));
}

int VEXAUSBADAPTER_SPI_WriteHost(const char* serial, unsigned char channel, uint8_t mode, uint16_t len,
                                 const unsigned char* data, int* status)
{
    Payload p;
    // Three bytes AA BB CC go out as 03 00 AA BB CC in mode 0 and as AA BB CC in the others. The
    // bytes read back in mode 0 are dropped with the reply.
    if (mode == 0)
        p.u16(len);  // mode 0 writes through the write-read command, reading as much as it writes
    p.bytes(data, len);
    return dropped(serial, kSpi, channel, spiCommand(1, mode), p, status);
}

int VEXAUSBADAPTER_SPI_ReadHost(const char* serial, unsigned char channel, uint8_t mode, uint16_t len,
                                unsigned char* buf, int* status)
{
    // len is both the request field and the capacity of buf, so the two cannot disagree.
    return toBuf(serial, kSpi, channel, spiCommand(2, mode), Payload().u16(len), status, buf, len);
}

int VEXAUSBADAPTER_SPI_WriteReadHost(const char* serial, unsigned char channel, uint8_t mode, uint16_t writeLen,
                                     const unsigned char* data, uint16_t readLen, unsigned char* buf, int* status)
{
    // The read length comes first and the bytes to write fill the rest. In mode 0 this is the same
    // command that SPI_WriteHost uses.
    return toBuf(serial, kSpi, channel, spiCommand(3, mode), Payload().u16(readLen).bytes(data, writeLen), status,
                 buf, readLen);
}

int VEXAUSBADAPTER_SPI_WriteSlave(const char* serial, unsigned char channel, uint8_t mode, uint16_t len,
                                  const unsigned char* data, uint16_t value, int* status)
{
    return dropped(serial, kSpi, channel, spiCommand(4, mode), Payload().u16(value).bytes(data, len), status);
}

int VEXAUSBADAPTER_SPI_ReadSlave(const char* serial, unsigned char channel, uint8_t mode, uint16_t a,
                                 unsigned char* buf, uint16_t b, int* status)
{
    // The wire order is b and then a, the reverse of the parameter order; the write-read variant
    // below sends a first.
    return toBuf(serial, kSpi, channel, spiCommand(5, mode), Payload().u16(b).u16(a), status, buf);
}

int VEXAUSBADAPTER_SPI_WriteReadSlave(const char* serial, unsigned char channel, uint8_t mode, uint16_t len,
                                      const unsigned char* data, uint16_t a, uint16_t b, unsigned char* buf,
                                      int* status)
{
    // The reply is not bounded by len, a or b; buf must hold the largest reply. Mode 2 has no code
    // of its own here and yields 0.
    return toBuf(serial, kSpi, channel, spiCommand(6, mode), Payload().u16(a).u16(b).bytes(data, len), status, buf);
}

int VEXAUSBADAPTER_SPI_BlockWriteHost(const char* serial, unsigned char channel, uint8_t mode, uint16_t p1,
                                      uint16_t p2, uint16_t p3, uint16_t len, const unsigned char* data, int* status)
{
    // Three 16-bit fields take six bytes before the data. Operations 7 and 8 have codes in modes 1
    // and 2, such as 0x27 and 0x37 here.
    return dropped(serial, kSpi, channel, spiCommand(7, mode), Payload().u16(p1).u16(p2).u16(p3).bytes(data, len),
                   status);
}

int VEXAUSBADAPTER_SPI_BlockReadHost(const char* serial, unsigned char channel, uint8_t mode, uint16_t p1, uint16_t p2,
                                     uint16_t p3, unsigned char* buf, int* status)
{
    return toBuf(serial, kSpi, channel, spiCommand(8, mode), Payload().u16(p1).u16(p2).u16(p3), status, buf);
}

int VEXAUSBADAPTER_SPI_BlockWriteReadHost(const char* serial, unsigned char channel, uint8_t mode, uint16_t p1,
                                          uint16_t p2, uint16_t p3, uint16_t p4, uint16_t len,
                                          const unsigned char* data, unsigned char* buf, int* status)
{
    // Has a fourth field, so the data start at byte 8 and not at byte 6 as in the block write.
    return toBuf(serial, kSpi, channel, spiCommand(9, mode),
                 Payload().u16(p1).u16(p2).u16(p3).u16(p4).bytes(data, len), status, buf);
}

int VEXAUSBADAPTER_SPI_StartReceiveSlave(const char* serial, unsigned char channel, int /*unused*/,
                                         unsigned char* buf, int* status)
{
    // The code is fixed and does not go through spiCommand(), as these two commands take no mode.
    // Any reply data land in buf before the call returns; buf is not kept for later.
    return toBuf(serial, kSpi, channel, 0x40, Payload(), status, buf);
}

int VEXAUSBADAPTER_SPI_StopReceiveSlave(const char* serial, unsigned char channel, int /*unused*/, int* status)
{
    return dropped(serial, kSpi, channel, 0x41, Payload(), status);
}

int VEXAUSBADAPTER_QSPI_WriteHost(const char* serial, unsigned char channel, uint8_t mode, uint16_t len,
                                  const unsigned char* data, int* status)
{
    // Unlike the SPI write in mode 0, no length field precedes the data.
    return dropped(serial, kSpi, channel, qspiCommand(1, mode), Payload().bytes(data, len), status);
}

int VEXAUSBADAPTER_QSPI_ReadHost(const char* serial, unsigned char channel, uint8_t mode, uint16_t len,
                                 unsigned char* buf, int* status)
{
    // Uses the SPI module number; only the command code marks it as QSPI.
    return toBuf(serial, kSpi, channel, qspiCommand(2, mode), Payload().u16(len), status, buf, len);
}

int VEXAUSBADAPTER_QSPI_BlockWriteHost(const char* serial, unsigned char channel, uint8_t mode, uint16_t p1,
                                       uint16_t p2, uint16_t p3, uint16_t len, const unsigned char* data, int* status)
{
    return dropped(serial, kSpi, channel, qspiCommand(7, mode), Payload().u16(p1).u16(p2).u16(p3).bytes(data, len),
                   status);
}

int VEXAUSBADAPTER_QSPI_BlockReadHost(const char* serial, unsigned char channel, uint8_t mode, uint16_t p1,
                                      uint16_t p2, uint16_t p3, unsigned char* buf, int* status)
{
    // The reply size is not worked out from p1, p2 and p3, so buf must hold the largest reply.
    return toBuf(serial, kSpi, channel, qspiCommand(8, mode), Payload().u16(p1).u16(p2).u16(p3), status, buf);
}

// ---- Module 3, UART -------------------------------------------------------

int VEXAUSBADAPTER_UART_InitialConfiguration(const char* serial, unsigned char channel, AdapterUartFormat format,
                                             uint32_t baudRate, int* status)
{
    // The format record comes first, then the rate low byte first: 115200 is 0x1C200 and goes out
    // as 00 C2 01 00.
    return flag(dropped(serial, kUart, channel, 0x01, Payload().record(format).u32(baudRate), status));
}

int VEXAUSBADAPTER_UART_Read(const char* serial, unsigned char channel, uint16_t len, unsigned char* buf,
                             uint32_t timeoutMs, int* status)
{
    // A result below len is a short read and not an error; only a reply longer than len is
    // refused.
    return toBuf(serial, kUart, channel, 0x02, Payload().u32(timeoutMs).u16(len), status, buf, len);
}

int VEXAUSBADAPTER_UART_Extend_Read(const char* serial, unsigned char channel, unsigned char* buf, int* status)
{
    // Sends neither length nor time-out, so the result is the only word on how many bytes of buf
    // are valid.
    return toBuf(serial, kUart, channel, 0x03, Payload(), status, buf);
}

int VEXAUSBADAPTER_UART_Write(const char* serial, unsigned char channel, uint16_t len, const unsigned char* data,
                              int* status)
{
    // A len of 0 is still sent, as a request with an empty payload, and data may then be null.
    return dropped(serial, kUart, channel, 0x04, Payload().bytes(data, len), status);
}

int VEXAUSBADAPTER_UART_Clear(const char* serial, unsigned char channel, int* status)
{
    return dropped(serial, kUart, channel, 0x05, Payload(), status);
}

// ---- Modules 4 and 7, CAN and CAN FD --------------------------------------

int VEXAUSBADAPTER_CAN_InitialConfiguration(const char* serial, unsigned char channel, AdapterCanConfig config,
                                            int* status)
{
    // The config arrives by value, so the record is built from this call's own copy and the
    // caller's struct is not read while the call waits for the lock.
    return flag(dropped(serial, kCan, channel, 0x01, Payload().record(config), status));
}

int VEXAUSBADAPTER_CAN_FilterConfiguration(const char* serial, unsigned char channel, AdapterCanFilter filter,
                                           int* status)
{
    return flag(dropped(serial, kCan, channel, 0x02, Payload().record(filter), status));
}

int VEXAUSBADAPTER_CAN_ReceiveCycle(const char* serial, unsigned char channel, unsigned char* buf, int* status)
{
    return toBuf(serial, kCan, channel, 0x03, Payload(), status, buf);
}

int VEXAUSBADAPTER_CAN_Write(const char* serial, unsigned char channel, uint16_t len, const unsigned char* frames,
                             int* status)
{
    // len counts bytes, not frames, and the block is passed on without a look at the frames in it.
    return dropped(serial, kCan, channel, 0x04, Payload().bytes(frames, len), status);
}

int VEXAUSBADAPTER_CAN_GetNodeStatus(const char* serial, unsigned char channel, uint32_t* nodeStatus, int* status)
{
    return canNodeStatus(serial, kCan, channel, nodeStatus, status);
}

int VEXAUSBADAPTER_CANFD_InitialConfiguration(const char* serial, unsigned char channel, AdapterCanFdConfig config,
                                              int* status)
{
    return flag(dropped(serial, kCanFd, channel, 0x01, Payload().record(config), status));
}

int VEXAUSBADAPTER_CANFD_FilterConfiguration(const char* serial, unsigned char channel, AdapterCanFilter filter,
                                             int* status)
{
    // Takes the same filter record as CAN, so a change to that struct alters the requests of both
    // modules.
    return flag(dropped(serial, kCanFd, channel, 0x02, Payload().record(filter), status));
}

int VEXAUSBADAPTER_CANFD_ReceiveCycle(const char* serial, unsigned char channel, unsigned char* buf, int* status)
{
    // The reply is handed over raw, and the result is a byte count rather than a number of frames.
    return toBuf(serial, kCanFd, channel, 0x03, Payload(), status, buf);
}

int VEXAUSBADAPTER_CANFD_Write(const char* serial, unsigned char channel, uint16_t len, const unsigned char* frames,
                               int* status)
{
    return dropped(serial, kCanFd, channel, 0x04, Payload().bytes(frames, len), status);
}

int VEXAUSBADAPTER_CANFD_GetNodeStatus(const char* serial, unsigned char channel, uint32_t* nodeStatus, int* status)
{
    return canNodeStatus(serial, kCanFd, channel, nodeStatus, status);
}

// Returns 0 when there is no frame, a negative value on failure, else the reply length. *frame is
// written only after all checks have passed, so it stays as it was in the other cases.
int VEXAUSBADAPTER_CANFD_ReceiveOneFrame(const char* serial, unsigned char channel, AdapterCanFrame* frame,
                                         int* status)
{
    constexpr int kFrameHeader = 12;
    std::vector<uint8_t> reply;
    const int r = toScratch(serial, kCanFd, channel, 0x0D, status, reply);
    if (r <= 0)
        return r;  // 0: no frame yet
    // Only a whole record that fits the caller's frame is handed over.
    if (r < kFrameHeader)
        return -1;
    // The last header byte gives the data length, which must fit both the caller's array and the
    // reply. With d = 8, a reply of 20 bytes passes, as 12 + 8 = 20, and one of 16 is refused. The
    // sizeof does not read through frame, so a null frame is fine here.
    const int d = reply[kFrameHeader - 1];
    if (d > static_cast<int>(sizeof frame->data) || kFrameHeader + d > r)
        return -1;
    // One copy covers header and data, which relies on the data array starting at offset 12 of the
    // struct. Data bytes past d keep what the caller had in them.
    if (frame)
        std::memcpy(frame, reply.data(), static_cast<size_t>(kFrameHeader + d));
    return r;
}

// ---- Module 5, MDIO -------------------------------------------------------

int VEXAUSBADAPTER_MDIO_InitialConfiguration(const char* serial, unsigned char channel, uint8_t a, uint8_t b,
                                             int* status)
{
    // Two single bytes, sent in parameter order.
    return flag(dropped(serial, kMdio, channel, 0x01, Payload().u8(a).u8(b), status));
}

int VEXAUSBADAPTER_MDIO_Write(const char* serial, unsigned char channel, uint16_t reg, const uint16_t* value,
                              int* status)
{
    // The value is read here and not by Payload::bytes(), so its null check does not cover this
    // pointer.
    if (!value)
        return -1;
    return dropped(serial, kMdio, channel, 0x02, Payload().u16(reg).u16(*value), status);
}

int VEXAUSBADAPTER_MDIO_Read(const char* serial, unsigned char channel, uint16_t reg, unsigned char* buf, int* status)
{
    // Takes a byte buffer, while the write takes a 16-bit value: the reply bytes are passed on in
    // wire order and not converted.
    return toBuf(serial, kMdio, channel, 0x03, Payload().u16(reg), status, buf);
}

int VEXAUSBADAPTER_MDIO_Read_BATCH(const char* serial, unsigned char channel, uint16_t firstReg, uint16_t count,
                                   unsigned char* buf, int* status)
{
    // count is only sent to the adapter and does not set the capacity, so buf must hold the
    // largest reply even for a few registers.
    return toBuf(serial, kMdio, channel, 0x04, Payload().u16(firstReg).u16(count), status, buf);
}

// ---- Module 6, LIN --------------------------------------------------------

int VEXAUSBADAPTER_LIN_InitialConfiguration(const char* serial, unsigned char channel, AdapterLinConfig config,
                                            int* status)
{
    return flag(dropped(serial, kLin, channel, 0x01, Payload().record(config), status));
}

int VEXAUSBADAPTER_LIN_ControlOutputHost(const char* serial, unsigned char channel, AdapterLinFrame frame, int* status)
{
    // Exactly one record, without a count; the list command below sends several of the same type
    // back to back.
    return dropped(serial, kLin, channel, 0x02, Payload().record(frame), status);
}

int VEXAUSBADAPTER_LIN_SetSlaveListIDMode(const char* serial, unsigned char channel, const AdapterLinFrame* records,
                                          int count, int* status)
{
    Payload p;
    // A count of 0 or less sends an empty payload and does not look at records. A positive count
    // with null records is marked invalid by bytes() and fails in run().
    if (count > 0) {
        // Checked before multiplying: a count past the frame limit is refused.
        if (static_cast<size_t>(count) > kMaxPayload / sizeof(AdapterLinFrame))
            return -1;
        // No count field goes out; the number of records follows from the payload length.
        p.bytes(records, static_cast<size_t>(count) * sizeof(AdapterLinFrame));
    }
    return dropped(serial, kLin, channel, 0x03, p, status);
}

int VEXAUSBADAPTER_LIN_GetSlaveListIDMode(const char* serial, unsigned char channel, unsigned char* buf, int* status)
{
    // The list comes back as raw bytes, and the result is their length, not the number of records.
    return toBuf(serial, kLin, channel, 0x04, Payload(), status, buf);
}

int VEXAUSBADAPTER_LIN_GetDeviceReceiveData(const char* serial, unsigned char channel, unsigned char* buf,
                                            int* status)
{
    // As with the list, a result of 0 is a success with no data, and buf is left untouched.
    return toBuf(serial, kLin, channel, 0x05, Payload(), status, buf);
}

}  // extern "C"
