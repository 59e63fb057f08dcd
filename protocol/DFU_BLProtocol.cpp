#include "protocol/DFU_BLProtocol.h"

#include "link/DFU_Interface.h"
#include "platform/Sleep.h"
#include "protocol/ProtocolGlobals.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr uint16_t kCommandBlock = 0;
constexpr uint16_t kDataBlock = 2;
constexpr uint8_t kGetDescriptor = 6;
constexpr size_t kMaxConfigurationBytes = 4096;

DfuRequest request(uint16_t value, uint16_t length, uint8_t* data)
{
    DfuRequest r;
    r.wValue = value;
    r.wLength = length;
    r.data = data;
    return r;
}

DfuRequest descriptorRequest(uint16_t value, uint16_t length, uint8_t* data)
{
    DfuRequest r = request(value, length, data);
    r.request = kGetDescriptor;
    return r;
}

bool fits(uint address, int len)
{
    return len >= 0 && uint64_t(address) + uint64_t(len) <= 0x100000000ull;
}

} // namespace

DFU_BLProtocol::DFU_BLProtocol(int interfaceKind)
{
    downloadSize = kDefaultDownloadSize;
    uploadSize = kDefaultUploadSize;
    if (interfaceKind == InterfaceKind::UsbDevice)
        transport = new DFU_Interface();
}

DFU_Interface* DFU_BLProtocol::dfuLink() const
{
    return dynamic_cast<DFU_Interface*>(transport);
}

void DFU_BLProtocol::SetDownloadSize(int bytes)
{
    if (bytes > 0)
        downloadSize = bytes;
}

void DFU_BLProtocol::SetUploadSize(int bytes)
{
    if (bytes > 0)
        uploadSize = bytes;
}

int DFU_BLProtocol::PieceSize(int wanted) const
{
    const DFU_Interface* link = dfuLink();
    const int limit = link ? link->TransferSize() : 0;
    // wLength is 16 bits whatever the device says.
    const int most = limit > 0 ? std::min(limit, 0xFFFF) : 0xFFFF;
    return std::max(1, std::min(wanted, most));
}

uchar DFU_BLProtocol::SetAddressPointer(uint address)
{
    DFU_Interface* link = dfuLink();
    if (!link || !link->WaitState(DfuState::Idle))
        return BLStatus::Fail;
    uint8_t cmd[5] = {CMD_SET_ADDRESS, uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16),
                      uint8_t(address >> 24)};
    if (link->Download(request(kCommandBlock, 5, cmd)) < 0)
        return BLStatus::Fail;
    return link->WaitState(DfuState::Idle) ? BLStatus::Ok : BLStatus::Fail;
}

uchar DFU_BLProtocol::EraseCommand(uint32_t argument)
{
    DFU_Interface* link = dfuLink();
    if (!link || !link->WaitState(DfuState::Idle))
        return BLStatus::Fail;
    uint8_t cmd[5] = {CMD_ERASE, uint8_t(argument), uint8_t(argument >> 8), uint8_t(argument >> 16),
                      uint8_t(argument >> 24)};
    int rc = link->Download(request(kCommandBlock, 5, cmd));
    if (rc == -1)
        rc = link->Download(request(kCommandBlock, 5, cmd));
    if (rc < 0)
        return BLStatus::Fail;
    return link->WaitState(DfuState::Idle) ? BLStatus::Ok : BLStatus::Fail;
}

uchar DFU_BLProtocol::BL_MassErase(int) { return EraseCommand(0xFFFFFFFFu); }
uchar DFU_BLProtocol::BL_EraseFullRRAM(int) { return EraseCommand(0xFFFFFFFCu); }
uchar DFU_BLProtocol::BL_EraseAllFlash(int) { return EraseCommand(0xFFFFFFFBu); }
uchar DFU_BLProtocol::BL_ErasePage(uint address, int, int) { return EraseCommand(address); }

uchar DFU_BLProtocol::ReadPieces(uint address, int len, uchar* buf, bool abortAfter)
{
    DFU_Interface* link = dfuLink();
    if (!link || !fits(address, len) || (len > 0 && !buf))
        return BLStatus::Fail;
    const int piece = PieceSize(len);
    int done = 0;
    do {
        const int n = std::min(len - done, piece);
        if (SetAddressPointer(address + uint(done)) != BLStatus::Ok)
            return BLStatus::Fail;
        if (link->Upload(request(kDataBlock, uint16_t(n), buf + done)) != n)
            return BLStatus::Fail;
        if (abortAfter)
            link->Abort();
        else if (!link->WaitState(DfuState::Idle))
            return BLStatus::Fail;
        done += n;
    } while (done < len);
    return BLStatus::Ok;
}

uchar DFU_BLProtocol::BL_READ(uint address, int len, uchar* buf)
{
    return ReadPieces(address, len, buf, false);
}

uchar DFU_BLProtocol::BL_ReadBlock(uint address, int len, uchar* buf)
{
    return ReadPieces(address, len, buf, true);
}

uchar DFU_BLProtocol::BL_CheckReadable()
{
    return CheckReadableByRead();
}

uchar DFU_BLProtocol::BL_WRITE(uint address, int len, const uchar* data, int)
{
    DFU_Interface* link = dfuLink();
    if (!link || !fits(address, len) || len <= 0 || !data)
        return BLStatus::Fail;
    const int piece = PieceSize(len);
    for (int done = 0; done < len;) {
        const int n = std::min(len - done, piece);
        if (SetAddressPointer(address + uint(done)) != BLStatus::Ok)
            return BLStatus::Fail;
        // The transport never writes through the request's buffer on DNLOAD.
        const DfuRequest r = request(kDataBlock, uint16_t(n), const_cast<uchar*>(data + done));
        int rc = link->Download(r);
        if (rc == -2)
            return BLStatus::Fail;
        if (rc < 0 && link->Download(r) < 0)
            return BLStatus::Fail;
        if (!link->WaitState(DfuState::Idle))
            return BLStatus::Fail;
        done += n;
    }
    return BLStatus::Ok;
}

uchar DFU_BLProtocol::BL_WriteBlock(uint address, int len, const uchar* data)
{
    DFU_Interface* link = dfuLink();
    if (!link || !fits(address, len) || len <= 0 || !data)
        return BLStatus::Fail;
    const int piece = PieceSize(len);
    for (int done = 0; done < len;) {
        const int n = std::min(len - done, piece);
        if (SetAddressPointer(address + uint(done)) != BLStatus::Ok)
            return BLStatus::Fail;
        link->Abort();
        const DfuRequest r = request(kDataBlock, uint16_t(n), const_cast<uchar*>(data + done));
        if (link->Download(r) < 0 && link->Download(r) < 0)
            return BLStatus::Fail;
        // The block counts as written only once the device took it.
        if (!link->WaitState(DfuState::Idle))
            return BLStatus::Fail;
        done += n;
    }
    return BLStatus::Ok;
}

uchar DFU_BLProtocol::BL_JumpToRun(uint address)
{
    DFU_Interface* link = dfuLink();
    if (!link)
        return BLStatus::Fail;
    if (address == 0)
        address = 0x08000000u;
    if (!link->WaitState(DfuState::Idle))
        return BLStatus::Fail;
    uint8_t cmd[5] = {CMD_SET_ADDRESS, uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16),
                      uint8_t(address >> 24)};
    link->Download(request(kCommandBlock, 5, cmd));
    if (!link->WaitState(DfuState::DnloadIdle))
        return BLStatus::Fail;
    const QString setting = m_jumpPause ? m_jumpPause().trimmed() : QString();
    // The zero-length DNLOAD that makes the device leave DFU mode.
    if (link->SendControlRequest(request(kCommandBlock, 0, nullptr)) < 0)
        return BLStatus::Fail;
    if (!setting.isEmpty()) {
        bool ok = false;
        const qulonglong ms = setting.toULongLong(&ok, 10);
        if (ok)
            Sleep::pause(int(std::min<qulonglong>(ms, qulonglong(kMaxJumpPauseMs))));
    }
    uint8_t status[6];
    link->GetStatus(status);
    return BLStatus::Ok;
}

uchar DFU_BLProtocol::BL_GetID(uchar* id)
{
    DFU_Interface* link = dfuLink();
    if (!link || !id)
        return BLStatus::Fail;
    uint8_t buffer[256] = {};
    int rc = -1;
    for (int attempt = 0; attempt < 2 && rc < 0; ++attempt)
        rc = link->GetDescriptor(descriptorRequest(0x0300, 4, buffer));
    if (rc < 0)
        return 0xFF;
    std::memset(buffer, 0, sizeof buffer);
    rc = -1;
    for (int attempt = 0; attempt < 10 && rc < 0; ++attempt)
        rc = link->GetDescriptor(descriptorRequest(0x0303, 255, buffer));
    if (rc < 0)
        return 0xFF;
    if (rc <= 2)
        return BLStatus::Fail;
    const int length = int(buffer[0]) - 2;
    // The length byte may not claim more than the device sent.
    if (length < 0 || length > 8 || length > rc - 2)
        return BLStatus::Fail;
    std::memcpy(id, buffer + 2, size_t(length));
    return BLStatus::Ok;
}

int DFU_BLProtocol::ReadConfigDescriptor(uchar* interfaceStrings, int capacity, quint16* transferSize)
{
    DFU_Interface* link = dfuLink();
    if (!link)
        return 0;
    const auto read = [link](uint8_t* out, int size) {
        int rc = -1;
        for (int attempt = 0; attempt < 2 && rc < 0; ++attempt)
            rc = link->ReadDescriptor(size, descriptorRequest(0x0200, uint16_t(size), out), out);
        return rc;
    };
    // The header says how long the whole descriptor set is.
    uint8_t head[9] = {};
    if (read(head, sizeof head) < 4)
        return 0;
    const size_t total = std::min<size_t>(size_t(head[2] | (head[3] << 8)), kMaxConfigurationBytes);
    if (total < 4)
        return 0;
    std::vector<uint8_t> bytes(total, 0);
    const int rc = read(bytes.data(), int(total));
    if (rc < 0)
        return 0;
    const size_t length = std::min(size_t(rc), total);
    int count = 0;
    size_t pos = 0;
    while (pos + 2 <= length) {
        const size_t len = bytes[pos];
        if (len < 2 || len > length - pos)
            break;
        const uint8_t* d = bytes.data() + pos;
        if (d[1] == 4 && len >= 9) {
            if (interfaceStrings && count < capacity)
                interfaceStrings[count++] = d[8];
        } else if (d[1] == 0x21 && len >= 7) {
            if (transferSize)
                *transferSize = quint16(d[5] | (d[6] << 8));
        }
        pos += len;
    }
    return count;
}

uchar DFU_BLProtocol::ReadStringDescriptor(uchar index, uchar* buffer)
{
    DFU_Interface* link = dfuLink();
    if (!link || !buffer)
        return 0xFF;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int rc = link->ReadDescriptor(512, descriptorRequest(uint16_t(0x0300 + index), 512, buffer), buffer);
        if (rc >= 0)
            return uchar(rc & 0xFF);
    }
    return 0xFF;
}
