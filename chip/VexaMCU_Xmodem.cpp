#include "chip/VexaMCU.h"

#include "platform/Sleep.h"
#include "chip/VexaMCUInternal.h"
#include "link/InterfaceAbstract.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "protocol/ProtocolGlobals.h"

#include <QStringList>
#include <algorithm>
#include <cstring>
#include <vector>

using namespace vexamcu_detail;

// ---------------------------------------------------------------------------
// SRAM and the Xmodem fast path

int VexaMCU::Qz_BL_WriteSRAM(const uint8_t* data, int length)
{
    if (!blProtocol || blProtocol->BL_Connect() != 0 || length <= 0 || !data)
        return 0;
    ResetProgress(length);
    uint32_t address = 0x20002000u;
    uint8_t piece[240];
    int done = 0;
    while (done < length) {
        const int n = std::min(240, length - done);
        std::memcpy(piece, data + done, size_t(n));
        if (blProtocol->BL_WRITE(address, n, piece, 0) != 0)
            return 0;
        address += uint32_t(n);
        done += n;
        bytesDone = done;
        UpdateProgress();
    }
    bytesDone = length;
    UpdateProgress();
    return 1;
}

// The Xmodem helpers need DAPLINK_BLProtocol; until it is part of the build
// they report failure without traffic.
int VexaMCU::Qz_BL_DAPLinkProbe() { return 0; }
int VexaMCU::Qz_BL_DAPLinkEraseRange(uint32_t, uint32_t) { return 0; }
int VexaMCU::Qz_BL_DAPLinkReopenAtBaud(int) { return 0; }
int VexaMCU::Qz_BL_DAPLinkSendBlocks(const uint8_t*, int, uint32_t) { return 0; }
int VexaMCU::Qz_BL_DAPLinkSendEndOfTransfer() { return 0; }
int VexaMCU::Qz_BL_DAPLinkSendBaudRate(int) { return 0; }
void VexaMCU::Qz_BL_DAPLinkSetFrameSize(int) {}
int VexaMCU::Qz_BL_DAPLinkSendFrameSize() { return 0; }
int VexaMCU::Qz_BL_DAPLinkReadDigest(uint8_t*, int, uint32_t, uint32_t) { return 0; }
int VexaMCU::Qz_BL_DAPLinkSendVerifyResult(uint8_t) { return -1; }

