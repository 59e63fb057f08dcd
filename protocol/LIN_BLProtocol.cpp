/*
 * Runs the boot loader's commands as LIN frame exchanges through a USB adapter. A command begins
 * in StartCommand, which calls EnsureInStep, remembers the identifier and publishes the first
 * frame; its answers are then fetched with Request, AckFrame or Acked. Publish and Request both
 * fill a 20-byte record and hand it to ExchangeFrame, which writes it and polls the adapter until
 * a matching echo or response arrives or the timeout passes. A failed exchange is noted as a line
 * fault, and BL_Resynchronise uses the remembered identifier to fetch leftover answers before it
 * sends the sync frame again.
 */
#include "protocol/LIN_BLProtocol.h"

#include "link/QzUSBAdapter2LIN_Interface.h"
#include "platform/Log.h"
#include "platform/Sleep.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

constexpr int kConnectAttempts = 11;
constexpr int kSettleMs = 200;
constexpr int kRecordSize = 20;
// Responses asked for before a resynchronisation: those of one read at most.
constexpr int kMaxLateAnswers = 64;

using Clock = std::chrono::steady_clock;

bool isPublish(uchar type) { return type == 1 || type == 8; }
bool isRequest(uchar type) { return type == 2 || type == 9; }

} // namespace

LIN_BLProtocol::LIN_BLProtocol(int)
{
    transport = new QzUSBAdapter2LIN_Interface();
    // Sized once for the adapter's longest reply, because ReceiveData is given the bare pointer
    // and no capacity.
    m_receive.assign(QzUSBAdapter2LIN_Interface::kReceiveBufferSize, 0);
}

LIN_BLProtocol::~LIN_BLProtocol() = default;


void LIN_BLProtocol::SetDownloadSize(int bytes) { StoreDownloadSize(bytes); }
void LIN_BLProtocol::SetUploadSize(int bytes) { StoreUploadSize(bytes); }

QzUSBAdapter2LIN_Interface* LIN_BLProtocol::Lin() const
{
    // Gives null when the transport is missing or of another type, so callers test the result
    // before using it.
    return dynamic_cast<QzUSBAdapter2LIN_Interface*>(transport);
}

// Subtracting 255 on overflow drops the carry out of bit 8 and adds it back at bit 0. For a
// running sum of 0xFF plus 0x01, 256 becomes 1, and the inverted result is 0xFE. Folding after
// each byte keeps the sum within 0 to 255, so the final cast loses no carry.
uchar LIN_BLProtocol::Checksum(const uchar* data, int length, uchar identifier, int model)
{
    unsigned sum = 0;
    auto add = [&sum](uchar b) {
        sum += b;
        if (sum > 255)
            sum -= 255;
    };
    for (int i = 0; i < length; ++i)
        add(data[i]);
    if (model != 1)
        add(identifier);
    return static_cast<uchar>(~sum);
}

void LIN_BLProtocol::SwapRecord(uchar* record)
{
    // The swap is its own inverse, so one routine serves both directions. ExchangeFrame applies it
    // to a copy of the received bytes and leaves the receive buffer as it was.
    std::reverse(record, record + 4);
    std::swap(record[18], record[19]);
}

// The reply is judged only once its data length equals the one sent; shorter replies and other
// lengths keep the loop polling. A publish must come back identical in data, identifier, checksum
// model and checksum, while a request needs the same identifier and a valid checksum. Callers that
// want data must set record.dataLength to len, since len bytes are copied without a further look
// at the received length.
int LIN_BLProtocol::ExchangeFrame(const LinFrameRecord& record, uchar* out, int len)
{
    QzUSBAdapter2LIN_Interface* lin = Lin();
    if (!lin || len < 0 || len > 8)
        return 0;
    const auto* bytes = reinterpret_cast<const uchar*>(&record);
    const auto start = Clock::now();
    // This adapter's Write reports success as 0, unlike the SPI transport, where the result is
    // compared with the byte count.
    if (lin->Write(kRecordSize, bytes) != 0)
        return 0;
    for (;;) {
        int length = 0;
        const int status = lin->ReceiveData(m_receive.data(), &length);
        if (status == 0 && length >= kRecordSize) {
            LinFrameRecord got;
            std::memcpy(&got, m_receive.data(), kRecordSize);
            SwapRecord(reinterpret_cast<uchar*>(&got));
            if (got.dataLength == record.dataLength) {
                // Stays false for a frame type that none of the branches handles, so such a record
                // fails on its first reply of matching length.
                bool ok = false;
                if (isPublish(record.frameType)) {
                    ok = std::memcmp(got.data, record.data, sizeof got.data) == 0 &&
                         got.identifier == record.identifier && got.checksumModel == record.checksumModel &&
                         got.checksum == record.checksum;
                } else if (isRequest(record.frameType)) {
                    const int n = std::min<int>(got.dataLength, 8);
                    // A reply with checksum model 0 carries no checksum to compare, so the
                    // identifier alone decides. Otherwise the sum is recomputed with the model the
                    // reply names, not the one requested.
                    ok = got.identifier == record.identifier &&
                         (got.checksumModel == 0 ||
                          Checksum(got.data, n, got.identifier, got.checksumModel) == got.checksum);
                } else if (record.frameType == 3) {
                    ok = got.frameType == 3;
                }
                // A reply of the right length with wrong contents ends the exchange at once
                // instead of waiting for a better one.
                if (!ok)
                    return 0;
                if (len > 0 && out)
                    std::memcpy(out, got.data, static_cast<size_t>(len));
                return 1;
            }
            // A publish frame is on the bus once written: sending it again
            // would hand the target its data twice. Only a request is repeated.
            if (isRequest(record.frameType) && lin->Write(kRecordSize, bytes) != 0)
                return 0;
        }
        // Checked at the end of the pass, so the adapter is polled at least once even with a very
        // short timeout. The clock is not restarted when a request is repeated.
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (spent > lin->timeoutMs)
            return 0;
    }
}

bool LIN_BLProtocol::Publish(uchar identifier, const uchar* data, int len)
{
    // A length outside 1 to 8 is a caller's error: nothing is sent and no line fault is noted.
    if (len < 1 || len > 8)
        return false;
    LinFrameRecord r;
    r.frameType = 1;
    r.checksumModel = 2;
    r.dataLength = static_cast<uchar>(len);
    r.identifier = identifier;
    std::memcpy(r.data, data, static_cast<size_t>(len));
    r.checksum = Checksum(r.data, len, identifier, 2);
    if (ExchangeFrame(r, nullptr, 0) == 1)
        return true;
    NoteLineFault();
    return false;
}

bool LIN_BLProtocol::StartCommand(uchar identifier, const uchar* data, int len)
{
    if (!EnsureInStep())
        return false;
    // Set before the frame goes out: if its echo is lost the loader may still have taken the
    // command, and BL_Resynchronise must then ask on this identifier.
    m_lastCommand = identifier;
    return Publish(identifier, data, len);
}

bool LIN_BLProtocol::Request(uchar identifier, uchar* out, int len)
{
    LinFrameRecord r;
    r.frameType = 2;
    r.checksumModel = 2;
    r.dataLength = static_cast<uchar>(len);
    r.identifier = identifier;
    if (ExchangeFrame(r, out, len) == 1)
        return true;
    NoteLineFault();
    return false;
}

bool LIN_BLProtocol::AckFrame(uchar identifier, uchar* answer)
{
    *answer = 0;
    // One response byte is fetched, and StepAnswer gets whatever value came. The return value only
    // tells that a byte arrived, so callers still compare it with ACK.
    if (!Request(identifier, answer, 1))
        return false;
    StepAnswer(true, *answer);
    return true;
}

bool LIN_BLProtocol::Acked(uchar identifier)
{
    uchar b = 0;
    return AckFrame(identifier, &b) && b == ACK;
}

// ---- synchronisation ----

uchar LIN_BLProtocol::BL_Connect()
{
    QzUSBAdapter2LIN_Interface* lin = Lin();
    if (!lin)
        return BLStatus::Fail;
    if (lin->useDefaultRate && !lin->Open())
        return BLStatus::Fail;
    bool synced = false;
    const uchar zeros[8] = {};
    for (int attempt = 0; attempt < kConnectAttempts && !synced; ++attempt) {
        const int t = lin->timeoutMs;
        // Each attempt gets a tenth of the configured timeout, so a silent loader is retried
        // quickly; with 1000 ms set, one exchange waits about 100 ms. The full value is put back
        // after every attempt, whether it worked or not.
        lin->SetTimeOut(t / 10);
        if (Publish(PidSync, zeros, 8)) {
            uchar b = 0;
            // NACK counts too: either byte shows that a loader is listening and answering at this
            // rate.
            synced = Request(PidSync, &b, 1) && (b == ACK || b == NACK);
        }
        lin->SetTimeOut(t);
    }
    if (!synced)
        return BLStatus::Fail;
    // Must come before BL_SetBaudRate below, whose StartCommand calls EnsureInStep.
    NoteInStep();
    m_lastCommand = PidSync;
    if (lin->bitRate == kDefaultRate)
        return BLStatus::Ok;
    return BL_SetBaudRate(lin->bitRate) == BLStatus::Ok ? BLStatus::Ok : BLStatus::Fail;
}

uchar LIN_BLProtocol::BL_SetBaudRate(int bitRate)
{
    QzUSBAdapter2LIN_Interface* lin = Lin();
    if (!lin || bitRate <= 0)
        return BLStatus::Fail;
    const uchar rate[4] = {static_cast<uchar>(bitRate >> 24), static_cast<uchar>(bitRate >> 16),
                           static_cast<uchar>(bitRate >> 8), static_cast<uchar>(bitRate)};
    // The rate goes out most significant byte first: 19200 is sent as 00 00 4B 00.
    if (!StartCommand(PidSetRate, rate, 4))
        return FirstFrameRefused;
    if (!Acked(PidSetRate))
        return BLStatus::Fail;
    // The first ACK still arrives at the old rate. Only then is the default-rate flag cleared and
    // the adapter reopened, and the second ACK is asked for on the reopened link. Reopening
    // earlier would lose the first answer.
    lin->useDefaultRate = 0;
    if (!lin->Open())
        return BLStatus::Fail;
    uchar b = 0;
    if (!AckFrame(PidSetRate, &b))
        return BLStatus::Fail;
    Sleep::pause(kSettleMs);
    return b == ACK ? BLStatus::Ok : BLStatus::Fail;
}

uchar LIN_BLProtocol::BL_GetID(uchar* id)
{
    if (!id)
        return BLStatus::Fail;
    const uchar zero = 0;
    if (!StartCommand(PidGetId, &zero, 1))
        return FirstFrameRefused;
    if (!Acked(PidGetId))
        return BLStatus::Fail;
    // The four bytes wait here until the closing ACK, so the caller's id, which must have room for
    // four, is left untouched on failure.
    uchar bytes[4] = {};
    // No ID without its exchange: a failed one is a failed Get ID.
    if (!Request(PidGetId, bytes, 4))
        return BLStatus::Fail;
    if (!Acked(PidGetId))
        return BLStatus::Fail;
    std::memcpy(id, bytes, 4);
    return BLStatus::Ok;
}

// ---- protection ----


uchar LIN_BLProtocol::BL_ReadoutUnprotect()
{
    const uchar zero = 0;
    if (!StartCommand(PidReadoutUnprotect, &zero, 1))
        return BLStatus::Fail;
    // Two ACK frames are requested in turn; the short circuit skips the second request when the
    // first one fails. The other protection commands and the erase end the same way.
    return Acked(PidReadoutUnprotect) && Acked(PidReadoutUnprotect) ? BLStatus::Ok : BLStatus::Fail;
}

uchar LIN_BLProtocol::BL_ReadoutProtect()
{
    const uchar zero = 0;
    if (!StartCommand(PidReadoutProtect, &zero, 1))
        return BLStatus::Fail;
    return Acked(PidReadoutProtect) && Acked(PidReadoutProtect) ? BLStatus::Ok : BLStatus::Fail;
}

uchar LIN_BLProtocol::BL_WriteUnprotect()
{
    const uchar zero = 0;
    if (!StartCommand(PidWriteUnprotect, &zero, 1))
        return BLStatus::Fail;
    return Acked(PidWriteUnprotect) && Acked(PidWriteUnprotect) ? BLStatus::Ok : BLStatus::Fail;
}

// ---- erase ----

uchar LIN_BLProtocol::ExtendedErase(int count, const quint16* pages)
{
    // These three values are erase codes, not page counts: they are sent unchanged, no page list
    // follows and pages may be null. Counts from 0xFFF1 to 0xFFFC fall into the other branch and
    // are refused.
    if (count >= 0xFFFD && count <= 0xFFFF) {
        const uchar frame[2] = {static_cast<uchar>(count >> 8), static_cast<uchar>(count)};
        if (!StartCommand(PidErase, frame, 2))
            return BLStatus::Fail;
    } else {
        if (count < 1 || count > 0xFFF0 || !pages)
            return BLStatus::Fail;
        // The count travels as N - 1, so one page is sent as 00 00 and 256 pages as 00 FF. The
        // upper limit keeps N - 1 at 0xFFEF or less, clear of the erase codes.
        const int n1 = count - 1;
        const uchar frame[2] = {static_cast<uchar>(n1 >> 8), static_cast<uchar>(n1)};
        if (!StartCommand(PidErase, frame, 2))
            return BLStatus::Fail;
        // The pages go only once the boot loader has taken the count.
        if (!Acked(PidErase))
            return BLStatus::Fail;
        for (int i = 0; i < count; ++i) {
            const uchar page[2] = {static_cast<uchar>(pages[i] >> 8), static_cast<uchar>(pages[i])};
            if (!Publish(PidErase, page, 2))
                return BLStatus::Fail;
        }
    }
    return Acked(PidErase) && Acked(PidErase) ? BLStatus::Ok : BLStatus::Fail;
}

uchar LIN_BLProtocol::BL_MassErase(int) { return ExtendedErase(0xFFFF, nullptr); }

uchar LIN_BLProtocol::BL_ErasePage(uint, int page, int)
{
    quint16 p = 0;
    if (!ErasePageNumber(page, false, "LIN_BLProtocol", &p))
        return BLStatus::Fail;
    return ExtendedErase(1, &p);
}

// ---- memory ----

uchar LIN_BLProtocol::BL_READ(uint address, int len, uchar* buf)
{
    // The length is sent as len - 1 in one byte, so 256 becomes 0xFF and 0 cannot be expressed.
    if (len < 1 || len > kMaxTransfer || !buf)
        return BLStatus::Fail;
    const uchar frame[5] = {static_cast<uchar>(address >> 24), static_cast<uchar>(address >> 16),
                            static_cast<uchar>(address >> 8), static_cast<uchar>(address),
                            static_cast<uchar>(len - 1)};
    if (!StartCommand(PidRead, frame, 5)) {
        NoteReadFault(QStringLiteral("no echo of the Read Memory frame"));
        return FirstFrameRefused;
    }
    uchar answer = 0;
    const bool came = AckFrame(PidRead, &answer);
    // A clean NACK is a refusal by the chip and is returned without a read fault; silence or any
    // other byte is noted as one.
    if (came && answer == NACK)
        return BLStatus::ReadRefused;
    if (!came || answer != ACK) {
        NoteReadFault(QStringLiteral("Read Memory"), came, answer);
        return BLStatus::Fail;
    }
    int done = 0;
    // Data comes in responses of at most 8 bytes: for len 20, two of 8 here and one of 4 below.
    // They land directly in buf, so a failed read may leave it partly filled.
    for (; len - done >= 8; done += 8) {
        if (!Request(PidRead, buf + done, 8)) {
            NoteReadFault(QStringLiteral("fewer than the %1 data bytes of Read Memory").arg(len));
            return BLStatus::Fail;
        }
    }
    if (done < len && !Request(PidRead, buf + done, len - done)) {
        NoteReadFault(QStringLiteral("fewer than the %1 data bytes of Read Memory").arg(len));
        return BLStatus::Fail;
    }
    const bool closed = AckFrame(PidRead, &answer);
    if (closed && answer == ACK)
        return BLStatus::Ok;
    NoteReadFault(QStringLiteral("the data of Read Memory"), closed, answer);
    return BLStatus::Fail;
}

uchar LIN_BLProtocol::BL_WRITE(uint address, int len, const uchar* data, int)
{
    if (len < 1 || len > kMaxTransfer || !data)
        return BLStatus::Fail;
    // n is the length rounded up to a multiple of 4, minus 1. For len 10 it is 11, so the loader
    // is told of 12 bytes; for len 12 it is 11 as well.
    const int n = (len % 4 == 0) ? len - 1 : (len / 4) * 4 + 3;
    uchar x = static_cast<uchar>(n);
    for (int i = 0; i < len; ++i)
        x ^= data[i];
    // The padding bytes belong to the checksum: with len 10 and n 11, i takes 10 and 11, which
    // adds two 0xFF. A length that is already a multiple of 4 adds none.
    for (int i = len; i <= n; ++i)
        x ^= 0xFF;

    const uchar frame[5] = {static_cast<uchar>(address >> 24), static_cast<uchar>(address >> 16),
                            static_cast<uchar>(address >> 8), static_cast<uchar>(address), static_cast<uchar>(n)};
    if (!StartCommand(PidWriteAddress, frame, 5))
        return FirstFrameRefused;
    // No data before the boot loader has taken the address.
    if (!Acked(PidWriteAddress))
        return BLStatus::Fail;

    // All blocks but the last are full 8-byte frames. The last is held back because it may need
    // padding and has to bring the checksum.
    const int blocks = (len + 7) / 8;
    for (int b = 0; b < blocks - 1; ++b) {
        if (!Publish(PidWriteData, data + b * 8, 8))
            return FirstFrameRefused;
    }
    const int r = len % 8 == 0 ? 8 : len % 8;
    const uchar* tail = data + (blocks - 1) * 8;
    uchar last[8];
    std::memset(last, 0xFF, sizeof last);
    std::memcpy(last, tail, static_cast<size_t>(r));
    // Five to eight remaining bytes fill a whole frame, so the checksum needs one of its own. With
    // len 14, six bytes and two 0xFF go out first, then x.
    if (r > 4) {
        if (!Publish(PidWriteData, last, 8) || !Publish(PidWriteData, &x, 1))
            return BLStatus::Fail;
    } else {
        // One to four remaining bytes are padded to four and share the frame with the checksum.
        // With len 10, the frame is two data bytes, two 0xFF and x.
        last[4] = x;
        if (!Publish(PidWriteData, last, 5))
            return BLStatus::Fail;
    }
    // Both answers are requested on the address identifier, although the data frames used
    // PidWriteData.
    return Acked(PidWriteAddress) && Acked(PidWriteAddress) ? BLStatus::Ok : BLStatus::Fail;
}

uchar LIN_BLProtocol::BL_CheckReadable() { return CheckReadableByRead(); }

TrialRead LIN_BLProtocol::BL_TrialRead(QString* what) { return TrialReadInStep(what); }

uchar LIN_BLProtocol::BL_Resynchronise()
{
    QzUSBAdapter2LIN_Interface* lin = Lin();
    if (!lin)
        return BLStatus::Fail;
    // A loader answers its command's responses in order and takes no new
    // frame before the host has asked for them all: those left are asked for
    // on the command's identifier until none comes. Then the connect's sync
    // frame and its answer, at the rate in force: every publish frame first
    // drops what the adapter still held, and a loader answers the sync frame
    // between any two commands.
    const uchar zeros[8] = {};
    {
        const int t = lin->timeoutMs;
        lin->SetTimeOut(t / 10);
        uchar b = 0;
        // Stops at the first request that brings nothing, and the limit keeps a loader that
        // answers endlessly from holding the loop. A 256-byte read has 34 responses, 32 of data
        // and two ACK frames, so it fits.
        for (int n = 0; n < kMaxLateAnswers && Request(m_lastCommand, &b, 1); ++n)
            LogInfo(QStringLiteral("[LIN_BLProtocol]:Dropped a late answer 0x%1").arg(Hex2(b)));
        lin->SetTimeOut(t);
    }
    bool synced = false;
    for (int attempt = 0; attempt < kConnectAttempts && !synced; ++attempt) {
        const int t = lin->timeoutMs;
        lin->SetTimeOut(t / 10);
        uchar b = 0;
        synced = Publish(PidSync, zeros, 8) && Request(PidSync, &b, 1) && (b == ACK || b == NACK);
        lin->SetTimeOut(t);
    }
    // The link is marked in step only after a sync answer. From then on leftover answers would be
    // expected on PidSync, not on the abandoned command.
    if (synced) {
        NoteInStep();
        m_lastCommand = PidSync;
        return BLStatus::Ok;
    }
    NoteReadFault(QStringLiteral("no answer to the synchronisation frame"));
    return BLStatus::Fail;
}

uchar LIN_BLProtocol::BL_WriteBlock(uint address, int len, const uchar* data)
{
    return WriteBlockAtDefaultRate(address, len, data);
}

uchar LIN_BLProtocol::BL_ReadBlock(uint address, int len, uchar* buf) { return ReadBlockByRead(address, len, buf); }

uchar LIN_BLProtocol::BL_JumpToRun(uint address)
{
    const uchar frame[4] = {static_cast<uchar>(address >> 24), static_cast<uchar>(address >> 16),
                            static_cast<uchar>(address >> 8), static_cast<uchar>(address)};
    if (!StartCommand(PidGo, frame, 4))
        return FirstFrameRefused;
    // A single ACK ends the exchange; nothing further is requested once the jump is accepted.
    return Acked(PidGo) ? BLStatus::Ok : BLStatus::Fail;
}
