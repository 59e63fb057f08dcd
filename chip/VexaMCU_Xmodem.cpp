/*
 * Writes images to SRAM, drives an Xmodem loader and works on external OSPI flash, all through the
 * connected protocol object. Loader calls and the OSPI configure and erase steps cast blProtocol
 * to the type they need at each call, so a connection of another kind ends in a failure value.
 * OSPI configuration, download and upload take their settings from exProgramer; erase, download
 * and upload check the address range before data moves. The progress fields are shared by these
 * operations, and the SRAM and loader transfers also test stopRequested before each piece.
 */
#include "chip/VexaMCU.h"

#include "platform/Sleep.h"
#include "chip/VexaMCUInternal.h"
#include "link/InterfaceAbstract.h"
#include "protocol/DAPLINK_BLProtocol.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "protocol/OSPI_BLProtocol.h"
#include "protocol/ProtocolGlobals.h"

#include <QStringList>
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

using namespace vexamcu_detail;

namespace {


// A null p gives null as well, since dynamic_cast passes null through. The message is logged here
// under the name in op, so callers just return their own failure value.
DAPLINK_BLProtocol* loaderProtocol(FuntionProtocolAbstract* p, const char* op)
{
    auto* d = dynamic_cast<DAPLINK_BLProtocol*>(p);
    if (!d)
        logError(QStringLiteral("%1: the connection is not an Xmodem loader connection").arg(QLatin1String(op)));
    return d;
}

// Logs nothing on a mismatch; the callers test for null together with the protocol call and report
// both through their message.
OSPI_BLProtocol* ospiProtocol(FuntionProtocolAbstract* p)
{
    return dynamic_cast<OSPI_BLProtocol*>(p);
}

// Lets callers pass a null message when they do not want the text.
void setMessage(QString* message, const QString& text)
{
    if (message)
        *message = text;
}

// The OSPI window [base, end] that holds address; false for neither.
bool windowOf(uint32_t address, uint32_t* base, uint32_t* end)
{
    // Both ends are inclusive: the End constant is itself a valid address of the window.
    if (address >= ExProgramer::kOspi0Base && address <= ExProgramer::kOspi0End) {
        *base = ExProgramer::kOspi0Base;
        *end = ExProgramer::kOspi0End;
        return true;
    }
    if (address >= ExProgramer::kOspi1Base && address <= ExProgramer::kOspi1End) {
        *base = ExProgramer::kOspi1Base;
        *end = ExProgramer::kOspi1End;
        return true;
    }
    return false;
}

// [address, address + length) lies inside one OSPI window and is not empty.
bool insideOneWindow(uint32_t address, uint64_t length)
{
    uint32_t base = 0, end = 0;
    // The length test comes first because length - 1 would wrap for 0. The sum is made in 64 bits:
    // 0xFFFFFFF0 + 0x20 - 1 gives 0x10000000F, which fails the end test, where a 32-bit sum would
    // wrap to 0x0000000F and pass.
    return length > 0 && windowOf(address, &base, &end) && uint64_t(address) + length - 1 <= end;
}

QString hex8(uint32_t v)
{
    // Upper-cases the digits before the prefix is joined, so the x stays small: 0x2000a becomes
    // "0x0002000A".
    return QStringLiteral("0x") + QString::number(v, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

} // namespace

// ---------------------------------------------------------------------------
// SRAM and the Xmodem fast path

bool VexaMCU::SramImageFits(uint64_t length) const
{
    constexpr uint32_t kLowSramBase = 0x20000000u;
    // The size test applies to chips with SRAM at 0x20000000 and a known size; for others the
    // answer is true without a check. The bytes below the image address count as used: with the
    // image at 0x20002000 and 20 KB of SRAM, 20480 - 8192 leaves 12288 bytes.
    if (sramBase != kLowSramBase || params.sramSizeKB == 0)
        return true;
    const uint64_t room = uint64_t(params.sramSizeKB) * 1024u;
    return uint64_t(kSramImageAddress - kLowSramBase) + length <= room;
}

// Connects anew on each call, before length and data are examined, and returns 1 only when every
// piece was accepted. A failure or stop request midway returns 0 and leaves the pieces already
// sent in SRAM.
int VexaMCU::Qz_BL_WriteSRAM(const uint8_t* data, int length)
{
    if (!blProtocol || blProtocol->BL_Connect() != 0 || length <= 0 || !data)
        return 0;
    if (!SramImageFits(uint64_t(length))) {
        logError(QStringLiteral("Qz_BL_WriteSRAM: %1 bytes at 0x20002000 do not fit the %2 KB of SRAM at %3")
                     .arg(length)
                     .arg(params.sramSizeKB)
                     .arg(hex8(sramBase)));
        return 0;
    }
    ResetProgress(length);
    uint32_t address = kSramImageAddress;
    uint8_t piece[240];
    int done = 0;
    while (done < length) {
        if (stopRequested)
            return 0;
        // Caps each write at the size of piece; 500 bytes go out as 240, 240 and 20.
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

int VexaMCU::Qz_BL_DAPLinkProbe()
{
    auto* d = loaderProtocol(blProtocol.get(), "Qz_BL_DAPLinkProbe");
    return d && d->Probe() ? 1 : 0;
}

int VexaMCU::Qz_BL_DAPLinkEraseRange(uint32_t address, uint32_t length)
{
    auto* d = loaderProtocol(blProtocol.get(), "Qz_BL_DAPLinkEraseRange");
    return d && d->EraseRange(address, length) ? 1 : 0;
}

// Hands on the protocol's own result as an int instead of reducing it to 0 or 1 as the
// neighbouring wrappers do; 0 also stands for a missing loader connection.
int VexaMCU::Qz_BL_DAPLinkReopenAtBaud(int baud)
{
    auto* d = loaderProtocol(blProtocol.get(), "Qz_BL_DAPLinkReopenAtBaud");
    return d ? int(d->ReopenAtBaud(baud)) : 0;
}

// Cuts data into frames of the size held by the protocol object, so that size must be set
// beforehand. With a frame of 1024, 2500 bytes go as 1024, 1024 and 452, and address moves on by
// the same amounts. A length of 0 sends no block and returns 1. The end of transfer is not sent
// from here; Qz_BL_DAPLinkSendEndOfTransfer is a separate call.
int VexaMCU::Qz_BL_DAPLinkSendBlocks(const uint8_t* data, int length, uint32_t address)
{
    auto* d = loaderProtocol(blProtocol.get(), "Qz_BL_DAPLinkSendBlocks");
    if (!d || length < 0 || (!data && length > 0))
        return 0;
    const int frame = d->getFrameSize();
    if (frame <= 0) {
        logError(QStringLiteral("Qz_BL_DAPLinkSendBlocks: no frame size set"));
        return 0;
    }
    std::vector<uint8_t> buffer;
    try {
        // The frame size is known only at run time, so a failed allocation is turned into the
        // usual 0 instead of an exception reaching the caller.
        buffer.resize(size_t(frame));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    ResetProgress(length);
    int done = 0;
    while (done < length) {
        if (stopRequested)
            return 0;  // a stop request ends the transfer between blocks
        const int piece = std::min(frame, length - done);
        std::memcpy(buffer.data(), data + done, size_t(piece));
        const int r = d->SendBlocks(buffer.data(), piece, true, address);
        // Only a negative result counts as failure; zero and positive values let the transfer go
        // on.
        if (r < 0) {
            logError(QStringLiteral("Qz_BL_DAPLinkSendBlocks: block at %1 failed (%2)").arg(hex8(address)).arg(r));
            errorFlag = 1;
            return 0;
        }
        done += piece;
        bytesDone = done;
        UpdateProgress();
        address += uint32_t(piece);
    }
    bytesDone = length;
    UpdateProgress();
    return 1;
}

int VexaMCU::Qz_BL_DAPLinkSendEndOfTransfer()
{
    auto* d = loaderProtocol(blProtocol.get(), "Qz_BL_DAPLinkSendEndOfTransfer");
    return d && d->SendEndOfTransfer() ? 1 : 0;
}

int VexaMCU::Qz_BL_DAPLinkSendBaudRate(int baud)
{
    auto* d = loaderProtocol(blProtocol.get(), "Qz_BL_DAPLinkSendBaudRate");
    return d && d->SendBaudRate(baud) ? 1 : 0;
}

void VexaMCU::Qz_BL_DAPLinkSetFrameSize(int size)
{
    if (auto* d = loaderProtocol(blProtocol.get(), "Qz_BL_DAPLinkSetFrameSize"))
        d->setFrameSize(size);
}

int VexaMCU::Qz_BL_DAPLinkSendFrameSize()
{
    auto* d = loaderProtocol(blProtocol.get(), "Qz_BL_DAPLinkSendFrameSize");
    return d && d->SendFrameSize() ? 1 : 0;
}

int VexaMCU::Qz_BL_DAPLinkReadDigest(uint8_t* buffer, int readLength, uint32_t address, uint32_t dataLength)
{
    auto* d = loaderProtocol(blProtocol.get(), "Qz_BL_DAPLinkReadDigest");
    if (!d) {
        // Without a loader the buffer is zeroed, so the caller does not find old bytes there and
        // take them for a digest.
        if (buffer && readLength > 0)
            std::memset(buffer, 0, size_t(readLength));
        return 0;
    }
    return d->ReadDigest(buffer, readLength, address, dataLength) ? 1 : 0;
}

int VexaMCU::Qz_BL_DAPLinkSendVerifyResult(uint8_t ok)
{
    auto* d = loaderProtocol(blProtocol.get(), "Qz_BL_DAPLinkSendVerifyResult");
    // Failure to find a loader is -1 here, not 0, because the protocol's own result is passed
    // through unchanged.
    return d ? d->SendVerifyResult(ok) : -1;
}

// ---------------------------------------------------------------------------
// External OSPI flash

int VexaMCU::ConfigOspi(QString* message)
{
    // The single command is shown as one step from 0 to 100 percent.
    bytesTotal = 100;
    bytesDone = 0;
    percent = 0;
    errorFlag = 0;
    auto* o = ospiProtocol(blProtocol.get());
    // The record's byte order is part of the command: bus type, divider, OSPI index.
    const uint8_t record[3] = {exProgramer->busType, exProgramer->divider, exProgramer->ospiIndex};
    if (!o || o->ConfigOSPI(3, record) != 1) {
        setMessage(message, QStringLiteral("Config OSPIx failed."));
        return 0;
    }
    bytesDone = 100;
    percent = 100;
    return 1;
}

// Sends either one fixed record for the default pins or one record for each entry in
// exProgramer->pins. The first refused record ends the run, and records sent before it are not
// taken back.
int VexaMCU::ConfigOspiPins(QString* message)
{
    auto* o = ospiProtocol(blProtocol.get());
    if (exProgramer->useDefaultPins != 0) {
        bytesTotal = 100;
        bytesDone = 0;
        percent = 0;
        errorFlag = 0;
        const uint8_t record[5] = {0x0F, 0x00, 0x00, 0x00, 0x00};
        if (!o || o->ConfigPins(5, record) != 1) {
            errorFlag = 1;
            setMessage(message, QStringLiteral("Config Pins failed"));
            return 0;
        }
        bytesDone = 100;
        percent = 100;
        return 1;
    }
    // Progress counts pins in this branch, one step for each accepted record.
    bytesTotal = exProgramer->pins.size();
    bytesDone = 0;
    percent = 0;
    errorFlag = 0;
    for (auto it = exProgramer->pins.constBegin(); it != exProgramer->pins.constEnd(); ++it) {
        const OspiPinConfig& p = it.value();
        const uint8_t record[5] = {p.function, p.port, p.pin, p.alternate, p.speed};
        if (!o || o->ConfigPins(5, record) != 1) {
            errorFlag = 1;
            setMessage(message, QStringLiteral("Config Pin%1 failed").arg(p.function));
            return 0;
        }
        AdvanceProgress(1);
    }
    return 1;
}

int VexaMCU::EraseExternalSectors(uint32_t address, uint32_t length, QString* message)
{
    // An empty range or one outside the windows would count sectors from a
    // wrapped index: refuse it before anything is sent.
    if (!insideOneWindow(address, length)) {
        setMessage(message, length == 0 ? QStringLiteral("Erase length is 0, nothing to erase")
                                        : QStringLiteral("Erase range %1 + %2 bytes lies outside the OSPI windows")
                                              .arg(hex8(address))
                                              .arg(length));
        return 0;
    }
    uint32_t first = 0, last = 0;
    exProgramer->SectorIndexOf(address, &first);
    // Uses the last byte of the range, not the one after it, so a range ending on a sector
    // boundary does not take in the next sector. With 4096-byte sectors, 2 bytes from offset 0xFFF
    // end at 0x1000 and touch two sectors.
    exProgramer->SectorIndexOf(address + length - 1, &last);
    bytesDone = 0;
    bytesTotal = int(last - first + 1);
    percent = 0;
    errorFlag = 0;
    auto* o = ospiProtocol(blProtocol.get());
    // Address and index advance together, and a keeps the start address's offset within the sector
    // instead of being rounded down.
    uint32_t a = address;
    for (uint32_t i = first; i <= last; ++i) {
        if (!o || o->EraseSector(a, i) != 1) {
            errorFlag = 1;
            setMessage(message, QStringLiteral("Erase Sector %1 failed").arg(i));
            return 0;
        }
        a += ExProgramer::kSectorSize;
        AdvanceProgress(1);
    }
    return 1;
}

int VexaMCU::DownloadExternal(QString* message)
{
    const ExProgramer& job = *exProgramer;
    // Rejects zero and negative lengths before the casts to unsigned below, and makes sure the
    // write cannot read past the end of downloadData.
    if (job.downloadLength <= 0 || job.downloadData.size() < job.downloadLength) {
        setMessage(message, QStringLiteral("No data to download to the external flash"));
        return 0;
    }
    if (!insideOneWindow(job.downloadAddress, uint64_t(job.downloadLength))) {
        setMessage(message, QStringLiteral("%1 bytes at %2 do not fit one OSPI window")
                                .arg(job.downloadLength)
                                .arg(hex8(job.downloadAddress)));
        return 0;
    }
    // Nothing is erased here; the method goes straight from the range check to the write.
    ResetProgress(job.downloadLength);
    if (Qz_BL_Write(reinterpret_cast<const uint8_t*>(job.downloadData.constData()), uint32_t(job.downloadLength),
                    job.downloadAddress) != 1) {
        errorFlag = 1;
        setMessage(message, QStringLiteral("Write external flash failed"));
        return 0;
    }
    return 1;
}

// Reads the range uploadStart..uploadEnd, both ends included, and hands it to sink in address
// order. A failed read or a sink that returns false stops the loop at once with errorFlag set.
int VexaMCU::UploadExternal(QString* message, const ExternalSink& sink)
{
    const ExProgramer& job = *exProgramer;
    if (job.uploadPath.isEmpty() || !sink) {
        setMessage(message, QStringLiteral("No upload file given"));
        return 0;
    }
    // The order test must come first, because the unsigned subtraction after it would wrap if the
    // end lay below the start.
    if (job.uploadEnd < job.uploadStart
        || !insideOneWindow(job.uploadStart, uint64_t(job.uploadEnd) - job.uploadStart + 1)) {
        setMessage(message, QStringLiteral("Upload range %1..%2 does not lie in one OSPI window")
                                .arg(hex8(job.uploadStart))
                                .arg(hex8(job.uploadEnd)));
        return 0;
    }
    const uint64_t total = uint64_t(job.uploadEnd) - job.uploadStart + 1;
    // The total is passed to ResetProgress as an int, so it must fit one.
    if (total > uint64_t(INT32_MAX)) {
        setMessage(message, QStringLiteral("Upload range is too large"));
        return 0;
    }
    // The caller's file takes the bytes piece by piece and puts them in place
    // only when every piece has come.
    ResetProgress(int(total));
    constexpr uint32_t kPiece = 64u * 1024u;
    std::vector<uint8_t> buffer(kPiece);
    uint32_t address = job.uploadStart;
    uint64_t left = total;
    while (left > 0) {
        // 150000 bytes are read as 65536, 65536 and 18928.
        const uint32_t n = uint32_t(std::min<uint64_t>(kPiece, left));
        if (Qz_BL_ReadData(address, buffer.data(), n) != 1) {
            errorFlag = 1;
            setMessage(message, QStringLiteral("Read external flash failed at %1").arg(hex8(address)));
            return 0;
        }
        QString why;
        // The same buffer is refilled on the next pass, so sink has to use or copy the bytes
        // before it returns. Its reason for a refusal becomes the message.
        if (!sink(buffer.data(), n, &why)) {
            errorFlag = 1;
            setMessage(message, why);
            return 0;
        }
        address += n;
        left -= n;
    }
    return 1;
}
