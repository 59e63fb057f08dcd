#pragma once
// The Xmodem fast-programming loader: after the serial boot loader has put a
// small loader into SRAM at 0x20002000 and started it, the loader takes the
// image in large blocks at a higher baud rate, erases 4 KB sectors and answers
// a digest of what it wrote. Values travel little-endian; the loader answers
// ACK 0x06. Synchronisation, write and go still speak the serial boot loader.
#include "protocol/UART_BLProtocol.h"

#include <QString>

class DAPLINK_BLProtocol : public UART_BLProtocol {
public:
    static constexpr uchar XACK = 0x06;
    static constexpr uchar XCAN = 0x18;
    static constexpr uchar XEOT = 0x04;
    static constexpr uchar BlockSmall = 0x01;  // 128 data bytes
    static constexpr uchar BlockFrame = 0x02;  // frame-size data bytes
    static constexpr uint LoaderAddress = 0x20002000u;
    static constexpr int SectorSize = 4096;
    static constexpr int MaxSends = 6;
    // Reply time-out of the loader once the port is reopened for it. A dead
    // loader must end an operation in seconds: a block gives up after
    // MaxSends unanswered sends of at most twice this each.
    static constexpr int LoaderTimeoutMs = 1000;
    // Each probe attempt waits at most twice this for the loader's answer.
    static constexpr int ProbeTimeoutMs = 500;
    // Erasing and hashing are chip work: their answers are awaited at least
    // ChipWorkMs, the loader's reply time-out, and longer the more there is
    // to do. A 4 KB sector of small pages can take a few hundred ms to erase;
    // hashing runs at some hundred KB per second.
    static constexpr int ChipWorkMs = 15000;
    static constexpr int EraseMsPerSector = 250;
    static constexpr int DigestMsPer64K = 500;
    // The wait for the acknowledge of an erase of this many 4 KB sectors.
    static int EraseWaitMs(quint64 sectors);
    // The wait for the digest of this many bytes.
    static int DigestWaitMs(quint64 bytes);

    // The link is always a serial port, whatever interface kind is given.
    explicit DAPLINK_BLProtocol(int interfaceKind = 0);
    ~DAPLINK_BLProtocol() override;

    uchar BL_Connect() override;
    uchar BL_WRITE(uint address, int len, const uchar* data, int delayMs) override;
    // Always starts the loader at 0x20002000; the argument is not used.
    uchar BL_JumpToRun(uint address) override;

    bool Probe();
    // Erases every 4 KB sector that [address, address + length) touches.
    bool EraseRange(uint address, uint length);
    bool SendBaudRate(int baud);
    bool ReopenPort(int baud);
    bool ReopenAtBaud(int baud);
    void setFrameSize(int size) { m_frameSize = size; }
    int getFrameSize() const { return m_frameSize; }
    bool SendFrameSize();
    // One block per call (at most 128 or frame-size bytes of data): 0 sent,
    // -1 refused or link failure, -2 the loader cancelled, -3 no acknowledge
    // after MaxSends sends.
    int SendBlocks(const uchar* data, int length, bool useFrameSize, uint address);
    bool SendEndOfTransfer();
    // Reads count digest bytes over [address, address + length rounded up to
    // 4). buf is cleared first; false unless all count bytes came.
    bool ReadDigest(uchar* buf, int count, uint address, uint length);
    int SendVerifyResult(uchar ok);

    uchar sequence() const { return m_sequence; }

private:
    // Sends frame, then reads up to 10 bytes looking for XACK.
    bool CommandAck(const uchar* frame, int count, int pauseMs);

    uchar m_sequence = 1;
    int m_frameSize = 0;
};
