#include "protocol/IAP_BLProtocol.h"

#include "link/USB2IAP_Interface.h"
#include "protocol/ProtocolGlobals.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kAddressEnd = 6;   // [0x01, command, address (4)]
constexpr int kEraseEnd = 10;    // ... length (4)
constexpr int kReadEnd = 8;      // ... count (2)

void putLE32(std::vector<uchar>& r, size_t at, uint value)
{
    for (size_t i = 0; i < 4; ++i)
        r[at + i] = uchar(value >> (8 * i));
}

} // namespace

IAP_BLProtocol::IAP_BLProtocol(int interfaceKind)
    : m_outLength(std::max(0, g_HidOutputReportLength.load())),
      m_inLength(std::max(0, g_HidInputReportLength.load()))
{
    downloadSize = m_outLength - 6;
    uploadSize = m_inLength - 8;
    if (interfaceKind == InterfaceKind::UsbDevice)
        transport = new USB2IAP_Interface();
}

USB2IAP_Interface* IAP_BLProtocol::link() const
{
    return dynamic_cast<USB2IAP_Interface*>(transport);
}

int IAP_BLProtocol::eraseTimeLimitMs(uint length)
{
    // Flash pages take tens of milliseconds each: allow 25 ms per KB on top of
    // the usual limit, but never more than half a minute.
    const uint64_t kb = (uint64_t(length) + 1023) / 1024;
    return int(std::min<uint64_t>(uint64_t(kHidReportTimeLimitMs) + kb * 25, 30000));
}

std::vector<uchar> IAP_BLProtocol::request(uchar command, uint address, uchar filler) const
{
    std::vector<uchar> r(size_t(m_outLength), filler);
    r[0] = kRequestId;
    r[1] = command;
    putLE32(r, 2, address);
    return r;
}

bool IAP_BLProtocol::exchange(const std::vector<uchar>& req, std::vector<uchar>* answer, int timeLimitMs)
{
    USB2IAP_Interface* l = link();
    if (!l || int(req.size()) != m_outLength || m_outLength < kAddressEnd)
        return false;
    unsigned done = 0;
    if (!l->WriteReport(req.data(), int(req.size()), &done) || done != req.size())
        return false;
    if (!answer)
        return true;
    if (m_inLength < 2)
        return false;
    answer->assign(size_t(m_inLength), 0);
    done = 0;
    const int limit = timeLimitMs > 0 ? timeLimitMs : kHidReportTimeLimitMs;
    // A short report leaves bytes the answer is judged by unknown.
    return l->ReadReport(answer->data(), m_inLength, &done, limit) && done == unsigned(m_inLength);
}

uchar IAP_BLProtocol::BL_GetID(uchar* id)
{
    USB2IAP_Interface* l = link();
    if (!l || !id)
        return BLStatus::Fail;
    // The chip ID is the first four UTF-16 characters of the serial string.
    uchar serial[10] = {};
    if (l->IsRemoved(serial, int(sizeof serial)))
        return BLStatus::Fail;
    for (int unit = 0; unit < 4; ++unit)
        if (serial[2 * unit] == 0 && serial[2 * unit + 1] == 0)
            return BLStatus::Fail; // shorter than an ID
    std::memcpy(id, serial, 8);
    return BLStatus::Ok;
}

uchar IAP_BLProtocol::BL_GetBootBoundary(int* address)
{
    std::vector<uchar> answer;
    if (!exchange(request(BootBoundary, 0), &answer) || answer.size() < 5)
        return BLStatus::Fail;
    const uint value = uint(answer[1]) | (uint(answer[2]) << 8) | (uint(answer[3]) << 16) | (uint(answer[4]) << 24);
    if (address)
        *address = int(value);
    return BLStatus::Ok;
}

uchar IAP_BLProtocol::BL_IapReserved19(int, int, int) { return BLStatus::Fail; }
uchar IAP_BLProtocol::BL_IapReserved22(int, int, int) { return BLStatus::Fail; }
uchar IAP_BLProtocol::BL_IapReserved23(int) { return BLStatus::Fail; }
uchar IAP_BLProtocol::BL_IapReserved24() { return BLStatus::Fail; }

uchar IAP_BLProtocol::BL_EraseRange(uint address, uint length)
{
    if (m_outLength < kEraseEnd)
        return BLStatus::Fail;
    std::vector<uchar> req = request(EraseRange, address);
    putLE32(req, kAddressEnd, length);
    std::vector<uchar> answer;
    if (!exchange(req, &answer, eraseTimeLimitMs(length)))
        return BLStatus::Fail;
    return answer[0] == 0x02 && answer[1] == 0x02 ? BLStatus::Ok : BLStatus::Fail;
}

uchar IAP_BLProtocol::BL_GetProtectionState()
{
    std::vector<uchar> answer;
    if (!exchange(request(ProtectionState, 0), &answer))
        return BLStatus::Fail;
    if (answer[1] == 0xBB)
        return 0;
    if (answer[1] == 0xA5)
        return 1;
    return BLStatus::Fail;
}

uchar IAP_BLProtocol::BL_READ(uint address, int len, uchar* buf)
{
    // The data come back from answer byte 1 on: the input report bounds them.
    if (!buf || len < 1 || len + 1 > m_inLength || m_outLength < kReadEnd)
        return BLStatus::Fail;
    std::vector<uchar> req = request(Read, address);
    req[6] = uchar(len & 0xFF);
    req[7] = uchar((len >> 8) & 0xFF);
    std::vector<uchar> answer;
    if (!exchange(req, &answer) || answer[0] != kAnswerId)
        return BLStatus::Fail;
    std::memcpy(buf, answer.data() + 1, size_t(len));
    return BLStatus::Ok;
}

uchar IAP_BLProtocol::BL_ReadBlock(uint address, int len, uchar* buf)
{
    // The answer carries input length - 2 bytes; a block longer than that
    // cannot come back whole, and a part of it must not pass for all of it.
    if (!buf || len < 1 || len > m_inLength - 2)
        return BLStatus::Fail;
    std::vector<uchar> answer;
    if (!exchange(request(ReadBlock, address), &answer) || answer[1] != 0x02)
        return BLStatus::Fail;
    std::memcpy(buf, answer.data() + 2, size_t(len));
    return BLStatus::Ok;
}

uchar IAP_BLProtocol::BL_WRITE(uint address, int len, const uchar* data, int)
{
    if (!data || len < 1 || len + kAddressEnd > m_outLength)
        return BLStatus::Fail;
    // 0xFF after the data: programming it leaves flash as it is.
    std::vector<uchar> req = request(Write, address, 0xFF);
    std::memcpy(req.data() + kAddressEnd, data, size_t(len));
    std::vector<uchar> answer;
    if (!exchange(req, &answer))
        return BLStatus::Fail;
    return answer[0] == 0x02 && answer[1] == 0x02 ? BLStatus::Ok : BLStatus::Fail;
}

uchar IAP_BLProtocol::BL_WriteBlock(uint address, int len, const uchar* data)
{
    // A block the report cannot hold whole is refused rather than cut.
    if (!data || len < 1 || len + kAddressEnd > m_outLength)
        return BLStatus::Fail;
    std::vector<uchar> req = request(WriteBlock, address, 0x00);
    std::memcpy(req.data() + kAddressEnd, data, size_t(len));
    std::vector<uchar> answer;
    if (!exchange(req, &answer))
        return BLStatus::Fail;
    return answer[0] == 0x02 && answer[1] == 0x03 ? BLStatus::Ok : BLStatus::Fail;
}

uchar IAP_BLProtocol::BL_JumpToRun(uint address)
{
    // The loader leaves at once and answers nothing.
    return exchange(request(Go, address), nullptr) ? BLStatus::Ok : BLStatus::Fail;
}

void IAP_BLProtocol::SetDownloadSize(int bytes) { StoreDownloadSize(bytes); }
void IAP_BLProtocol::SetUploadSize(int bytes) { StoreUploadSize(bytes); }
