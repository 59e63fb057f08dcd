// The HID IAP protocol: the exact output report of every operation, how each
// answer is judged, and the size checks, against a recording HID link.
#include "protocol/IAP_BLProtocol.h"
#include "protocol/ProtocolGlobals.h"
#include "tests/protocol/RecordingHidLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

using Bytes = std::vector<unsigned char>;

// Sets the report-length globals for one test and puts them back.
struct ReportLengths {
    int oldOut, oldIn;
    ReportLengths(int out, int in) : oldOut(g_HidOutputReportLength), oldIn(g_HidInputReportLength)
    {
        g_HidOutputReportLength = out;
        g_HidInputReportLength = in;
    }
    ~ReportLengths()
    {
        g_HidOutputReportLength = oldOut;
        g_HidInputReportLength = oldIn;
    }
};

struct Fixture {
    ReportLengths lengths;
    IAP_BLProtocol protocol;
    RecordingHidLink* link;
    Fixture(int out = 64, int in = 64) : lengths(out, in), protocol(InterfaceKind::Serial), link(new RecordingHidLink)
    {
        protocol.ReplaceTransport(link);
    }
};

// A report of n bytes: the given head, then fill.
Bytes report(Bytes head, size_t n, unsigned char fill = 0)
{
    head.resize(n, fill);
    return head;
}

Bytes answer(Bytes head, size_t n = 64) { return report(std::move(head), n); }

// Reads that waited for an answer (not the short looks for late reports).
int answerReads(const RecordingHidLink& link)
{
    return int(std::count_if(link.readLimits.begin(), link.readLimits.end(),
                             [](int ms) { return ms >= kHidReportTimeLimitMs; }));
}

} // namespace

TEST(IapProtocol, SizesComeFromTheReportLengths)
{
    Fixture f(64, 64);
    EXPECT_EQ(f.protocol.downloadSize, 58);
    EXPECT_EQ(f.protocol.uploadSize, 56);
    f.protocol.SetDownloadSize(48);
    f.protocol.SetUploadSize(40);
    EXPECT_EQ(f.protocol.downloadSize, 48);
    EXPECT_EQ(f.protocol.uploadSize, 40);

    // Kind 1 makes the HID link; others make none, and every exchange fails.
    ReportLengths l(64, 64);
    IAP_BLProtocol usb(InterfaceKind::UsbDevice);
    EXPECT_NE(dynamic_cast<USB2IAP_Interface*>(usb.transport), nullptr);
    IAP_BLProtocol none(InterfaceKind::UsbAdapter);
    EXPECT_EQ(none.transport, nullptr);
    int boundary = 0;
    uchar buf[8];
    EXPECT_EQ(none.BL_GetBootBoundary(&boundary), 20);
    EXPECT_EQ(none.BL_READ(0x08000000u, 4, buf), 20);
    EXPECT_EQ(none.BL_GetID(buf), 20);
}

// One row per operation: the report it sends, the answer it gets, the result.
TEST(IapProtocol, ReportOfEveryOperation)
{
    static const uchar data[3] = {0xA1, 0xB2, 0xC3};
    struct Row {
        const char* what;
        std::function<int(IAP_BLProtocol&, uchar* out)> call;
        Bytes request;                 // the whole output report
        std::vector<Bytes> answers;    // scripted input reports
        int result;
        Bytes out;                     // what the call hands back
    };
    const Bytes accepted = answer({0x02, 0x02});
    const Bytes refused = answer({0x1F, 0x1F});
    const Bytes okBlock = answer({0x02, 0x03});
    Bytes readAnswer = answer({0x02, 0x11, 0x22, 0x33, 0x44});
    Bytes blockAnswer = answer({0x02, 0x02, 0x55, 0x66, 0x77});
    const std::vector<Row> rows = {
        {"read block", [](IAP_BLProtocol& p, uchar* o) { return p.BL_ReadBlock(0x1FFFF800u, 3, o); },
         report({0x01, 0x01, 0x00, 0xF8, 0xFF, 0x1F}, 64), {blockAnswer}, 0, {0x55, 0x66, 0x77}},
        {"read block refused (byte 1)", [](IAP_BLProtocol& p, uchar* o) { return p.BL_ReadBlock(0x1FFFF800u, 3, o); },
         report({0x01, 0x01, 0x00, 0xF8, 0xFF, 0x1F}, 64), {answer({0x02, 0x1F})}, 20, {}},
        {"erase range", [](IAP_BLProtocol& p, uchar*) { return p.BL_EraseRange(0x08002000u, 0x1800); },
         report({0x01, 0x02, 0x00, 0x20, 0x00, 0x08, 0x00, 0x18, 0x00, 0x00}, 64), {accepted}, 0, {}},
        {"erase refused", [](IAP_BLProtocol& p, uchar*) { return p.BL_EraseRange(0x08002000u, 0x1800); },
         report({0x01, 0x02, 0x00, 0x20, 0x00, 0x08, 0x00, 0x18, 0x00, 0x00}, 64), {refused}, 20, {}},
        {"erase answer byte 0 wrong", [](IAP_BLProtocol& p, uchar*) { return p.BL_EraseRange(0x08002000u, 4); },
         report({0x01, 0x02, 0x00, 0x20, 0x00, 0x08, 0x04}, 64), {answer({0x01, 0x02})}, 20, {}},
        {"write: 0xFF after the data", [](IAP_BLProtocol& p, uchar*) { return p.BL_WRITE(0x08003000u, 3, data, 50); },
         report({0x01, 0x03, 0x00, 0x30, 0x00, 0x08, 0xA1, 0xB2, 0xC3}, 64, 0xFF), {accepted}, 0, {}},
        {"write refused", [](IAP_BLProtocol& p, uchar*) { return p.BL_WRITE(0x08003000u, 3, data, 0); },
         report({0x01, 0x03, 0x00, 0x30, 0x00, 0x08, 0xA1, 0xB2, 0xC3}, 64, 0xFF), {okBlock}, 20, {}},
        {"go: no answer read", [](IAP_BLProtocol& p, uchar*) { return p.BL_JumpToRun(0x08002000u); },
         report({0x01, 0x04, 0x00, 0x20, 0x00, 0x08}, 64), {}, 0, {}},
        {"boot boundary", [](IAP_BLProtocol& p, uchar* o) {
             int b = 0;
             const int r = p.BL_GetBootBoundary(&b);
             std::memcpy(o, &b, 4);
             return r;
         },
         report({0x01, 0x05}, 64), {answer({0x02, 0x00, 0x40, 0x00, 0x08})}, 0, {0x00, 0x40, 0x00, 0x08}},
        {"write block: zero after the data", [](IAP_BLProtocol& p, uchar*) { return p.BL_WriteBlock(0x1FFFF800u, 3, data); },
         report({0x01, 0x06, 0x00, 0xF8, 0xFF, 0x1F, 0xA1, 0xB2, 0xC3}, 64, 0x00), {okBlock}, 0, {}},
        {"write block answered as a write", [](IAP_BLProtocol& p, uchar*) { return p.BL_WriteBlock(0x1FFFF800u, 3, data); },
         report({0x01, 0x06, 0x00, 0xF8, 0xFF, 0x1F, 0xA1, 0xB2, 0xC3}, 64, 0x00), {accepted}, 20, {}},
        {"read", [](IAP_BLProtocol& p, uchar* o) { return p.BL_READ(0x08004000u, 4, o); },
         report({0x01, 0x07, 0x00, 0x40, 0x00, 0x08, 0x04, 0x00}, 64), {readAnswer}, 0, {0x11, 0x22, 0x33, 0x44}},
        {"read of 300 bytes would need two count bytes", [](IAP_BLProtocol& p, uchar*) {
             static uchar big[600];
             return p.BL_READ(0x08004000u, 300, big);
         }, {}, {}, 20, {}},
        {"read refused (byte 0)", [](IAP_BLProtocol& p, uchar* o) { return p.BL_READ(0x08004000u, 4, o); },
         report({0x01, 0x07, 0x00, 0x40, 0x00, 0x08, 0x04, 0x00}, 64), {refused}, 20, {}},
        {"protection 0xBB", [](IAP_BLProtocol& p, uchar*) { return p.BL_GetProtectionState(); },
         report({0x01, 0x08}, 64), {answer({0x02, 0xBB})}, 0, {}},
        {"protection 0xA5", [](IAP_BLProtocol& p, uchar*) { return p.BL_GetProtectionState(); },
         report({0x01, 0x08}, 64), {answer({0x02, 0xA5})}, 1, {}},
        {"protection other", [](IAP_BLProtocol& p, uchar*) { return p.BL_GetProtectionState(); },
         report({0x01, 0x08}, 64), {answer({0x02, 0x00})}, 20, {}},
        {"short answer", [](IAP_BLProtocol& p, uchar* o) { return p.BL_READ(0x08004000u, 4, o); },
         report({0x01, 0x07, 0x00, 0x40, 0x00, 0x08, 0x04, 0x00}, 64), {Bytes{0x02, 0x11, 0x22, 0x33, 0x44}}, 20, {}},
        {"no answer in time", [](IAP_BLProtocol& p, uchar*) { return p.BL_EraseRange(0x08002000u, 4); },
         report({0x01, 0x02, 0x00, 0x20, 0x00, 0x08, 0x04}, 64), {Bytes{}}, 20, {}},
        // Not implemented: fail without a report.
        {"reserved 19", [](IAP_BLProtocol& p, uchar*) { return p.BL_IapReserved19(1, 2, 3); }, {}, {}, 20, {}},
        {"reserved 22", [](IAP_BLProtocol& p, uchar*) { return p.BL_IapReserved22(1, 2, 3); }, {}, {}, 20, {}},
        {"reserved 23", [](IAP_BLProtocol& p, uchar*) { return p.BL_IapReserved23(1); }, {}, {}, 20, {}},
        {"reserved 24", [](IAP_BLProtocol& p, uchar*) { return p.BL_IapReserved24(); }, {}, {}, 20, {}},
        // The base's success without traffic.
        {"connect", [](IAP_BLProtocol& p, uchar*) { return p.BL_Connect(); }, {}, {}, 0, {}},
        {"get command", [](IAP_BLProtocol& p, uchar*) { return p.BL_GetCommand(); }, {}, {}, 0, {}},
        {"erase command listed", [](IAP_BLProtocol& p, uchar*) { return p.BL_CheckEraseCommand(); }, {}, {}, 1, {}},
        {"readout unprotect", [](IAP_BLProtocol& p, uchar*) { return p.BL_ReadoutUnprotect(); }, {}, {}, 0, {}},
        // HID IAP erases ranges only: a mass erase is refused, never reported done.
        {"mass erase refused", [](IAP_BLProtocol& p, uchar*) { return p.BL_MassErase(4); }, {}, {}, 20, {}},
    };
    for (const Row& row : rows) {
        Fixture f;
        for (const Bytes& a : row.answers)
            f.link->answers.push_back(a);
        uchar out[64];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(row.call(f.protocol, out), row.result) << row.what;
        if (row.request.empty()) {
            EXPECT_TRUE(f.link->written.empty()) << row.what << ": no report expected";
        } else {
            ASSERT_EQ(f.link->written.size(), 1u) << row.what;
            EXPECT_EQ(f.link->written[0], row.request) << row.what;
        }
        // Each answer is read once. With no answer before it there is no
        // repeat to look for; an answer refused is followed by one look that
        // reads away its repeats.
        const auto looks = size_t(std::count(f.link->readLimits.begin(), f.link->readLimits.end(),
                                             IAP_BLProtocol::kRepeatWindowMs));
        EXPECT_EQ(answerReads(*f.link), int(row.answers.size())) << row.what;
        EXPECT_EQ(f.link->readLimits.size() - looks, row.answers.size()) << row.what;
        EXPECT_EQ(looks, row.result == 20 && !row.answers.empty() && !row.answers.front().empty() ? 1u : 0u)
            << row.what;
        for (int len : f.link->readLengths)
            EXPECT_EQ(len, 64) << row.what;
        EXPECT_EQ(Bytes(out, out + row.out.size()), row.out) << row.what;
        if (row.result != 0) {
            for (size_t i = 0; i < 8; ++i)
                EXPECT_EQ(out[i], 0xEE) << row.what << ": output changed on failure";
        }
    }
}

TEST(IapProtocol, WritesFitTheOutputReport)
{
    Fixture f(64, 64);
    std::vector<uchar> data(59, 0x5A);
    EXPECT_EQ(f.protocol.BL_WRITE(0x08002000u, 59, data.data(), 0), 20);
    EXPECT_EQ(f.protocol.BL_WRITE(0x08002000u, 0, data.data(), 0), 20);
    EXPECT_EQ(f.protocol.BL_WRITE(0x08002000u, 4, nullptr, 0), 20);
    EXPECT_TRUE(f.link->written.empty());
    f.link->answers.push_back(answer({0x02, 0x02}));
    EXPECT_EQ(f.protocol.BL_WRITE(0x08002000u, 58, data.data(), 0), 0);
    ASSERT_EQ(f.link->written.size(), 1u);
    EXPECT_EQ(f.link->written[0], report({0x01, 0x03, 0x00, 0x20, 0x00, 0x08}, 64, 0x5A));

    // A write block longer than the report is refused, not cut.
    EXPECT_EQ(f.protocol.BL_WriteBlock(0x1FFFF800u, 59, data.data()), 20);
    EXPECT_EQ(f.protocol.BL_WriteBlock(0x1FFFF800u, 0, data.data()), 20);
    EXPECT_EQ(f.link->written.size(), 1u);
}

TEST(IapProtocol, ReadsFitTheInputReport)
{
    // Output 64, input 32: the answer bounds a read, not the request.
    Fixture f(64, 32);
    std::vector<uchar> buf(128, 0);
    EXPECT_EQ(f.protocol.BL_READ(0x08000000u, 32, buf.data()), 20);
    EXPECT_EQ(f.protocol.BL_READ(0x08000000u, 0, buf.data()), 20);
    EXPECT_EQ(f.protocol.BL_ReadBlock(0x1FFFF800u, 31, buf.data()), 20);
    EXPECT_EQ(f.protocol.BL_ReadBlock(0x1FFFF800u, 0, buf.data()), 20);
    EXPECT_TRUE(f.link->written.empty());
    Bytes a = answer({0x02}, 32);
    for (size_t i = 1; i < a.size(); ++i)
        a[i] = uchar(i);
    f.link->answers.push_back(a);
    EXPECT_EQ(f.protocol.BL_READ(0x08000000u, 31, buf.data()), 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 31), Bytes(a.begin() + 1, a.end()));
    EXPECT_EQ(buf[31], 0) << "nothing past the count";

    Fixture g(64, 64);
    g.link->answers.push_back(answer({0x02}));
    EXPECT_EQ(g.protocol.BL_READ(0x08000000u, 62, buf.data()), 0);
    EXPECT_EQ(g.protocol.BL_READ(0x08000000u, 64, buf.data()), 20);
    // 100 bytes cannot come back in one 64-byte answer.
    EXPECT_EQ(g.protocol.BL_ReadBlock(0x1FFFF800u, 100, buf.data()), 20);
    EXPECT_EQ(g.link->written.size(), 1u);
}

// Waits for chip work grow with it; answers that need none wait the short
// limit, so a dead device is given up on in seconds.
TEST(IapProtocol, WaitsGrowWithTheChipWork)
{
    struct Row {
        uint length;
        int ms;
    };
    for (const Row& r : {Row{0, 120000}, Row{1, 120100}, Row{1024, 120100}, Row{1025, 120200},
                         Row{64 * 1024, 126400}, Row{128 * 1024, 132800}, Row{1024 * 1024, 222400}})
        EXPECT_EQ(IAP_BLProtocol::eraseTimeLimitMs(r.length), r.ms) << r.length;

    Fixture f;
    static const uchar data[2] = {1, 2};
    uchar buf[4];
    f.link->answers = {answer({0x02, 0x02}), answer({0x02, 0x03}), answer({0x02}), answer({0x02, 0x02}),
                       answer({0x02, 0xA5}), answer({0x02, 0x00, 0x20, 0x00, 0x08})};
    int boundary = 0;
    ASSERT_EQ(f.protocol.BL_EraseRange(0x08002000u, 64 * 1024), 0);
    ASSERT_EQ(f.protocol.BL_WriteBlock(0x1FFFF800u, 2, data), 0);
    ASSERT_EQ(f.protocol.BL_READ(0x08002000u, 4, buf), 0);
    ASSERT_EQ(f.protocol.BL_WRITE(0x08002000u, 2, data, 0), 0);
    ASSERT_EQ(f.protocol.BL_GetProtectionState(), 1);
    ASSERT_EQ(f.protocol.BL_GetBootBoundary(&boundary), 0);
    EXPECT_EQ(f.link->readLimits, (std::vector<int>{126400, 120000, 5000, 5000, 5000, 5000}))
        << "erase, option-byte write (it may erase the flash), then answers that need no chip work; "
           "no request here could take a repeat of the answer before it, so no look";
}

// The loader's error answer, a report of another ID and an answer of the
// wrong kind are never taken, whatever the request.
TEST(IapProtocol, AnswersThatAreNotTheRequestsOwn)
{
    static const uchar data[2] = {1, 2};
    struct Call {
        const char* what;
        uchar command;
        std::function<int(IAP_BLProtocol&, uchar*)> run;
    };
    const std::vector<Call> calls = {
        {"read block", 0x01, [](IAP_BLProtocol& p, uchar* o) { return p.BL_ReadBlock(0x1FFFF800u, 4, o); }},
        {"erase", 0x02, [](IAP_BLProtocol& p, uchar*) { return p.BL_EraseRange(0x08002000u, 1024); }},
        {"write", 0x03, [](IAP_BLProtocol& p, uchar*) { return p.BL_WRITE(0x08002000u, 2, data, 0); }},
        {"boundary", 0x05, [](IAP_BLProtocol& p, uchar* o) {
             int b = 0;
             const int r = p.BL_GetBootBoundary(&b);
             if (r == 0)
                 std::memcpy(o, &b, 4);
             return r;
         }},
        {"write block", 0x06, [](IAP_BLProtocol& p, uchar*) { return p.BL_WriteBlock(0x1FFFF800u, 2, data); }},
        {"read", 0x07, [](IAP_BLProtocol& p, uchar* o) { return p.BL_READ(0x08002000u, 4, o); }},
        {"protection", 0x08, [](IAP_BLProtocol& p, uchar*) { return p.BL_GetProtectionState(); }},
    };
    for (const Call& c : calls) {
        const std::vector<std::pair<const char*, Bytes>> bad = {
            {"error answer", answer({0x02, 0xEE, c.command})},
            {"another report ID", answer({0x5A, 0x02, 0x03, 0xA5, 0x00, 0x20, 0x00, 0x08})},
            {"no report ID", answer({0x00, 0x02, 0x03, 0xA5})},
        };
        for (const auto& [kind, a] : bad) {
            Fixture f;
            f.link->answers.push_back(a);
            uchar out[8];
            std::memset(out, 0x77, sizeof out);
            EXPECT_EQ(c.run(f.protocol, out), 20) << c.what << ", " << kind;
            EXPECT_FALSE(f.protocol.lastRequestAnswered()) << c.what << ", " << kind;
            EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0x77)) << c.what << ", " << kind << ": nothing handed back";
        }
    }
    // Data that merely start like an error answer are data.
    Fixture f;
    f.link->answers.push_back(answer({0x02, 0xEE, 0x07, 0x01}));
    uchar out[4] = {};
    EXPECT_EQ(f.protocol.BL_READ(0x08002000u, 4, out), 0);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xEE, 0x07, 0x01, 0x00}));
    EXPECT_TRUE(f.protocol.lastRequestAnswered());
    // Protection: only the two states count as an answer.
    Fixture g;
    g.link->answers.push_back(answer({0x02, 0x00}));
    EXPECT_EQ(g.protocol.BL_GetProtectionState(), 20);
    EXPECT_FALSE(g.protocol.lastRequestAnswered());
}

// Reports that were already waiting answer an earlier request: they are
// taken away before the request goes out. One that is not a repeat of the
// last answer shows that answer may have been an older one.
TEST(IapProtocol, QueuedReportsNeverAnswerTheNextRequest)
{
    static const uchar data[2] = {1, 2};
    const Bytes accepted = answer({0x02, 0x02});
    Fixture f;
    uchar buf[4] = {};
    // A late answer from before: taken away, the read gets its own.
    f.link->queued = {accepted};
    f.link->answers = {answer({0x02, 0x11, 0x22, 0x33, 0x44})};
    ASSERT_EQ(f.protocol.BL_READ(0x08002000u, 4, buf), 0);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(f.link->queuedTaken, 1);

    // The same answer once more: harmless.
    f.link->queued = {answer({0x02, 0x11, 0x22, 0x33, 0x44})};
    f.link->answers = {accepted};
    EXPECT_EQ(f.protocol.BL_WRITE(0x08002000u, 2, data, 0), 0);

    // Another report: the write's answer may have been an older one. The
    // next request fails before it goes out.
    const size_t sent = f.link->written.size();
    f.link->queued = {answer({0x02, 0xEE, 0x03})};
    f.link->answers = {accepted};
    EXPECT_EQ(f.protocol.BL_WRITE(0x08002000u, 2, data, 0), 20);
    EXPECT_EQ(f.link->written.size(), sent);
    EXPECT_FALSE(f.protocol.lastRequestAnswered());
    // Nothing is known after a failure: what comes then is taken quietly.
    f.link->queued = {answer({0x02, 0x99})};
    EXPECT_EQ(f.protocol.BL_WRITE(0x08002000u, 2, data, 0), 0);

    // At the end of an operation the same check covers its last answer.
    EXPECT_TRUE(f.protocol.SettleAnswers());
    f.link->queued = {accepted};
    EXPECT_TRUE(f.protocol.SettleAnswers()) << "a repeat";
    f.link->queued = {answer({0x02, 0x1F})};
    EXPECT_FALSE(f.protocol.SettleAnswers());

    // The last answer sent again just after the queue was emptied: passed
    // over, the request's own answer follows. Anything else that does not
    // fit ends the request at once.
    Fixture r;
    const Bytes readAnswer = answer({0x02, 0x11, 0x22, 0x33, 0x44});
    r.link->answers = {readAnswer, readAnswer, accepted};
    ASSERT_EQ(r.protocol.BL_READ(0x08002000u, 4, buf), 0);
    EXPECT_EQ(r.protocol.BL_WRITE(0x08002000u, 2, data, 0), 0);
    EXPECT_EQ(answerReads(*r.link), 3);
    r.link->answers = {answer({0x02, 0x05}), accepted};
    EXPECT_EQ(r.protocol.BL_WRITE(0x08002000u, 2, data, 0), 20);
    EXPECT_EQ(answerReads(*r.link), 4);

    // A device that never stops sending.
    Fixture g;
    for (int i = 0; i < 100; ++i)
        g.link->queued.push_back(answer({0x02, uchar(i)}));
    g.link->answers = {accepted};
    EXPECT_EQ(g.protocol.BL_WRITE(0x08002000u, 2, data, 0), 20);
    EXPECT_TRUE(g.link->written.empty());
}

// What comes shortly after an answer: where the next request could take a
// repeat of it for its own answer, the next frames are looked at before the
// request goes out; a repeat is read away, anything else fails the request
// and is named. The end of an operation waits longer, for what a loader one
// answer behind still sends.
TEST(IapProtocol, WhatComesAfterAnAnswer)
{
    static const uchar data[2] = {1, 2};
    const Bytes block = answer({0x02, 0x02, 0x55, 0x66, 0x77});
    const Bytes accepted = answer({0x02, 0x02});
    const Bytes refusal = answer({0x02, 0xEE, 0x03});
    struct Row {
        const char* what;
        std::vector<Bytes> later; // reports that come within the next frames
        int result;
        QString reason;           // the failure reason, whole
    };
    const std::vector<Row> rows = {
        {"nothing", {}, 0, ""},
        {"a repeat", {block}, 0, ""},
        {"two repeats", {block, block}, 0, ""},
        {"a refusal: the answer taken may be an older one", {refusal}, 20,
         "a report came that answers no request (02 EE 03, the loader's refusal of command 0x03): "
         "an answer taken before it may not have been the chip's own"},
        {"a repeat, then another report", {block, answer({0x02, 0x02, 0x00, 0x01})}, 20,
         "a report came that answers no request (02 02 00 01): an answer taken before it may not have "
         "been the chip's own"},
    };
    for (const Row& r : rows) {
        // A block read's answer carries data and no address: a repeat of it
        // would pass for the next block's.
        Fixture f;
        uchar buf[4] = {};
        f.link->answers = {block, answer({0x02, 0x02, 0x01, 0x02, 0x03, 0x04})};
        ASSERT_EQ(f.protocol.BL_ReadBlock(0x1FFFF800u, 4, buf), 0) << r.what;
        f.link->later = {r.later.begin(), r.later.end()};
        EXPECT_EQ(f.protocol.BL_ReadBlock(0x1FFFF810u, 4, buf), r.result) << r.what;
        EXPECT_EQ(f.protocol.failureReason(), r.reason) << r.what;
        EXPECT_TRUE(f.link->later.empty()) << r.what << ": every report looked at";
        EXPECT_EQ(f.protocol.lastRequestAnswered(), r.result == 0) << r.what;
        if (r.result == 0) {
            EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x01, 0x02, 0x03, 0x04})) << r.what << ": the block's own data";
            EXPECT_EQ(f.link->written.size(), 2u) << r.what;
        } else {
            EXPECT_EQ(f.link->written.size(), 1u) << r.what << ": the request does not go out";
        }
        // The look waits at least two frames.
        const auto look = std::find_if(f.link->readLimits.begin(), f.link->readLimits.end(),
                                       [](int ms) { return ms < kHidReportTimeLimitMs; });
        ASSERT_NE(look, f.link->readLimits.end()) << r.what;
        EXPECT_GE(*look, 2) << r.what;

        // The same reports left at the end of an operation.
        Fixture g;
        g.link->answers = {accepted};
        ASSERT_EQ(g.protocol.BL_WRITE(0x08002000u, 2, data, 0), 0) << r.what;
        g.link->later = {r.later.begin(), r.later.end()};
        for (Bytes& b : g.link->later)
            if (b == block)
                b = accepted; // a repeat of this answer
        EXPECT_EQ(g.protocol.SettleAnswers(), r.result == 0) << r.what;
        EXPECT_EQ(g.protocol.failureReason(), r.reason) << r.what;
        EXPECT_GE(g.link->readLimits.back(), IAP_BLProtocol::kSettleMinMs) << r.what;
    }
}

namespace {

uchar flashByte(uint address) { return uchar(address * 7u + 3u); }

// The answer of a loader that reads count bytes at address.
Bytes readAnswerOf(uint address, int count)
{
    Bytes a(64, 0);
    a[0] = 0x02;
    for (int i = 0; i < count; ++i)
        a[size_t(1 + i)] = flashByte(address + uint(i));
    return a;
}

// The same over flash that holds one byte value everywhere.
Bytes flatAnswer(int count, uchar value = 0xFF)
{
    Bytes a(64, 0);
    a[0] = 0x02;
    std::fill_n(a.begin() + 1, count, value);
    return a;
}

} // namespace

// Which requests look for a repeat of the answer before them: those that
// could take it for their own answer. Writes after writes and erases after
// erases do not (a repeat is the same "done"; their own answer is judged by
// the next look or the settle), nor does a read whose bytes before it a
// repeat would not carry. Where a look is made, a repeat within it is read
// away and the request gets its own answer.
TEST(IapProtocol, LooksOnlyWhereARepeatCouldPass)
{
    static const uchar data[2] = {1, 2};
    constexpr uint kA = 0x08002000u;
    const Bytes accepted = answer({0x02, 0x02});
    const Bytes okBlock = answer({0x02, 0x03});
    using Call = std::function<int(IAP_BLProtocol&, uchar*)>;
    const Call write = [](IAP_BLProtocol& p, uchar*) { return p.BL_WRITE(kA, 2, data, 0); };
    const Call erase = [](IAP_BLProtocol& p, uchar*) { return p.BL_EraseRange(kA, 1024); };
    const Call readFirst = [](IAP_BLProtocol& p, uchar* o) { return p.BL_READ(kA, 56, o); };
    const Call readNext = [](IAP_BLProtocol& p, uchar* o) { return p.BL_READ(kA + 56, 56, o); };
    const Call readElsewhere = [](IAP_BLProtocol& p, uchar* o) { return p.BL_READ(kA + 0x1000, 56, o); };
    const Call readBlock = [](IAP_BLProtocol& p, uchar* o) { return p.BL_ReadBlock(0x1FFFF800u, 4, o); };
    const Call writeBlock = [](IAP_BLProtocol& p, uchar*) { return p.BL_WriteBlock(0x1FFFF800u, 2, data); };
    const Call protection = [](IAP_BLProtocol& p, uchar*) { return p.BL_GetProtectionState() == 1 ? 0 : 20; };
    const Call boundary = [](IAP_BLProtocol& p, uchar*) {
        int b = 0;
        return p.BL_GetBootBoundary(&b);
    };
    struct Row {
        const char* what;
        Call first, second;
        Bytes firstAnswer, secondAnswer;
        bool look;
    };
    const std::vector<Row> rows = {
        {"write after write", write, write, accepted, accepted, false},
        {"erase after erase", erase, erase, accepted, accepted, false},
        {"write after erase", erase, write, accepted, accepted, true},
        {"read after write", write, readFirst, accepted, readAnswerOf(kA, 56), false},
        {"following read", readFirst, readNext, readAnswerOf(kA, 56), readAnswerOf(kA + 50, 62), false},
        {"following read over flat flash", readFirst, readNext, flatAnswer(56), flatAnswer(62, 0xFF), true},
        {"read elsewhere", readFirst, readElsewhere, readAnswerOf(kA, 56), readAnswerOf(kA + 0x1000, 56), true},
        {"block after block", readBlock, readBlock, answer({0x02, 0x02, 9, 8, 7, 6}), answer({0x02, 0x02, 1, 2, 3, 4}),
         true},
        {"option bytes after option bytes", writeBlock, writeBlock, okBlock, okBlock, true},
        {"boundary after protection", protection, boundary, answer({0x02, 0xA5}),
         answer({0x02, 0x00, 0x20, 0x00, 0x08}), false},
        {"boundary after boundary", boundary, boundary, answer({0x02, 0x00, 0x20, 0x00, 0x08}),
         answer({0x02, 0x00, 0x30, 0x00, 0x08}), true},
    };
    for (const Row& r : rows) {
        Fixture f;
        uchar buf[64] = {};
        f.link->answers = {r.firstAnswer, r.secondAnswer};
        ASSERT_EQ(r.first(f.protocol, buf), 0) << r.what;
        // A repeat of the first answer follows within the next frames.
        f.link->later = {r.firstAnswer};
        ASSERT_EQ(r.second(f.protocol, buf), 0) << r.what;
        const auto looks = f.link->readLimits.size() - size_t(answerReads(*f.link));
        EXPECT_EQ(looks > 0, r.look) << r.what;
        EXPECT_EQ(f.link->later.empty(), r.look) << r.what << ": the repeat read away";
        EXPECT_EQ(answerReads(*f.link), 2) << r.what;
    }
}

// The settle waits for a trailing answer as long as the slowest answer to
// the last command took, twice over, within its bounds.
TEST(IapProtocol, SettleWaitFollowsTheSlowestAnswer)
{
    static const uchar data[2] = {1, 2};
    Fixture f;
    EXPECT_EQ(f.protocol.settleWaitMs(), IAP_BLProtocol::kSettleMinMs);
    f.link->answerDelayMs = 40;
    f.link->answers = {answer({0x02, 0x02})};
    ASSERT_EQ(f.protocol.BL_WRITE(0x08002000u, 2, data, 0), 0);
    EXPECT_GE(f.protocol.settleWaitMs(), 2 * 40 + IAP_BLProtocol::kRepeatWindowMs);
    EXPECT_LE(f.protocol.settleWaitMs(), IAP_BLProtocol::kSettleMaxMs);
    EXPECT_TRUE(f.protocol.SettleAnswers());
    EXPECT_EQ(f.protocol.settleWaitMs(), IAP_BLProtocol::kSettleMinMs) << "each operation measures its own";
}

// A device that leaves the system: the failure says so, at the address the
// request was for (the queries carry none), and nothing is taken.
TEST(IapProtocol, DeviceGoneIsTheFailureReason)
{
    static const uchar data[2] = {1, 2};
    uchar buf[4];
    struct Row {
        const char* what;
        std::function<int(IAP_BLProtocol&)> call;
        QString reason;
    };
    const std::vector<Row> rows = {
        {"write", [&](IAP_BLProtocol& p) { return p.BL_WRITE(0x08002A40u, 2, data, 0); },
         "the device is gone at 0x08002a40"},
        {"read", [&](IAP_BLProtocol& p) { return p.BL_READ(0x08003000u, 4, buf); },
         "the device is gone at 0x08003000"},
        {"erase", [&](IAP_BLProtocol& p) { return p.BL_EraseRange(0x08002000u, 1024); },
         "the device is gone at 0x08002000"},
        {"boundary query", [&](IAP_BLProtocol& p) {
             int b = 0;
             return p.BL_GetBootBoundary(&b);
         }, "the device is gone"},
        {"protection query", [&](IAP_BLProtocol& p) { return p.BL_GetProtectionState(); }, "the device is gone"},
    };
    for (const Row& r : rows) {
        Fixture f;
        f.link->goneAfterScript = true;
        EXPECT_EQ(r.call(f.protocol), 20) << r.what;
        EXPECT_EQ(f.protocol.failureReason(), r.reason) << r.what;
        EXPECT_TRUE(f.link->LineLost()) << r.what;
    }
    // Gone right after the answer: what it may still have sent is lost
    // too, and the end of the stage says so.
    Fixture g;
    g.link->answers = {answer({0x02, 0x02})};
    g.link->goneAfterScript = true;
    EXPECT_EQ(g.protocol.BL_WRITE(0x08002A40u, 2, data, 0), 0);
    EXPECT_FALSE(g.protocol.SettleAnswers());
    EXPECT_EQ(g.protocol.failureReason(), QString("the device is gone"));
}

namespace {

uint le32At(const Bytes& r, size_t at)
{
    return uint(r[at]) | (uint(r[at + 1]) << 8) | (uint(r[at + 2]) << 16) | (uint(r[at + 3]) << 24);
}

} // namespace

// A read that follows the last one asks again for the bytes just before it
// (the answer has room for them), so an answer that is not its own (an older
// one, garbage under the answer ID, an error answer) is caught by them.
TEST(IapProtocol, FollowingReadsCheckTheBytesBeforeThem)
{
    constexpr uint kA = 0x08002000u;
    Fixture f;
    uchar buf[56];
    f.link->answers = {readAnswerOf(kA, 56), readAnswerOf(kA + 50, 62)};
    ASSERT_EQ(f.protocol.BL_READ(kA, 56, buf), 0);
    ASSERT_EQ(f.protocol.BL_READ(kA + 56, 56, buf), 0);
    ASSERT_EQ(f.link->written.size(), 2u);
    EXPECT_EQ(le32At(f.link->written[1], 2), kA + 50);
    EXPECT_EQ(f.link->written[1][6], 62);
    for (int i = 0; i < 56; ++i)
        ASSERT_EQ(buf[i], flashByte(kA + 56 + uint(i))) << i;

    struct Case {
        const char* what;
        Bytes answer;
    };
    Bytes garbage(64);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = uchar(i * 37u + 11u);
    garbage[0] = 0x02;
    const std::vector<Case> cases = {
        {"the answer before it", readAnswerOf(kA + 50, 62)},
        {"garbage under the answer ID", garbage},
        {"an answer of the right form for another address", readAnswerOf(kA + 0x1000, 62)},
    };
    for (const Case& c : cases) {
        Fixture g;
        g.link->answers = {readAnswerOf(kA, 56), readAnswerOf(kA + 50, 62), c.answer};
        ASSERT_EQ(g.protocol.BL_READ(kA, 56, buf), 0);
        ASSERT_EQ(g.protocol.BL_READ(kA + 56, 56, buf), 0);
        std::memset(buf, 0x77, sizeof buf);
        EXPECT_EQ(g.protocol.BL_READ(kA + 112, 56, buf), 20) << c.what;
        EXPECT_EQ(Bytes(buf, buf + 56), Bytes(56, 0x77)) << c.what;
        // After the failure the next read starts afresh.
        g.link->answers = {readAnswerOf(kA + 112, 56)};
        EXPECT_EQ(g.protocol.BL_READ(kA + 112, 56, buf), 0) << c.what;
        EXPECT_EQ(le32At(g.link->written.back(), 2), kA + 112) << c.what;
    }

    // A write between two reads: the flash may have changed, no overlap.
    Fixture h;
    static const uchar data[2] = {1, 2};
    h.link->answers = {readAnswerOf(kA, 56), answer({0x02, 0x02}), readAnswerOf(kA + 56, 56)};
    ASSERT_EQ(h.protocol.BL_READ(kA, 56, buf), 0);
    ASSERT_EQ(h.protocol.BL_WRITE(0x08008000u, 2, data, 0), 0);
    ASSERT_EQ(h.protocol.BL_READ(kA + 56, 56, buf), 0);
    EXPECT_EQ(le32At(h.link->written.back(), 2), kA + 56);

    // A loader that takes no longer count: it refuses (its error answer, or
    // a report of another ID), the read is asked again without, and later
    // reads leave the overlap out.
    for (const Bytes& refusal : {answer({0x02, 0xEE, 0x07}), answer({0x1F, 0x1F})}) {
        Fixture k;
        k.link->answers = {readAnswerOf(kA, 56), refusal, readAnswerOf(kA + 56, 56), readAnswerOf(kA + 112, 56)};
        ASSERT_EQ(k.protocol.BL_READ(kA, 56, buf), 0);
        ASSERT_EQ(k.protocol.BL_READ(kA + 56, 56, buf), 0);
        EXPECT_EQ(buf[0], flashByte(kA + 56));
        ASSERT_EQ(k.protocol.BL_READ(kA + 112, 56, buf), 0);
        ASSERT_EQ(k.link->written.size(), 4u);
        EXPECT_EQ(le32At(k.link->written[3], 2), kA + 112);
        EXPECT_EQ(k.link->written[3][6], 56);
    }
    // A refusal without the overlap is a failed read.
    Fixture n;
    n.link->answers = {answer({0x1F, 0x1F}), readAnswerOf(kA, 56)};
    EXPECT_EQ(n.protocol.BL_READ(kA, 56, buf), 20);
    EXPECT_EQ(n.link->written.size(), 1u);
}

TEST(IapProtocol, ChipIdIsTheStartOfTheSerialString)
{
    Fixture f;
    f.link->serial = {0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68, 0x41, 0x00};
    uchar id[8] = {};
    ASSERT_EQ(f.protocol.BL_GetID(id), 0);
    EXPECT_EQ(Bytes(id, id + 8), (Bytes{0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68}));
    EXPECT_TRUE(f.link->written.empty());

    uchar untouched[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    f.link->serial = {0x41, 0x00, 0x42, 0x00}; // two characters: no ID
    EXPECT_EQ(f.protocol.BL_GetID(untouched), 20);
    f.link->serialFails = true;
    EXPECT_EQ(f.protocol.BL_GetID(untouched), 20);
    EXPECT_EQ(Bytes(untouched, untouched + 8), Bytes(8, 9));
}

TEST(IapProtocol, FailedWriteReadsNothing)
{
    Fixture f;
    f.link->writeFails = true;
    f.link->answers.push_back(answer({0x02, 0x02}));
    EXPECT_EQ(f.protocol.BL_EraseRange(0x08002000u, 1024), 20);
    EXPECT_TRUE(f.link->readLengths.empty());
    EXPECT_EQ(f.protocol.BL_JumpToRun(0x08002000u), 20);
}

TEST(IapProtocol, ReportsTooShortForTheirHeaderSendNothing)
{
    Fixture f(8, 4);
    uchar buf[8];
    static const uchar data[2] = {1, 2};
    EXPECT_EQ(f.protocol.downloadSize, 2);
    EXPECT_EQ(f.protocol.uploadSize, -4);
    EXPECT_EQ(f.protocol.BL_EraseRange(0x08002000u, 1024), 20);  // needs 10 bytes
    EXPECT_EQ(f.protocol.BL_ReadBlock(0x08002000u, 3, buf), 20);  // the answer holds 2 data bytes
    EXPECT_EQ(f.protocol.BL_READ(0x08002000u, 4, buf), 20);
    EXPECT_TRUE(f.link->written.empty());
    f.link->answers.push_back(answer({0x02, 0x02}, 4));
    EXPECT_EQ(f.protocol.BL_WRITE(0x08002000u, 2, data, 0), 0);
    EXPECT_EQ(f.link->written.size(), 1u);
}
