#include "protocol/IAP_BLProtocol.h"

#include "link/USB2IAP_Interface.h"
#include "platform/Log.h"
#include "protocol/ProtocolGlobals.h"

#include <QStringList>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

namespace {

constexpr int kAddressEnd = 6;   // [0x01, command, address (4)]
constexpr int kEraseEnd = 10;    // ... length (4)
constexpr int kReadEnd = 8;      // ... count (2)

constexpr int kMaxQueuedReports = 64; // more queued than this: a device that never stops
constexpr uchar kErrorMark = 0xEE;
constexpr int kMaxRepeats = 4;        // repeats of the last answer passed over while waiting for the next
// Answers kept to know a late repeat by: a repeat comes some frames late,
// and a fast loader answers several reads within them.
constexpr size_t kRecentAnswers = 16;
constexpr int kReadOverlap = 8;       // bytes a following read asks for again, at most

void putLE32(std::vector<uchar>& r, size_t at, uint value)
{
    for (size_t i = 0; i < 4; ++i)
        r[at + i] = uchar(value >> (8 * i));
}

std::function<bool(const std::vector<uchar>&)> secondByteIs(uchar value)
{
    return [value](const std::vector<uchar>& a) { return a[1] == value; };
}

void logError(const QString& line) { Log::error(line); }

void logStrayReport() { logError(QStringLiteral("[IAP_BLProtocol]: a report came that answers none of the requests")); }

// A report as the user can look it up: its bytes up to the last one that is
// not 0 (16 at most), and what the loader meant by it where that is known.
QString describeReport(const std::vector<uchar>& r)
{
    size_t used = 0;
    for (size_t i = 0; i < r.size(); ++i)
        if (r[i] != 0)
            used = i + 1;
    used = std::max<size_t>(std::min<size_t>(used, 16), std::min<size_t>(r.size(), 2));
    QStringList bytes;
    for (size_t i = 0; i < used; ++i)
        bytes << QStringLiteral("%1").arg(r[i], 2, 16, QLatin1Char('0')).toUpper();
    QString text = bytes.join(QLatin1Char(' '));
    if (used < r.size() && std::any_of(r.begin() + long(used), r.end(), [](uchar b) { return b != 0; }))
        text += QStringLiteral(" ...");
    if (r.size() >= 3 && r[0] == IAP_BLProtocol::kAnswerId && r[1] == kErrorMark)
        text += QStringLiteral(", the loader's refusal of command 0x%1").arg(r[2], 2, 16, QLatin1Char('0'));
    return text;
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
    // The longest any report may take, and on top of it time for every KB:
    // slow flash takes tens of milliseconds a page, and a late answer would
    // be taken for the answer to the next request.
    const uint64_t kb = (uint64_t(length) + 1023) / 1024;
    return int(std::min<uint64_t>(uint64_t(kChipWorkTimeLimitMs) + kb * uint64_t(kEraseMsPerKB), INT_MAX));
}

std::vector<uchar> IAP_BLProtocol::request(uchar command, uint address, uchar filler) const
{
    std::vector<uchar> r(size_t(m_outLength), filler);
    r[0] = kRequestId;
    r[1] = command;
    putLE32(r, 2, address);
    return r;
}

void IAP_BLProtocol::noteGone(uint address, bool addressKnown)
{
    USB2IAP_Interface* l = link();
    if (!l || !l->LineLost())
        return;
    SetFailureReason(addressKnown ? QStringLiteral("the device is gone at 0x%1").arg(address, 8, 16, QLatin1Char('0'))
                                  : QStringLiteral("the device is gone"));
}

bool IAP_BLProtocol::takeRepeats(int waitMs, uint address, bool addressKnown)
{
    USB2IAP_Interface* l = link();
    if (!l || m_inLength < 1)
        return true;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(waitMs);
    std::vector<uchar> more(size_t(m_inLength), 0);
    for (int i = 0; i < kMaxQueuedReports; ++i) {
        unsigned done = 0;
        bool got = false;
        if (waitMs <= 0) {
            got = l->ReadQueuedReport(more.data(), m_inLength, &done);
        } else {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            got = l->ReadReport(more.data(), m_inLength, &done, int(std::clamp<long long>(left, 1, waitMs)));
        }
        if (!got) {
            if (l->LineLost()) {
                // Whatever the device still had to say is lost with it.
                noteGone(address, addressKnown);
                return false;
            }
            return true;
        }
        // A repeat of the last answer is harmless. Anything else may be the
        // real answer to the last request, which then took an older one.
        // After a failure nothing is known, and what comes is taken quietly.
        const std::vector<uchar> report(more.begin(), more.begin() + std::min<long>(long(done), long(more.size())));
        if (m_lastAnswer.empty() || report == m_lastAnswer || lateRepeatOfOlder(report))
            continue;
        logStrayReport();
        SetFailureReason(QStringLiteral("a report came that answers no request (%1): an answer taken before it "
                                        "may not have been the chip's own")
                             .arg(describeReport(report)));
        return false;
    }
    SetFailureReason(QStringLiteral("the device does not stop sending reports"));
    return false; // a device that never stops sending
}

bool IAP_BLProtocol::lateRepeatOfOlder(const std::vector<uchar>& report) const
{
    // Only where the last request's own answer had to carry known bytes can
    // a report be shown not to be that answer.
    if (m_lastOwnPrefix.empty() || report.size() < 1 + m_lastOwnPrefix.size() ||
        std::equal(m_lastOwnPrefix.begin(), m_lastOwnPrefix.end(), report.begin() + 1))
        return false;
    return std::find(m_recentAnswers.begin(), m_recentAnswers.end(), report) != m_recentAnswers.end();
}

bool IAP_BLProtocol::isRefusal(const std::vector<uchar>& a, uchar command) const
{
    // The loader's refusal: [answer ID, 0xEE, command], nothing after it.
    return a.size() >= 3 && a[1] == kErrorMark && a[2] == command &&
           std::all_of(a.begin() + 3, a.end(), [](uchar b) { return b == 0; });
}

bool IAP_BLProtocol::takenFor(const std::vector<uchar>& req, const std::vector<uchar>& report,
                              const std::function<bool(const std::vector<uchar>&)>& fits) const
{
    // Answers that carry data only: nothing in them says which request they
    // answer, so one equal to an answer to another command is not taken.
    const bool markless = req[1] == Read || req[1] == BootBoundary;
    const bool otherCommands = m_lastCommand != req[1] &&
                               std::find(m_recentAnswers.begin(), m_recentAnswers.end(), report) != m_recentAnswers.end();
    return (!fits || fits(report)) && !(markless && otherCommands);
}

bool IAP_BLProtocol::needsLook(const std::vector<uchar>& req,
                               const std::function<bool(const std::vector<uchar>&)>& fits) const
{
    if (m_lastAnswer.empty())
        return false;
    // A write or erase answer says only "done": a repeat of it taken for
    // the next one's answer is that same answer, and the request's own
    // answer then waits in the queue, where the next look or the settle at
    // the end of the stage judges it.
    if (req[1] == m_lastCommand && (req[1] == Write || req[1] == EraseRange))
        return false;
    // A repeat the request passes over (a following read whose bytes before
    // it differ) costs nothing. One it would take, or fail on, is read away
    // first.
    return isRefusal(m_lastAnswer, req[1]) || takenFor(req, m_lastAnswer, fits);
}

bool IAP_BLProtocol::reject()
{
    m_lastAnswer.clear();
    m_recentAnswers.clear();
    m_lastOwnPrefix.clear();
    m_lastAnswered = false;
    m_readTail.clear();
    return false;
}

bool IAP_BLProtocol::rejectReport(uint address, bool addressKnown)
{
    reject();
    takeRepeats(kRepeatWindowMs, address, addressKnown); // nothing is known: all taken quietly
    return false;
}

int IAP_BLProtocol::settleWaitMs() const
{
    const long long slowest = m_slowestMs[m_lastCommand];
    return int(std::clamp<long long>(2 * slowest + kRepeatWindowMs, kSettleMinMs, kSettleMaxMs));
}

void IAP_BLProtocol::SettleAfterFailure()
{
    reject();
    const QString reason = failureReason();
    SettleAnswers();
    SetFailureReason(reason); // the failure's own reason stays
}

bool IAP_BLProtocol::SettleAnswers()
{
    const int wait = settleWaitMs();
    std::fill(std::begin(m_slowestMs), std::end(m_slowestMs), 0);
    if (takeRepeats(wait, 0, false))
        return true;
    return reject();
}

bool IAP_BLProtocol::exchange(const std::vector<uchar>& req, std::vector<uchar>* answer, int timeLimitMs,
                              const std::function<bool(const std::vector<uchar>&)>& fits)
{
    USB2IAP_Interface* l = link();
    m_errorAnswer = false;
    m_misfit = false;
    if (!l || int(req.size()) != m_outLength || m_outLength < kAddressEnd)
        return reject();
    const uint address = uint(req[2]) | (uint(req[3]) << 8) | (uint(req[4]) << 16) | (uint(req[5]) << 24);
    // The queries carry no address: a failure of theirs names none.
    const bool addressed = req[1] != BootBoundary && req[1] != ProtectionState;
    // A repeat of the last answer comes within the next frames. Where it
    // could pass for this request's answer, the frames are waited for first.
    if (answer && needsLook(req, fits) && !takeRepeats(kRepeatWindowMs, address, addressed))
        return reject();
    // Whatever is queued now answers an earlier request.
    if (!takeRepeats(0, address, addressed))
        return reject();
    m_lastOwnPrefix.clear();
    if (req[1] != Read)
        m_readTail.clear(); // flash may change: the next read starts afresh
    unsigned done = 0;
    if (!l->WriteReport(req.data(), int(req.size()), &done) || done != req.size()) {
        noteGone(address, addressed);
        return reject();
    }
    if (!answer) {
        m_lastAnswer.clear();
        m_recentAnswers.clear();
        m_lastAnswered = true;
        return true;
    }
    if (m_inLength < 3)
        return reject();
    const auto sent = std::chrono::steady_clock::now();
    const int limit = timeLimitMs > 0 ? timeLimitMs : kHidReportTimeLimitMs;
    for (int repeats = 0;; ++repeats) {
        answer->assign(size_t(m_inLength), 0);
        done = 0;
        // A short report leaves bytes the answer is judged by unknown.
        if (!l->ReadReport(answer->data(), m_inLength, &done, limit)) {
            noteGone(address, addressed);
            return reject();
        }
        if (done != unsigned(m_inLength))
            return rejectReport(address, addressed);
        if ((*answer)[0] != kAnswerId) {
            m_errorAnswer = true; // a report of another ID: a refusal, never an answer
            return rejectReport(address, addressed);
        }
        if (isRefusal(*answer, req[1])) {
            m_errorAnswer = true;
            return rejectReport(address, addressed);
        }
        // An answer sent once more, later than it was looked for: this
        // request's own answer follows it.
        if (takenFor(req, *answer, fits))
            break;
        const bool repeat =
            std::find(m_recentAnswers.begin(), m_recentAnswers.end(), *answer) != m_recentAnswers.end();
        if (repeat && repeats < kMaxRepeats)
            continue;
        m_misfit = !repeat;
        return rejectReport(address, addressed);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    m_slowestMs[req[1]] = std::max(m_slowestMs[req[1]], int(std::min<long long>(took.count(), kSettleMaxMs)));
    if (req[1] != m_lastCommand)
        m_recentAnswers.clear(); // a repeat of another command's answer is judged as a stray
    m_lastAnswer = *answer;
    m_lastCommand = req[1];
    m_lastAnswered = true;
    m_recentAnswers.push_back(*answer);
    if (m_recentAnswers.size() > kRecentAnswers)
        m_recentAnswers.pop_front();
    return true;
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
    if (m_inLength < 5 || !exchange(request(BootBoundary, 0), &answer))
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
    return exchange(req, &answer, eraseTimeLimitMs(length), secondByteIs(0x02)) ? BLStatus::Ok : BLStatus::Fail;
}

uchar IAP_BLProtocol::BL_GetProtectionState()
{
    std::vector<uchar> answer;
    const auto fits = [](const std::vector<uchar>& a) { return a[1] == 0xBB || a[1] == 0xA5; };
    if (!exchange(request(ProtectionState, 0), &answer, 0, fits))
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
    // A read that goes on where the last one ended asks again for the bytes
    // just before it, as far as the answer has room for them.
    int overlap = 0;
    if (!m_overlapRefused && !m_readTail.empty() && m_readEnd == address) {
        const int room = std::min(m_inLength - 1, m_outLength - 2) - len;
        overlap = std::max(0, std::min({room, int(m_readTail.size()), int(std::min<uint>(address, 0x7FFFFFFFu))}));
    }
    const uchar status = readOnce(address, len, overlap, buf);
    if (status != BLStatus::Ok && overlap > 0 && m_errorAnswer) {
        // A loader that refuses the longer count: read without, from now on.
        if (readOnce(address, len, 0, buf) != BLStatus::Ok)
            return BLStatus::Fail;
        m_overlapRefused = true;
        return BLStatus::Ok;
    }
    return status;
}

uchar IAP_BLProtocol::readOnce(uint address, int len, int overlap, uchar* buf)
{
    const int count = len + overlap;
    std::vector<uchar> req = request(Read, address - uint(overlap));
    req[6] = uchar(count & 0xFF);
    req[7] = uchar((count >> 8) & 0xFF);
    // The bytes just before this read, which its own answer starts with.
    const std::vector<uchar> before(m_readTail.end() - overlap, m_readTail.end());
    const auto fits = [&before](const std::vector<uchar>& a) {
        return std::equal(before.begin(), before.end(), a.begin() + 1);
    };
    std::vector<uchar> answer;
    if (!exchange(req, &answer, 0, fits)) {
        if (m_misfit && overlap > 0)
            logError(QStringLiteral("[IAP_BLProtocol::BL_READ]: the answer for 0x%1 does not hold the bytes read before it")
                         .arg(address, 8, 16, QLatin1Char('0')));
        return BLStatus::Fail;
    }
    m_lastOwnPrefix = before;
    std::memcpy(buf, answer.data() + 1 + overlap, size_t(len));
    const int keep = std::min(kReadOverlap, count);
    m_readTail.assign(answer.begin() + 1 + count - keep, answer.begin() + 1 + count);
    m_readEnd = address + uint(len);
    return BLStatus::Ok;
}

uchar IAP_BLProtocol::BL_ReadBlock(uint address, int len, uchar* buf)
{
    // The answer carries input length - 2 bytes; a block longer than that
    // cannot come back whole, and a part of it must not pass for all of it.
    if (!buf || len < 1 || len > m_inLength - 2)
        return BLStatus::Fail;
    std::vector<uchar> answer;
    if (!exchange(request(ReadBlock, address), &answer, 0, secondByteIs(0x02)))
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
    return exchange(req, &answer, 0, secondByteIs(0x02)) ? BLStatus::Ok : BLStatus::Fail;
}

uchar IAP_BLProtocol::BL_WriteBlock(uint address, int len, const uchar* data)
{
    // A block the report cannot hold whole is refused rather than cut.
    if (!data || len < 1 || len + kAddressEnd > m_outLength)
        return BLStatus::Fail;
    std::vector<uchar> req = request(WriteBlock, address, 0x00);
    std::memcpy(req.data() + kAddressEnd, data, size_t(len));
    std::vector<uchar> answer;
    // An option-byte write may take the flash with it (leaving read protection).
    return exchange(req, &answer, kChipWorkTimeLimitMs, secondByteIs(0x03)) ? BLStatus::Ok : BLStatus::Fail;
}

uchar IAP_BLProtocol::BL_JumpToRun(uint address)
{
    // The loader leaves at once and answers nothing.
    return exchange(request(Go, address), nullptr) ? BLStatus::Ok : BLStatus::Fail;
}

void IAP_BLProtocol::SetDownloadSize(int bytes) { StoreDownloadSize(bytes); }
void IAP_BLProtocol::SetUploadSize(int bytes) { StoreUploadSize(bytes); }
