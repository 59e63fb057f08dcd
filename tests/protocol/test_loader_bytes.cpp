// The Xmodem loader protocol and the OSPI commands against a recording link:
// the exact bytes each operation sends for a given reply script, and its result.
#include "platform/Sleep.h"
#include "protocol/DAPLINK_BLProtocol.h"
#include "protocol/OSPI_BLProtocol.h"
#include "protocol/ProtocolGlobals.h"
#include "tests/protocol/RecordingLink.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

namespace {

using Bytes = std::vector<unsigned char>;
using Script = std::vector<Bytes>;

// Pauses are recorded, never slept.
class SleepRecorder {
public:
    SleepRecorder()
    {
        // The hook keeps a pointer to this object, so a recorder must not be copied or moved while
        // it is active, and the destructor swaps in an empty hook before that pointer goes stale.
        Sleep::setHook([this](int ms) { pauses.push_back(ms); });
    }
    ~SleepRecorder() { Sleep::setHook({}); }
    std::vector<int> pauses;
};

// Puts a recording link under a real protocol class. The base constructor first builds its own
// link for the serial kind, and ReplaceTransport then swaps it for the recorder.
template <class P>
class OnRecorder : public P {
public:
    OnRecorder() : P(InterfaceKind::Serial)
    {
        link = new RecordingLink();
        this->ReplaceTransport(link);
    }
    // Borrowed pointer: the protocol destroys its link, so a test must neither delete it nor use
    // it after the probe is gone.
    RecordingLink* link;
};
using XProbe = OnRecorder<DAPLINK_BLProtocol>;
using OProbe = OnRecorder<OSPI_BLProtocol>;

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes repeat(const Bytes& b, int times)
{
    Bytes out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Each byte is 7 more than the one before, modulo 256, so a shifted or swapped byte shows up.
// pattern(100, 3) starts 0x03, 0x0A, 0x11 and ends in 0xB8, since 3 + 99 * 7 = 696 = 2 * 256 +
// 184.
Bytes pattern(int n, int seed)
{
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        b[static_cast<size_t>(i)] = static_cast<unsigned char>(seed + i * 7);
    return b;
}

// A loader block as it must leave the host: type, sequence and complement,
// little-endian address, data filled up to n with 0xFF, byte sum of address and data.
Bytes block(unsigned char type, unsigned char seqNo, uint32_t address, const Bytes& data, size_t n)
{
    Bytes b{type, seqNo, static_cast<unsigned char>(seqNo ^ 0xFF), static_cast<unsigned char>(address),
            static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address >> 16),
            static_cast<unsigned char>(address >> 24)};
    b.insert(b.end(), data.begin(), data.end());
    // data must not be longer than n: the subtraction is unsigned and would wrap to a huge fill
    // count.
    b.insert(b.end(), n - data.size(), 0xFF);
    // The sum starts at offset 3, so type, sequence and complement stay outside it. Each step is
    // cut back to 8 bits, which makes it a sum modulo 256.
    const unsigned char sum =
        std::accumulate(b.begin() + 3, b.end(), static_cast<unsigned char>(0),
                        [](unsigned char a, unsigned char c) { return static_cast<unsigned char>(a + c); });
    // The checksum makes the block n + 8 bytes long: 2056 for a 2048-byte frame and 136 for the
    // 128-byte one.
    b.push_back(sum);
    return b;
}

// These constants are initialised in the order written, so the data patterns have to stand above
// the blocks k2056 and k136 that are built from them.
const Bytes kData100 = pattern(100, 3);
const Bytes kData128 = pattern(128, 9);
const Bytes kDigest = pattern(32, 0x40);
const Bytes ACK{0x79};
const Bytes NACK{0x1F};
const Bytes XACK{0x06};
const Bytes XNAK{0x15};
const Bytes XCAN{0x18};
const Bytes k2056 = block(0x02, 1, 0x08000800, kData100, 2048);
const Bytes k136 = block(0x01, 1, 0x08000000, kData128, 128);
unsigned char g_digest[40];

// One table row: op runs on a fresh probe, script holds the link's replies, and sent is the whole
// byte stream expected from the host. An empty script is a target that stays silent; an empty
// reply inside a script is one unanswered wait, as in block_silent_then_ack, where two of them
// lead to three sends.
struct XCase {
    const char* name;
    std::function<int(XProbe&)> op;
    Script script;
    Bytes sent;
    int result;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of XCase.
// Without it a failing case would be printed as a dump of raw bytes.
void PrintTo(const XCase& c, std::ostream* os) { *os << c.name; }

// With frame true the block has type 0x02 and is filled up to the frame size; with false it has
// type 0x01 and 128 bytes. The frame size is set first because SendBlocks refuses a frame when
// none is set; block_no_frame_size_refused bypasses this helper to reach that case.
int sendBlock(XProbe& p, const Bytes& data, bool frame, uint32_t address)
{
    p.setFrameSize(2048);
    return p.SendBlocks(data.data(), static_cast<int>(data.size()), frame, address);
}

// Some expected streams worked out. In write_5_bytes the address 20 00 20 00 has the XOR 0x00; the
// data is padded with 0xFF to eight bytes, the count goes out as 8 - 1 = 7, and the XOR of count
// and data is 0xF9. In erase_across_a_boundary the range 0x08012F00 to 0x080130FF touches the
// sectors at 0x012000 and 0x013000, so the address bytes are 00 20 01 and the count is 2. Rate
// 921600 is 0x000E1000, sent lowest byte first, and frame size 2048 goes out as 2048 / 256 = 8.
std::vector<XCase> xmodemTable()
{
    // One byte more than the frame size of 2048 that sendBlock sets. The lambda captures it by
    // value because this local is gone when the case runs.
    const Bytes big(2049, 0x11);
    // Calls cast to int give 1 for success and 0 for failure, while the boot loader calls and
    // SendBlocks give 0 for success. In these rows SendBlocks returns -1 for a block refused
    // before sending, -2 after a cancel, which it answers with 0x06, and -3 after six sends
    // without an acknowledge, followed by three 0x18 bytes. The other retry limits show as repeat
    // counts: 11 for connect, 10 for the probe, 3 for an erase, 6 for the end of transfer.
    return {
        // Synchronisation with the serial boot loader: full time-out, 17 for silence.
        {"connect_ack", [](XProbe& p) { return p.BL_Connect(); }, {ACK}, {0x7F}, 0},
        {"connect_00_then_nack", [](XProbe& p) { return p.BL_Connect(); }, {{0x00}, NACK}, {0x7F}, 0},
        {"connect_silent", [](XProbe& p) { return p.BL_Connect(); }, {}, repeat({0x7F}, 11), 17},
        {"connect_unexpected", [](XProbe& p) { return p.BL_Connect(); }, Script(11, Bytes{0x42}), repeat({0x7F}, 11), 18},

        // Write and go of the serial boot loader.
        {"write_5_bytes", [](XProbe& p) { const Bytes d{1, 2, 3, 4, 5}; return p.BL_WRITE(0x20002000, 5, d.data(), 0); },
         {ACK, ACK, ACK}, {0x31, 0xCE, 0x20, 0x00, 0x20, 0x00, 0x00, 0x07, 1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF, 0xF9}, 0},
        {"write_refused", [](XProbe& p) { const Bytes d{1}; return p.BL_WRITE(0x20002000, 1, d.data(), 0); },
         {NACK}, {0x31, 0xCE}, 20},
        {"go_always_to_loader", [](XProbe& p) { return p.BL_JumpToRun(0); }, {ACK, ACK},
         {0x21, 0xDE, 0x20, 0x00, 0x20, 0x00, 0x00}, 0},
        {"go_skips_stray_bytes", [](XProbe& p) { return p.BL_JumpToRun(0x08000000); }, {{0x00, 0x42, 0x79}, ACK},
         {0x21, 0xDE, 0x20, 0x00, 0x20, 0x00, 0x00}, 0},
        {"go_silence_after_address_counts_as_started", [](XProbe& p) { return p.BL_JumpToRun(0); }, {ACK},
         {0x21, 0xDE, 0x20, 0x00, 0x20, 0x00, 0x00}, 0},
        {"go_silent_boot_loader_fails", [](XProbe& p) { return p.BL_JumpToRun(0); }, {}, {0x21, 0xDE}, 20},
        {"go_refused_fails", [](XProbe& p) { return p.BL_JumpToRun(0); }, {NACK}, {0x21, 0xDE}, 20},
        {"go_address_refused_fails", [](XProbe& p) { return p.BL_JumpToRun(0); }, {ACK, NACK},
         {0x21, 0xDE, 0x20, 0x00, 0x20, 0x00, 0x00}, 20},
        {"go_ten_stray_bytes_fail", [](XProbe& p) { return p.BL_JumpToRun(0); }, {Bytes(10, 0x42)}, {0x21, 0xDE}, 20},

        // Probe
        {"probe_ack", [](XProbe& p) { return int(p.Probe()); }, {ACK}, {0x75}, 1},
        {"probe_nack_is_alive", [](XProbe& p) { return int(p.Probe()); }, {NACK}, {0x75}, 1},
        {"probe_00_then_ack", [](XProbe& p) { return int(p.Probe()); }, {{0x00}, ACK}, {0x75}, 1},
        {"probe_00_then_nack_tries_again", [](XProbe& p) { return int(p.Probe()); }, {{0x00}, NACK, ACK}, {0x75, 0x75}, 1},
        {"probe_silent", [](XProbe& p) { return int(p.Probe()); }, {}, repeat({0x75}, 10), 0},

        // Erase: every 4 KB sector the range touches.
        {"erase_6k_at_sector_start", [](XProbe& p) { return int(p.EraseRange(0x08000000, 6144)); }, {XACK},
         {0x17, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}, 1},
        {"erase_inside_a_sector_erases_it", [](XProbe& p) { return int(p.EraseRange(0x08000100, 256)); }, {XACK},
         {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 1},
        {"erase_across_a_boundary", [](XProbe& p) { return int(p.EraseRange(0x08012F00, 0x200)); }, {XACK},
         {0x17, 0x00, 0x00, 0x20, 0x01, 0x02, 0x00}, 1},
        {"erase_nothing", [](XProbe& p) { return int(p.EraseRange(0x08010000, 0)); }, {}, {}, 1},
        {"erase_ack_after_noise", [](XProbe& p) { return int(p.EraseRange(0x08000000, 4096)); }, {{0x42, 0x43, 0x06}},
         {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 1},
        {"erase_silent_three_tries", [](XProbe& p) { return int(p.EraseRange(0x08000000, 4096)); }, {},
         repeat({0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 3), 0},
        {"erase_ten_bytes_without_ack", [](XProbe& p) { return int(p.EraseRange(0x08000000, 4096)); },
         Script(3, Bytes(10, 0x15)), repeat({0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 3), 0},
        {"erase_leaving_the_24_bit_block_refused", [](XProbe& p) { return int(p.EraseRange(0x08FFF000, 0x2000)); }, {},
         {}, 0},

        // Baud rate and frame size.
        {"baud_921600", [](XProbe& p) { return int(p.SendBaudRate(921600)); }, {XACK}, {0x05, 0x00, 0x10, 0x0E, 0x00}, 1},
        {"baud_silent", [](XProbe& p) { return int(p.SendBaudRate(921600)); }, {}, {0x05, 0x00, 0x10, 0x0E, 0x00}, 0},
        {"frame_2048", [](XProbe& p) { p.setFrameSize(2048); return int(p.SendFrameSize()); }, {XACK}, {0x07, 0x08}, 1},
        {"frame_not_multiple_of_256_refused", [](XProbe& p) { p.setFrameSize(1000); return int(p.SendFrameSize()); },
         {XACK}, {}, 0},
        {"frame_none_set_refused", [](XProbe& p) { return int(p.SendFrameSize()); }, {XACK}, {}, 0},

        // Blocks
        {"block_last_100_bytes_as_2056", [](XProbe& p) { return sendBlock(p, kData100, true, 0x08000800); }, {XACK}, k2056, 0},
        {"block_128", [](XProbe& p) { return sendBlock(p, kData128, false, 0x08000000); }, {XACK}, k136, 0},
        {"block_empty_sends_nothing", [](XProbe& p) { return sendBlock(p, {}, true, 0x08000000); }, {}, {}, 0},
        {"block_nak_then_ack", [](XProbe& p) { return sendBlock(p, kData100, true, 0x08000800); }, {XNAK, XACK},
         repeat(k2056, 2), 0},
        {"block_silent_then_ack", [](XProbe& p) { return sendBlock(p, kData100, true, 0x08000800); }, {{}, {}, XACK},
         repeat(k2056, 3), 0},
        {"block_six_naks_gives_up", [](XProbe& p) { return sendBlock(p, kData100, true, 0x08000800); },
         Script(6, XNAK), cat({repeat(k2056, 6), {0x18, 0x18, 0x18}}), -3},
        {"block_silent_gives_up", [](XProbe& p) { return sendBlock(p, kData100, true, 0x08000800); }, {},
         cat({repeat(k2056, 6), {0x18, 0x18, 0x18}}), -3},
        {"block_cancelled", [](XProbe& p) { return sendBlock(p, kData100, true, 0x08000800); }, {XCAN},
         cat({k2056, {0x06}}), -2},
        {"block_too_long_refused", [big](XProbe& p) { return sendBlock(p, big, true, 0x08000000); }, {XACK}, {}, -1},
        {"block_no_frame_size_refused", [](XProbe& p) { return p.SendBlocks(kData100.data(), 100, true, 0); }, {XACK}, {}, -1},

        // End of transfer, digest, verify result.
        {"eot", [](XProbe& p) { return int(p.SendEndOfTransfer()); }, {XACK}, {0x04}, 1},
        {"eot_nak_then_ack", [](XProbe& p) { return int(p.SendEndOfTransfer()); }, {XNAK, XACK}, {0x04, 0x04}, 1},
        {"eot_silent", [](XProbe& p) { return int(p.SendEndOfTransfer()); }, {}, repeat({0x04}, 6), 0},
        {"digest_length_rounded_to_4", [](XProbe& p) { return int(p.ReadDigest(g_digest, 32, 0x08000000, 30)); },
         {kDigest}, {0x21, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x02}, 1},
        {"digest_of_256k", [](XProbe& p) { return int(p.ReadDigest(g_digest, 32, 0x08010000, 0x40000)); },
         {kDigest}, {0x21, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04, 0x02}, 1},
        {"digest_short_fails", [](XProbe& p) { return int(p.ReadDigest(g_digest, 32, 0x08000000, 32)); },
         {Bytes(kDigest.begin(), kDigest.begin() + 20)}, {0x21, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x02}, 0},
        {"digest_missing_fails", [](XProbe& p) { return int(p.ReadDigest(g_digest, 32, 0x08000000, 32)); }, {},
         {0x21, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x02}, 0},
        {"verify_match", [](XProbe& p) { return p.SendVerifyResult(1); }, {}, {0x22, 0x01}, 2},
        {"verify_mismatch", [](XProbe& p) { return p.SendVerifyResult(0); }, {}, {0x22, 0x00}, 2},
    };
}

class XmodemBytes : public ::testing::TestWithParam<XCase> {};

TEST_P(XmodemBytes, SendsExactlyTheseBytes)
{
    // Declared before the probe, so it is destroyed after it and the hook stays valid for as long
    // as the protocol lives.
    SleepRecorder sleeps;
    const XCase& c = GetParam();
    XProbe p;
    p.link->answer(c.script);
    EXPECT_EQ(c.op(p), c.result);
    EXPECT_EQ(p.link->sent(), c.sent);
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores, or GoogleTest rejects the instantiation.
INSTANTIATE_TEST_SUITE_P(Loader, XmodemBytes, ::testing::ValuesIn(xmodemTable()),
                         [](const ::testing::TestParamInfo<XCase>& i) { return std::string(i.param.name); });

// A block at an address whose low bytes are not zero: the checksum takes in
// all four address bytes, the lowest one first. The sum is worked out by hand:
// 45 + 23 + 01 + 08, the data 1 + 2 + 3 + 4 and 252 fill bytes 0xFF, modulo 256.
TEST(XmodemLoader, BlockChecksumTakesInEveryAddressByte)
{
    SleepRecorder sleeps;
    XProbe p;
    p.setFrameSize(256);
    p.link->answer({XACK});
    const Bytes data{1, 2, 3, 4};
    ASSERT_EQ(p.SendBlocks(data.data(), 4, true, 0x08012345), 0);
    const Bytes sent = p.link->sent();
    ASSERT_EQ(sent.size(), 264u);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 11), (Bytes{0x02, 0x01, 0xFE, 0x45, 0x23, 0x01, 0x08, 1, 2, 3, 4}));
    // The address bytes add up to 0x71 and the data to 10, giving 0x7B. A byte 0xFF counts as -1
    // modulo 256, so 252 of them add 256 - 252 = 4, and the result is 0x7F.
    EXPECT_EQ(sent.back(), 0x7F);
}

struct OCase {
    const char* name;
    std::function<int(OProbe&)> op;
    Script script;
    Bytes sent;
    int result;
};
void PrintTo(const OCase& c, std::ostream* os) { *os << c.name; }

// Each command goes out with its complement, such as 0x84 0x7B, and each part after it ends in an
// XOR byte. Pins 01 02 03 give 0x00 and the configuration 02 04 01 gives 0x07. Sector 258 is
// 0x00000102, sent highest byte first with the XOR 0x03, behind address 70 10 20 00 with the XOR
// 0x40. An erase needs three acknowledges, after command, address and sector, and ends at the
// first refusal.
std::vector<OCase> ospiTable()
{
    // Static because the lambdas use these without a capture and run after this function has
    // returned. The 1024 entries in huge are one over the longest list ConfigOSPI takes.
    static const Bytes pins{0x01, 0x02, 0x03};
    static const Bytes cfg{0x02, 0x04, 0x01};
    static const Bytes huge(1024, 0x01);
    return {
        {"pins_three_bytes", [](OProbe& p) { return p.ConfigPins(3, pins.data()); }, {ACK, ACK},
         {0x81, 0x7E, 0x01, 0x02, 0x03, 0x00}, 1},
        {"config_ospi", [](OProbe& p) { return p.ConfigOSPI(3, cfg.data()); }, {ACK, ACK},
         {0x08, 0xF7, 0x02, 0x04, 0x01, 0x07}, 1},
        {"config_count_0_sends_nothing", [](OProbe& p) { return p.ConfigOSPI(0, cfg.data()); }, {ACK}, {}, 0},
        {"config_over_1023_sends_nothing", [](OProbe& p) { return p.ConfigOSPI(1024, huge.data()); }, {ACK}, {}, 0},
        {"config_refused", [](OProbe& p) { return p.ConfigOSPI(3, cfg.data()); }, {NACK}, {0x08, 0xF7}, 0},
        {"config_data_refused", [](OProbe& p) { return p.ConfigPins(3, pins.data()); }, {ACK, NACK},
         {0x81, 0x7E, 0x01, 0x02, 0x03, 0x00}, 0},
        {"config_silent", [](OProbe& p) { return p.ConfigPins(3, pins.data()); }, {}, {0x81, 0x7E}, 0},
        {"erase_sector_0", [](OProbe& p) { return p.EraseSector(0x90000000, 0); }, {ACK, ACK, ACK},
         {0x84, 0x7B, 0x90, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00}, 1},
        {"erase_sector_258", [](OProbe& p) { return p.EraseSector(0x70102000, 258); }, {ACK, ACK, ACK},
         {0x84, 0x7B, 0x70, 0x10, 0x20, 0x00, 0x40, 0x00, 0x00, 0x01, 0x02, 0x03}, 1},
        {"erase_refused", [](OProbe& p) { return p.EraseSector(0x90000000, 0); }, {NACK}, {0x84, 0x7B}, 0},
        {"erase_silent", [](OProbe& p) { return p.EraseSector(0x90000000, 0); }, {}, {0x84, 0x7B}, 0},
        {"erase_address_refused", [](OProbe& p) { return p.EraseSector(0x90000000, 0); }, {ACK, NACK},
         {0x84, 0x7B, 0x90, 0x00, 0x00, 0x00, 0x90}, 0},
        {"erase_sector_refused", [](OProbe& p) { return p.EraseSector(0x90000000, 0); }, {ACK, ACK, NACK},
         {0x84, 0x7B, 0x90, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00}, 0},
    };
}

class OspiBytes : public ::testing::TestWithParam<OCase> {};

TEST_P(OspiBytes, SendsExactlyTheseBytes)
{
    const OCase& c = GetParam();
    OProbe p;
    p.link->answer(c.script);
    EXPECT_EQ(c.op(p), c.result);
    EXPECT_EQ(p.link->sent(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(Ospi, OspiBytes, ::testing::ValuesIn(ospiTable()),
                         [](const ::testing::TestParamInfo<OCase>& i) { return std::string(i.param.name); });

} // namespace

TEST(XmodemLoader, SequenceWrapsAndStartsAgainAfterReopen)
{
    SleepRecorder sleeps;
    XProbe p;
    p.setFrameSize(256);
    const Bytes data(16, 0x5A);
    // 258 blocks go once round the 8-bit number: 1 to 255 take 255 blocks, then come 0, 1 and 2,
    // which leaves 3 as the next number.
    const int blocks = 258;
    p.link->answer(Script(size_t(blocks), XACK));
    for (int i = 0; i < blocks; ++i)
        ASSERT_EQ(p.SendBlocks(data.data(), 16, true, 0x08000000u + uint32_t(i) * 256u), 0) << i;
    std::vector<int> seqs;
    for (const auto& e : p.link->events)
        if (e.kind == RecordingLink::WriteCall)
            seqs.push_back(e.bytes.at(1));
    // One write per block is what makes the indexes below match the blocks; a resend or a split
    // block would shift them.
    ASSERT_EQ(seqs.size(), size_t(blocks));
    EXPECT_EQ(seqs[0], 1);
    EXPECT_EQ(seqs[254], 255);
    EXPECT_EQ(seqs[255], 0);
    EXPECT_EQ(seqs[256], 1);
    EXPECT_EQ(p.sequence(), 3);

    // A resend keeps its number; only an acknowledge advances it.
    p.link->events.clear();
    p.link->answer({XNAK, XACK});
    ASSERT_EQ(p.SendBlocks(data.data(), 16, true, 0x08000000), 0);
    // Events 0 and 2 are the block and its resend, and both carry the 3 that was next in line.
    EXPECT_EQ(p.link->events.at(0).bytes.at(1), 3);
    EXPECT_EQ(p.link->events.at(2).bytes.at(1), 3);

    // Probe's reopen keeps the number, the reopen at the transfer rate starts again.
    p.link->answer({ACK});
    ASSERT_TRUE(p.Probe());
    // The acknowledge of the resent block moved the number from 3 to 4, and the probe since then
    // has not used one up.
    EXPECT_EQ(p.sequence(), 4);
    ASSERT_TRUE(p.ReopenAtBaud(921600));
    EXPECT_EQ(p.sequence(), 1);
}

TEST(XmodemLoader, ReopenBoundsTheLoaderTimeOutAndEraseWaitGrowsWithSectors)
{
    SleepRecorder sleeps;
    XProbe p;
    p.link->timeoutMs = 400;
    ASSERT_TRUE(p.ReopenAtBaud(921600));
    EXPECT_EQ(p.link->count(RecordingLink::OpenCall), 1);
    EXPECT_EQ(p.link->timeoutMs, DAPLINK_BLProtocol::LoaderTimeoutMs);
    // The exact list pins one pause of 100 ms for a reopen and rules out further ones.
    EXPECT_EQ(sleeps.pauses, (std::vector<int>{100}));
    ASSERT_TRUE(p.ReopenAtBaud(921600));
    // The count is one after two reopens, so the first, on a port not yet open, closed nothing.
    EXPECT_EQ(p.link->count(RecordingLink::CloseCall), 1) << "an open port is closed before it is reopened";

    // An erase waits at least 15 s, and 250 ms more per 4 KB sector; the
    // loader's short time-out is back afterwards.
    p.link->events.clear();
    p.link->answer({XACK});
    ASSERT_TRUE(p.EraseRange(0x08000000, 64 * 4096));
    // 64 sectors give 15000 + 64 * 250 = 31000 ms. The second entry is the restored time-out.
    EXPECT_EQ(p.link->timeOuts(), (std::vector<int>{31000, 1000}));

    // A huge erase is never cut short.
    p.link->events.clear();
    p.link->answer({XACK});
    ASSERT_TRUE(p.EraseRange(0x08000000, 0xFF0000));
    // 0xFF0000 bytes are 4080 sectors: 15000 + 4080 * 250 = 1035000 ms, more than 17 minutes.
    EXPECT_EQ(p.link->timeOuts(), (std::vector<int>{1035000, 1000}));
}

// The waits for chip work, pinned for a few sizes: never below the loader's
// 15 s, growing with the work.
TEST(XmodemLoader, ChipWorkWaitsGrowWithTheWork)
{
    const struct {
        quint64 sectors;
        int waitMs;
    } erases[] = {{1, 15250}, {2, 15500}, {64, 31000}, {128, 47000}, {4096, 1039000}};
    for (const auto& e : erases)
        EXPECT_EQ(DAPLINK_BLProtocol::EraseWaitMs(e.sectors), e.waitMs) << e.sectors << " sectors";
    // 15000 ms plus 500 ms for each started block of 64 KB. 0x10000 bytes are one block and give
    // 15500 ms; one byte more starts a second and gives 16000 ms; 0xFFFFFC bytes round up to 256
    // blocks and give 143000 ms.
    const struct {
        quint64 bytes;
        int waitMs;
    } digests[] = {{32, 15500}, {0x10000, 15500}, {0x10001, 16000}, {0x80000, 19000}, {0x100000, 23000},
                   {0xFFFFFC, 143000}};
    for (const auto& d : digests)
        EXPECT_EQ(DAPLINK_BLProtocol::DigestWaitMs(d.bytes), d.waitMs) << d.bytes << " bytes";
}

TEST(XmodemLoader, DigestBufferNeverKeepsStaleBytes)
{
    SleepRecorder sleeps;
    XProbe p;
    unsigned char buf[32];
    // A non-zero fill, so that bytes the call leaves alone would show.
    std::fill(std::begin(buf), std::end(buf), 0xAB);
    p.link->answer({Bytes(kDigest.begin(), kDigest.begin() + 31)});
    EXPECT_FALSE(p.ReadDigest(buf, 32, 0x08000000, 64));
    // A failed read clears the whole buffer, including the 31 bytes that did arrive, so a caller
    // never sees part of a digest.
    EXPECT_EQ(Bytes(buf, buf + 32), Bytes(32, 0x00));

    p.link->answer({kDigest});
    EXPECT_TRUE(p.ReadDigest(buf, 32, 0x08000000, 64));
    EXPECT_EQ(Bytes(buf, buf + 32), kDigest);
    // One pause of 40 ms per call, the failed one included.
    EXPECT_EQ(sleeps.pauses, (std::vector<int>{40, 40}));

    // The wait for the digest grows with the length hashed.
    p.link->events.clear();
    p.link->answer({kDigest});
    EXPECT_TRUE(p.ReadDigest(buf, 32, 0x08000000, 0x100000));
    // 1 MB is 16 blocks of 64 KB, so the wait is 15000 + 16 * 500 = 23000 ms. The link then gets
    // its usual time-out back.
    EXPECT_EQ(p.link->timeOuts(), (std::vector<int>{23000, p.link->timeoutMs}));
}

TEST(XmodemLoader, AlwaysMakesASerialLink)
{
    // The kind does not decide whether there is a link here, unlike in UART_BLProtocol, which has
    // none for UsbDevice.
    for (int kind : {InterfaceKind::Serial, InterfaceKind::UsbDevice, InterfaceKind::UsbAdapter}) {
        DAPLINK_BLProtocol p(kind);
        EXPECT_NE(p.transport, nullptr) << kind;
    }
    OSPI_BLProtocol serial(InterfaceKind::Serial);
    EXPECT_NE(serial.transport, nullptr);
    EXPECT_EQ(serial.downloadSize, 256);
    EXPECT_EQ(serial.uploadSize, 256);
}

TEST(XmodemLoader, BlockCutShortOrFailedWriteEndsTheTransfer)
{
    // A link whose writes move only part of what they are given, or nothing.
    class ShortLink : public RecordingLink {
    public:
        // What the link reports as moved: a negative value is returned as it is, any other caps
        // the length.
        int result = 0;
        int Write(int len, const uchar* data) override
        {
            RecordingLink::Write(len, data);
            return result < 0 ? result : std::min(len, result);
        }
    };
    SleepRecorder sleeps;
    // 1000 of the 2056 bytes is a block cut short, -1 a write that failed outright. Both have to
    // end in the same way.
    for (int result : {1000, -1}) {
        DAPLINK_BLProtocol p(InterfaceKind::Serial);
        auto* link = new ShortLink();
        link->result = result;
        p.ReplaceTransport(link);
        p.setFrameSize(2048);
        // An acknowledge lies ready, so a transfer that went on to read the reply would return
        // success and fail the check below.
        link->answer({XACK});
        EXPECT_EQ(p.SendBlocks(kData100.data(), 100, true, 0x08000000), -1) << result;
        EXPECT_EQ(link->count(RecordingLink::WriteCall), 1) << "no resend after a broken frame";
        EXPECT_EQ(p.sequence(), 1);
    }
}
