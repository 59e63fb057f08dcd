/*
 * Sets up a Zephyr-type chip with its own register addresses and moves option-byte blocks in
 * pieces. Each transfer takes its piece size from the protocol object at the time of the call, so
 * blProtocol must be set before either one runs.
 */
#include "chip/families/VexaMCU_Ashlar.h"

#include "protocol/ProtocolGlobals.h"
#include "regmodel/families/RegisterInfo_Ashlar.h"

#include <algorithm>

VexaMCU_Ashlar::VexaMCU_Ashlar()
{
    flashSizeRegister = 0x1FF0F7E0u;
    sramSizeRegister = 0x1FF0F7E2u;
    efuseBlockBase = 0x4002281Cu;
    registerInfo.reset(new RegisterInfo_Ashlar(params));
}

VexaMCU_Ashlar::~VexaMCU_Ashlar() = default;

void VexaMCU_Ashlar::Qz_BL_SetPacketSize(int type)
{
    if (blProtocol && (type == LinkType::UART || type == LinkType::DFU))
        blProtocol->SetDownloadSize(256);
}

bool VexaMCU_Ashlar::ReadOptionBlock(uint32_t address, uint32_t length, uchar* buffer)
{
    const int chunk = blProtocol->uploadSize < 1 ? kDefaultChunk : blProtocol->uploadSize;
    readChunk = chunk;
    for (uint32_t done = 0; done < length;) {
        // The last packet is cut to what is left: 600 bytes at a chunk of 240 go as 240, 240 and
        // 120. The chunk is at least 1 here, so the loop advances.
        const uint32_t n = std::min<uint32_t>(uint32_t(chunk), length - done);
        if (blProtocol->BL_ReadBlock(address + done, int(n), buffer + done) != 0)
            return false;
        done += n;
    }
    return true;
}

bool VexaMCU_Ashlar::WriteOptionBlock(uint32_t address, uint32_t length, const uchar* data)
{
    const int chunk = blProtocol->downloadSize < 1 ? kDefaultChunk : blProtocol->downloadSize;
    writeChunk = chunk;
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min<uint32_t>(uint32_t(chunk), length - done);
        // Packets sent before a failing one stay written, so false can mean a partly written
        // block.
        if (blProtocol->BL_WriteBlock(address + done, int(n), data + done) != 0)
            return false;
        done += n;
    }
    return true;
}
