#pragma once
// The boot loader's command set over LIN through the adapter, the adapter
// being the master: each command is a frame whose protected identifier
// stands for it, the boot loader answers in slave-response frames that the
// master requests with the same identifier. Frames carry the enhanced LIN
// checksum.
//
// Results: 0 success, 20 failure, 4 the first frame of get ID, go, read,
// write or set bit rate was not taken, 36 a read refused by the chip (NACK).
#include "protocol/FuntionProtocolAbstract.h"

#include <QString>

#include <vector>

class QzUSBAdapter2LIN_Interface;

#pragma pack(push, 1)
// One frame as the protocol hands it to the link (multi-byte values most
// significant byte first; the link puts them in the adapter's order).
struct LinFrameRecord {
    uchar value0[4] = {0, 0, 0, 0};
    uchar frameType = 1;      // 1 publish, 2 request a slave response, 3; 8 and 9 as 1 and 2
    uchar checksumModel = 2;  // 2 enhanced, 1 classic, 0 none on receive
    uchar dataLength = 0;     // 1..8
    uchar sync = 0x55;
    uchar identifier = 0;     // protected identifier
    uchar data[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uchar checksum = 0;       // 0 in request frames
    uchar value18[2] = {0, 0};
};
#pragma pack(pop)
static_assert(sizeof(LinFrameRecord) == 20, "a LIN frame record is 20 bytes");

class LIN_BLProtocol : public FuntionProtocolAbstract {
public:
    static constexpr uchar ACK = 0x79;
    static constexpr uchar NACK = 0x1F;
    static constexpr uchar FirstFrameRefused = 4;
    static constexpr int kDefaultRate = 19200;
    static constexpr int kMaxTransfer = 256;

    // Protected identifiers of the commands.
    enum : uchar {
        PidSync = 0xF5,
        PidGetId = 0x06,
        PidReadoutUnprotect = 0xDD,
        PidReadoutProtect = 0x0D,
        PidWriteUnprotect = 0x5B,
        PidErase = 0x14,
        PidRead = 0x11,
        PidWriteAddress = 0xB1,
        PidWriteData = 0xC4,
        PidGo = 0x61,
        PidSetRate = 0x03,
    };

    // Always over the adapter's LIN channel, whatever the kind.
    explicit LIN_BLProtocol(int interfaceKind);
    ~LIN_BLProtocol() override;

    uchar BL_Connect() override;
    uchar BL_GetID(uchar* id) override;
    uchar BL_CheckReadable() override;
    TrialRead BL_TrialRead(QString* what) override;
    uchar BL_Resynchronise() override;
    uchar BL_ReadoutUnprotect() override;
    uchar BL_ReadoutProtect() override;
    uchar BL_WriteUnprotect() override;
    uchar BL_MassErase(int seriesCode) override;
    uchar BL_ErasePage(uint address, int page, int seriesCode) override;
    uchar BL_READ(uint address, int len, uchar* buf) override;
    uchar BL_WRITE(uint address, int len, const uchar* data, int delayMs) override;
    uchar BL_WriteBlock(uint address, int len, const uchar* data) override;
    uchar BL_ReadBlock(uint address, int len, uchar* buf) override;
    uchar BL_JumpToRun(uint address) override;
    void SetDownloadSize(int bytes) override;
    void SetUploadSize(int bytes) override;
    uchar BL_SetBaudRate(int bitRate) override;

    // count 0xFFFD and above: a special erase; below, count pages from pages.
    uchar ExtendedErase(int count, const quint16* pages);

    // Sum with the carry added back, the identifier too unless model is 1
    // (classic), inverted.
    static uchar Checksum(const uchar* data, int length, uchar identifier, int model);
    // Protocol order <-> adapter order: bytes 0-3 reversed, 18-19 swapped.
    static void SwapRecord(uchar* record);

    // One frame out and its echo or response back: 1 with len bytes of the
    // received data in out, 0 on failure.
    int ExchangeFrame(const LinFrameRecord& record, uchar* out, int len);

private:
    QzUSBAdapter2LIN_Interface* Lin() const;
    // A publish frame with the enhanced checksum; no echo is a line fault.
    bool Publish(uchar identifier, const uchar* data, int len);
    // A command's first frame, once the loader is in step.
    bool StartCommand(uchar identifier, const uchar* data, int len);
    // A slave response of len bytes requested with identifier; none is a line fault.
    bool Request(uchar identifier, uchar* out, int len);
    // The ACK frame: 1 with *answer set when a response came, 0 when none did.
    // A response that is neither ACK nor NACK is a line fault.
    bool AckFrame(uchar identifier, uchar* answer);
    bool Acked(uchar identifier);  // an ACK frame that brought 0x79

    std::vector<uchar> m_receive;  // the adapter's longest reply
    uchar m_lastCommand = PidSync;  // the identifier a loader still answering answers on
};
