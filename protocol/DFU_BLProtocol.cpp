/*
 * Carries out reads, writes, erases and the jump as DfuSe requests over one DFU_Interface. An
 * operation with an address first lets SelectAlternateFor pick the setting, then either goes on
 * with the running block stream or sets a new address pointer. The noted device state decides
 * whether an abort or a wait is needed before the next request; it is shared with the stream
 * fields, so a step that changes the device's state must go through setKnown. BL_READ and BL_WRITE
 * leave their stream open for a following call, while BL_ReadBlock and BL_WriteBlock close it.
 * Failures in data and command steps pass through Fail, which records the cause and forgets the
 * noted state.
 */
#include "protocol/DFU_BLProtocol.h"

#include "link/DFU_Interface.h"
#include "platform/Sleep.h"
#include "protocol/ProtocolGlobals.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace {

constexpr uint16_t kCommandBlock = 0;
constexpr uint16_t kFirstDataBlock = 2;
constexpr uint8_t kGetDescriptor = 6;
// Bounds the buffer that ReadConfigDescriptor allocates, since the length field it comes from can
// claim up to 65535 bytes.
constexpr size_t kMaxConfigurationBytes = 4096;

// Only the pointer is stored, so the buffer must live until the transfer is over.
DfuRequest request(uint16_t value, uint16_t length, uint8_t* data)
{
    DfuRequest r;
    r.wValue = value;
    r.wLength = length;
    r.data = data;
    return r;
}

// For descriptors wValue holds the type in its high byte and the index in its low byte: 0x0303 is
// string descriptor 3, 0x0200 the first configuration.
DfuRequest descriptorRequest(uint16_t value, uint16_t length, uint8_t* data)
{
    DfuRequest r = request(value, length, data);
    r.request = kGetDescriptor;
    return r;
}

// The sum is taken in 64 bits so that it cannot wrap. Address 0xFFFFFFFC with 4 bytes ends exactly
// at 0x100000000 and fits; 5 bytes do not.
bool fits(uint address, int len)
{
    return len >= 0 && uint64_t(address) + uint64_t(len) <= 0x100000000ull;
}

// bStatus of DFU 1.1 as the user reads it.
QString statusText(uint8_t status)
{
    // The status is the index, so the order of the sixteen texts must follow the codes 0x00 to
    // 0x0F.
    static const char* const texts[] = {
        "the device reported no error",
        "the device refused the target memory or address (errTARGET)",
        "the device refused the data as not meant for it (errFILE)",
        "the device could not write its memory (errWRITE)",
        "the device could not erase its memory (errERASE)",
        "the device found its memory not erased (errCHECK_ERASED)",
        "the device could not program its memory (errPROG)",
        "the device's own check of its memory failed (errVERIFY)",
        "the device refused the address (errADDRESS)",
        "the device expected more data (errNOTDONE)",
        "the device's firmware is corrupt (errFIRMWARE)",
        "the device failed with its own error code (errVENDOR)",
        "the device saw an unexpected USB reset (errUSBR)",
        "the device saw an unexpected power-on reset (errPOR)",
        "the device failed for an unknown reason (errUNKNOWN)",
        "the device stalled the request (errSTALLEDPKT)",
    };
    if (status < sizeof texts / sizeof texts[0])
        return QString::fromLatin1(texts[status]);
    return QStringLiteral("the device reported status 0x%1").arg(status, 2, 16, QLatin1Char('0'));
}

// None yields an empty string, which Fail takes as the sign to use its caller's own wording.
QString failureText(const DfuFailure& f)
{
    switch (f.kind) {
    case DfuFailure::DeviceStatus: return statusText(f.status);
    case DfuFailure::Stall: return QStringLiteral("the device stalled the request");
    case DfuFailure::Gone: return QStringLiteral("the device is gone");
    case DfuFailure::Busy: return QStringLiteral("the device stayed busy");
    case DfuFailure::NoAnswer: return QStringLiteral("the device did not answer");
    case DfuFailure::WrongState: return QStringLiteral("the device stopped in DFU state %1").arg(f.state);
    case DfuFailure::Stopped: return QStringLiteral("stopped on request while the device was busy");
    case DfuFailure::None: break;
    }
    return QString();
}

} // namespace

// The link made here is owned by the base class, whose destructor deletes it.
DFU_BLProtocol::DFU_BLProtocol(int interfaceKind)
{
    downloadSize = kDefaultDownloadSize;
    uploadSize = kDefaultUploadSize;
    if (interfaceKind == InterfaceKind::UsbDevice)
        transport = new DFU_Interface();
}

// Null for no link and for a link of another type, which is why callers test the result before
// using it.
DFU_Interface* DFU_BLProtocol::dfuLink() const
{
    return dynamic_cast<DFU_Interface*>(transport);
}

// The flag goes to the present link and is not kept here, so a link put in later needs its own
// call.
void DFU_BLProtocol::SetStopFlag(const std::atomic<int>* flag)
{
    if (DFU_Interface* link = dfuLink())
        link->SetStopFlag(flag);
}

// Zero and negative sizes leave the former value in place. BL_WRITE does not cut by this value but
// by PieceSize.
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

// With a transfer size of 2048, 5000 wanted bytes give 2048. Without a known size the limit is
// 65535. The result is at least 1, so the loops over pieces move forward.
int DFU_BLProtocol::PieceSize(int wanted) const
{
    const DFU_Interface* link = dfuLink();
    const int limit = link ? link->TransferSize() : 0;
    // wLength is 16 bits whatever the device says.
    const int most = limit > 0 ? std::min(limit, 0xFFFF) : 0xFFFF;
    return std::max(1, std::min(wanted, most));
}

// The cause recorded by the link wins over the caller's text, which serves when the link recorded
// none. Forgetting the state makes the next operation wait for dfuIDLE instead of trusting what
// was noted before the failure.
uchar DFU_BLProtocol::Fail(const QString& what, uint64_t address)
{
    const DFU_Interface* link = dfuLink();
    QString cause = link ? failureText(link->LastFailure()) : QString();
    if (cause.isEmpty())
        cause = what;
    SetFailureReason(QStringLiteral("%1 at 0x%2").arg(cause).arg(qulonglong(address), 8, 16, QLatin1Char('0')));
    setKnown(Known::Unknown);
    return BLStatus::Fail;
}

// ---------------------------------------------------------------------------
// Device state and streams

DFU_BLProtocol::Known DFU_BLProtocol::known() const
{
    // A note made under another OpenCount is worthless, because the device may have changed state
    // between two opens.
    const DFU_Interface* link = dfuLink();
    return link && link->OpenCount() == m_knownOpen ? m_known : Known::Unknown;
}

// Stamps the note with the current open. Leaving both streaming states also ends the stream;
// entering one leaves m_continuable alone, so the caller must set it itself.
void DFU_BLProtocol::setKnown(Known k)
{
    const DFU_Interface* link = dfuLink();
    m_knownOpen = link ? link->OpenCount() : 0;
    m_known = k;
    if (k != Known::DnloadIdle && k != Known::UploadIdle)
        m_continuable = false;
}

bool DFU_BLProtocol::ToIdle()
{
    DFU_Interface* link = dfuLink();
    if (!link)
        return false;
    const Known k = known();
    if (k == Known::Idle)
        return true;
    // One abort is enough when the device is known to be between blocks. If the abort fails,
    // control falls through to the full wait below.
    if ((k == Known::DnloadIdle || k == Known::UploadIdle) && link->Abort() == 0) {
        setKnown(Known::Idle);
        return true;
    }
    if (!link->WaitState(DfuState::Idle)) {
        setKnown(Known::Unknown);
        return false;
    }
    setKnown(Known::Idle);
    return true;
}

// After an upload the device is in dfuUPLOAD-IDLE, which takes no DNLOAD, so that case goes
// through the abort in ToIdle.
bool DFU_BLProtocol::ReadyForDnload()
{
    // DfuSe takes a command or a block in dfuDNLOAD-IDLE as in dfuIDLE.
    return known() == Known::DnloadIdle || ToIdle();
}

// The result of the abort is not passed on: the data was already moved, and a failed abort leaves
// the state Unknown for the next operation to sort out.
void DFU_BLProtocol::EndStream()
{
    const Known k = known();
    if (k == Known::DnloadIdle || k == Known::UploadIdle)
        ToIdle();
    m_continuable = false;
}

// Brings the device to a state that takes a DNLOAD, sends the command block and waits for its
// completion. On failure the argument is reported as the address, so a failed mass erase names
// 0xffffffff.
uchar DFU_BLProtocol::Command(uint8_t code, uint32_t argument, bool repeatOnce)
{
    DFU_Interface* link = dfuLink();
    if (!link)
        return BLStatus::Fail;
    if (!ReadyForDnload())
        return Fail(QStringLiteral("the device did not come back to its idle state"), argument);
    // A command interrupts the block numbering, so the next data block may not go on from the old
    // one.
    m_continuable = false;
    // The argument goes least significant byte first: pointer 0x08000800 is sent as 21 00 08 00
    // 08.
    uint8_t cmd[5] = {code, uint8_t(argument), uint8_t(argument >> 8), uint8_t(argument >> 16),
                      uint8_t(argument >> 24)};
    int rc = link->Download(request(kCommandBlock, 5, cmd));
    // Only -1 earns a second send, and only for erases; other negative results fail at once.
    if (rc == -1 && repeatOnce)
        rc = link->Download(request(kCommandBlock, 5, cmd));
    if (rc < 0)
        return Fail(QStringLiteral("the device refused the command"), argument);
    // An accepted DNLOAD only means that the bytes arrived. The command is done when the device
    // reaches dfuDNLOAD-IDLE.
    if (!link->WaitState(DfuState::DnloadIdle))
        return Fail(QStringLiteral("the device did not carry out the command"), argument);
    setKnown(Known::DnloadIdle);
    return BLStatus::Ok;
}

// Leaves the device in dfuDNLOAD-IDLE: a write can follow directly, an upload needs ToIdle first.
uchar DFU_BLProtocol::SetAddressPointer(uint address)
{
    return Command(CMD_SET_ADDRESS, address, false);
}

uchar DFU_BLProtocol::EraseCommand(uint32_t argument)
{
    ClearFailureReason();
    return Command(CMD_ERASE, argument, true);
}

// ---------------------------------------------------------------------------
// Memories and alternate settings

bool DFU_BLProtocol::Memory::contains(uint64_t address, uint64_t length) const
{
    // The whole span must lie in a single range, so one that crosses into a neighbouring range is
    // not contained. With end 0x08004000, 4 bytes at 0x08003FFC are inside and 8 are not. Length 0
    // is tested as 1.
    for (const MemoryRange& r : ranges)
        if (address >= r.start && address + std::max<uint64_t>(length, 1) <= r.end)
            return true;
    return false;
}

// The preferred index must go with the list, or it would point past its end.
void DFU_BLProtocol::ClearMemories()
{
    m_memories.clear();
    m_preferred = -1;
}

// A known name is updated in its place, which keeps names unique and m_preferred pointing at the
// same memory.
void DFU_BLProtocol::AddMemory(const QString& name, int alternate, const std::vector<MemoryRange>& ranges)
{
    for (Memory& m : m_memories) {
        if (m.name == name) {
            m.alternate = alternate;
            m.ranges = ranges;
            return;
        }
    }
    m_memories.push_back(Memory{name, alternate, ranges});
}

// An unknown name also drops the earlier preference.
bool DFU_BLProtocol::SelectMemory(const QString& name)
{
    m_preferred = -1;
    for (size_t i = 0; i < m_memories.size(); ++i)
        if (m_memories[i].name == name)
            m_preferred = int(i);
    return m_preferred >= 0;
}

bool DFU_BLProtocol::HoldsAddress(uint64_t address, uint64_t length) const
{
    if (m_memories.empty())
        return true;
    for (const Memory& m : m_memories)
        if (m.contains(address, length))
            return true;
    return false;
}

// The preferred memory must hold the whole span; the others are tried in the order they were added
// and need only hold its first byte. The pointer is valid until the list of memories changes.
const DFU_BLProtocol::Memory* DFU_BLProtocol::MemoryAt(uint64_t address, uint64_t length) const
{
    if (m_preferred >= 0 && m_memories[size_t(m_preferred)].contains(address, length))
        return &m_memories[size_t(m_preferred)];
    for (const Memory& m : m_memories)
        if (m.contains(address, 1))
            return &m;
    return nullptr;
}

bool DFU_BLProtocol::SelectAlternateFor(uint64_t address, uint64_t length)
{
    DFU_Interface* link = dfuLink();
    if (!link)
        return false;
    // A device with one setting is left as it is.
    std::set<int> settings;
    for (const Memory& m : m_memories)
        settings.insert(m.alternate);
    // Distinct settings are counted, not memories: three memories that share setting 0 count as
    // one.
    if (settings.size() < 2)
        return true;
    const Memory* memory = MemoryAt(address, length);
    // An address that no memory describes stays with the current setting, and the device itself
    // may then refuse it.
    if (!memory || memory->alternate == link->Alternate())
        return true;
    // The stream belongs to the old setting, so it is aborted before the switch.
    EndStream();
    if (!link->SelectAlternate(memory->alternate)) {
        Fail(QStringLiteral("the device did not switch to alternate setting %1").arg(memory->alternate), address);
        return false;
    }
    // A new setting starts the DFU state machine afresh.
    setKnown(Known::Unknown);
    return true;
}

// ---------------------------------------------------------------------------
// Erases

uchar DFU_BLProtocol::BL_MassErase(int) { return EraseCommand(0xFFFFFFFFu); }
// These erases put a reserved code where a page address would stand; this one travels as 41 FC FF
// FF FF. Having no address, they go to whichever setting is selected.
uchar DFU_BLProtocol::BL_EraseFullRRAM(int) { return EraseCommand(0xFFFFFFFCu); }
uchar DFU_BLProtocol::BL_EraseAllFlash(int) { return EraseCommand(0xFFFFFFFBu); }

// The page is found by its address alone; page number and series code play no part here.
uchar DFU_BLProtocol::BL_ErasePage(uint address, int, int)
{
    ClearFailureReason();
    if (const Memory* memory = MemoryAt(address, 1)) {
        for (const MemoryRange& r : memory->ranges)
            if (address >= r.start && address < r.end && !r.erasable)
                return BLStatus::Ok;
    }
    if (!SelectAlternateFor(address, 1))
        return BLStatus::Fail;
    return EraseCommand(address);
}

// ---------------------------------------------------------------------------
// Data

uchar DFU_BLProtocol::BL_READ(uint address, int len, uchar* buf)
{
    // Reads piece by piece. A call that starts where the last one ended can go on with the same
    // stream, provided the last piece was a full block.
    ClearFailureReason();
    DFU_Interface* link = dfuLink();
    if (!link || !fits(address, len) || (len > 0 && !buf))
        return BLStatus::Fail;
    // The device works out a block's address from its transfer size. When that size is unknown,
    // each piece gets its own address pointer and starts again at block 2.
    const bool streams = link->TransferSize() > 0;
    const int piece = PieceSize(len);
    int done = 0;
    // A length of 0 still makes one pass, with an UPLOAD that asks for 0 bytes.
    do {
        const int n = std::min(len - done, piece);
        const uint64_t at = uint64_t(address) + uint64_t(done);
        if (!SelectAlternateFor(at, uint64_t(n)))
            return BLStatus::Fail;
        // The number limit keeps wValue from wrapping past 16 bits to 0, which is the command
        // block.
        const bool goesOn = streams && known() == Known::UploadIdle && m_continuable && m_next == at
                            && m_block < 0xFFFF;
        if (!goesOn) {
            if (SetAddressPointer(uint(at)) != BLStatus::Ok)
                return BLStatus::Fail;
            // Setting the pointer left the device in dfuDNLOAD-IDLE, while an UPLOAD must start
            // from dfuIDLE.
            if (!ToIdle())
                return Fail(QStringLiteral("the device did not come back to its idle state"), at);
            m_block = kFirstDataBlock;
        }
        if (link->Upload(request(uint16_t(m_block), uint16_t(n), buf + done)) != n)
            return Fail(QStringLiteral("the device sent fewer bytes than asked for"), at);
        setKnown(Known::UploadIdle);
        // With 2048-byte blocks, 5000 bytes from 0x08000000 go as blocks 2, 3 and 4 of 2048, 2048
        // and 904 bytes. Block 5 would then mean 0x08001800 and not the next address 0x08001388,
        // so a short piece ends the stream.
        m_continuable = streams && n == link->TransferSize();
        m_next = at + uint64_t(n);
        ++m_block;
        done += n;
    } while (done < len);
    return BLStatus::Ok;
}

// For a read with no follower: the abort comes after success and failure alike, and the read's own
// result is returned.
uchar DFU_BLProtocol::BL_ReadBlock(uint address, int len, uchar* buf)
{
    const uchar rc = BL_READ(address, len, buf);
    EndStream();
    return rc;
}

uchar DFU_BLProtocol::BL_CheckReadable()
{
    return CheckReadableByRead();
}

// Unlike a read, an empty write is refused. The delay argument is not used, because WaitState
// paces the blocks.
uchar DFU_BLProtocol::BL_WRITE(uint address, int len, const uchar* data, int)
{
    ClearFailureReason();
    DFU_Interface* link = dfuLink();
    if (!link || !fits(address, len) || len <= 0 || !data)
        return BLStatus::Fail;
    const bool streams = link->TransferSize() > 0;
    const int piece = PieceSize(len);
    for (int done = 0; done < len;) {
        const int n = std::min(len - done, piece);
        const uint64_t at = uint64_t(address) + uint64_t(done);
        if (!SelectAlternateFor(at, uint64_t(n)))
            return BLStatus::Fail;
        // The noted state must be dfuDNLOAD-IDLE, so a read in between forces a new address
        // pointer even if the addresses follow on.
        const bool goesOn = streams && known() == Known::DnloadIdle && m_continuable && m_next == at
                            && m_block < 0xFFFF;
        if (!goesOn) {
            if (SetAddressPointer(uint(at)) != BLStatus::Ok)
                return BLStatus::Fail;
            m_block = kFirstDataBlock;
        }
        // The transport never writes through the request's buffer on DNLOAD.
        DfuRequest r = request(uint16_t(m_block), uint16_t(n), const_cast<uchar*>(data + done));
        int rc = link->Download(r);
        // -2 ends the write at once; other negative results get one more try below.
        if (rc == -2)
            return Fail(QStringLiteral("the device refused the block"), at);
        if (rc < 0) {
            // The refused block was cleared: once more from its own address.
            if (SetAddressPointer(uint(at)) != BLStatus::Ok)
                return BLStatus::Fail;
            // With the pointer moved to this piece, block 2 stands for its address. Keeping the
            // old number would add the offset a second time.
            m_block = kFirstDataBlock;
            r.wValue = uint16_t(m_block);
            if (link->Download(r) < 0)
                return Fail(QStringLiteral("the device refused the block"), at);
        }
        // The block counts as written only once the device reports it done.
        if (!link->WaitState(DfuState::DnloadIdle))
            return Fail(QStringLiteral("the device did not finish the block"), at);
        setKnown(Known::DnloadIdle);
        m_continuable = streams && n == link->TransferSize();
        m_next = at + uint64_t(n);
        ++m_block;
        done += n;
    }
    return BLStatus::Ok;
}

uchar DFU_BLProtocol::BL_WriteBlock(uint address, int len, const uchar* data)
{
    const uchar rc = BL_WRITE(address, len, data, 0);
    EndStream();
    return rc;
}

// Points the device at the start address, then sends an empty DNLOAD as the leave request.
uchar DFU_BLProtocol::BL_JumpToRun(uint address)
{
    ClearFailureReason();
    DFU_Interface* link = dfuLink();
    if (!link)
        return BLStatus::Fail;
    // 0 stands for the start of the main flash.
    if (address == 0)
        address = 0x08000000u;
    if (!SelectAlternateFor(address, 1))
        return BLStatus::Fail;
    if (SetAddressPointer(address) != BLStatus::Ok)
        return BLStatus::Fail;
    // Text that is not a plain decimal number, or is empty, gives no pause.
    const QString setting = m_jumpPause ? m_jumpPause().trimmed() : QString();
    // The zero-length DNLOAD that makes the device leave DFU mode.
    setKnown(Known::Unknown);
    if (link->SendControlRequest(request(kCommandBlock, 0, nullptr)) < 0)
        return Fail(QStringLiteral("the device did not take the leave request"), address);
    if (!setting.isEmpty()) {
        bool ok = false;
        const qulonglong ms = setting.toULongLong(&ok, 10);
        // The limit is applied before the narrowing to int, so a setting of 60000 pauses 10000 ms
        // and a huge number cannot turn negative.
        if (ok)
            Sleep::pause(int(std::min<qulonglong>(ms, qulonglong(kMaxJumpPauseMs))));
    }
    uint8_t status[6];
    // A DfuSe device acts on the leave request when its status is asked for. It may drop off the
    // bus while doing so, so the answer is not checked.
    link->GetStatus(status);
    return BLStatus::Ok;
}

// ---------------------------------------------------------------------------
// Descriptors

uchar DFU_BLProtocol::BL_GetID(uchar* id)
{
    // Copies the payload of string descriptor 3 as raw bytes. The caller needs room for 8 bytes
    // and is not told how many were written. 0xFF means no answer, Fail an answer of unusable
    // length.
    DFU_Interface* link = dfuLink();
    if (!link || !id)
        return BLStatus::Fail;
    uint8_t buffer[256] = {};
    int rc = -1;
    for (int attempt = 0; attempt < 2 && rc < 0; ++attempt)
        rc = link->GetDescriptor(descriptorRequest(0x0300, 4, buffer));
    if (rc < 0)
        return 0xFF;
    // Clears what the first descriptor left, so that the length byte checked below belongs to the
    // second.
    std::memset(buffer, 0, sizeof buffer);
    rc = -1;
    for (int attempt = 0; attempt < 10 && rc < 0; ++attempt)
        rc = link->GetDescriptor(descriptorRequest(0x0303, 255, buffer));
    if (rc < 0)
        return 0xFF;
    if (rc <= 2)
        return BLStatus::Fail;
    // The length byte counts the two header bytes too: 10 means 8 bytes of payload, the most
    // accepted.
    const int length = int(buffer[0]) - 2;
    // The length byte may not claim more than the device sent.
    if (length < 0 || length > 8 || length > rc - 2)
        return BLStatus::Fail;
    std::memcpy(id, buffer + 2, size_t(length));
    return BLStatus::Ok;
}

int DFU_BLProtocol::ReadConfigDescriptor(uchar* interfaceStrings, int capacity, quint16* transferSize,
                                         uchar* alternates)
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
    // Four bytes are the least that include the total length, at offsets 2 and 3: 1B 00 means 27
    // bytes.
    if (read(head, sizeof head) < 4)
        return 0;
    const size_t total = std::min<size_t>(size_t(head[2] | (head[3] << 8)), kMaxConfigurationBytes);
    if (total < 4)
        return 0;
    std::vector<uint8_t> bytes(total, 0);
    const int rc = read(bytes.data(), int(total));
    if (rc < 0)
        return 0;
    // The walk covers only bytes that really arrived, even if the header promised more.
    const size_t length = std::min(size_t(rc), total);
    int count = 0;
    size_t pos = 0;
    while (pos + 2 <= length) {
        const size_t len = bytes[pos];
        // A length below 2 would stall the walk or cut off the type byte, and one beyond the rest
        // would read past the data.
        if (len < 2 || len > length - pos)
            break;
        const uint8_t* d = bytes.data() + pos;
        if (d[1] == 4 && len >= 9) {
            // Interfaces beyond the capacity are skipped but the walk goes on, as the functional
            // descriptor can come after them.
            if (interfaceStrings && count < capacity) {
                interfaceStrings[count] = d[8];
                if (alternates)
                    alternates[count] = d[3];
                ++count;
            }
        } else if (d[1] == 0x21 && len >= 7) {
            // Little-endian: 00 08 gives 2048.
            if (transferSize)
                *transferSize = quint16(d[5] | (d[6] << 8));
        }
        pos += len;
    }
    return count;
}

// Makes up to two attempts; index 4 is asked for as wValue 0x0304.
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
