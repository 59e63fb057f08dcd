// The HID IAP protocol: the exact output report of every operation, how each
// answer is judged, and the size checks, against a recording HID link.
#include "protocol/IAP_BLProtocol.h"
#include "protocol/ProtocolGlobals.h"
#include "tests/protocol/RecordingHidLink.h"

#include <gtest/gtest.h>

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
        EXPECT_EQ(f.link->readLengths.size(), row.answers.size()) << row.what;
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

TEST(IapProtocol, EraseWaitsLongerThanOtherReports)
{
    Fixture f;
    f.link->answers = {answer({0x02, 0x02}), answer({0x02, 0x02}), answer({0x02})};
    uchar buf[4];
    ASSERT_EQ(f.protocol.BL_EraseRange(0x08002000u, 64 * 1024), 0);
    ASSERT_EQ(f.protocol.BL_EraseRange(0x08002000u, 0xFFFFFFFFu), 0);
    ASSERT_EQ(f.protocol.BL_READ(0x08002000u, 4, buf), 0);
    ASSERT_EQ(f.link->readLimits.size(), 3u);
    EXPECT_EQ(f.link->readLimits[2], 5000);
    EXPECT_GT(f.link->readLimits[0], 5000);
    EXPECT_LE(f.link->readLimits[0], 30000);
    EXPECT_EQ(f.link->readLimits[1], 30000) << "seconds, never minutes";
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
