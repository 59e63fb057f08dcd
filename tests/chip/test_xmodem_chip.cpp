// The chip's Xmodem, SRAM and external-flash operations over the real
// protocol classes on a recording link: what reaches the wire, the progress
// and the failure messages.
#include "ChipTestSupport.h"
#include "protocol/DAPLINK_BLProtocol.h"
#include "protocol/OSPI_BLProtocol.h"
#include "tests/protocol/RecordingLink.h"

namespace {

using Bytes = std::vector<unsigned char>;
// Two acknowledge bytes are in play: the probe and the OSPI commands are answered with 0x79,
// Xmodem frames and commands with 0x06.
const Bytes ACK{0x79};
const Bytes XACK{0x06};
const Bytes XNAK{0x15};

// A chip object whose protocol of type P talks to a recording link.
template <class P>
struct RecordedChip {
    // The real protocol class runs unchanged; only its transport is exchanged, before any call is
    // made, so everything it writes ends up in the recording link.
    RecordedChip()
    {
        auto* p = new P(InterfaceKind::Serial);
        link = new RecordingLink();
        p->ReplaceTransport(link);
        proto = p;
        // The chip owns the protocol from here on; proto is just a second pointer to it.
        mcu.blProtocol.reset(p);
    }
    // The writes, one entry per Write call.
    std::vector<Bytes> writes() const
    {
        // The link records other kinds of event as well, so only writes are picked out, in the
        // order they were made.
        std::vector<Bytes> out;
        for (const auto& e : link->events)
            if (e.kind == RecordingLink::WriteCall)
                out.push_back(e.bytes);
        return out;
    }
    VexaMCU mcu;
    // Valid only as long as the chip keeps this protocol. Calling CreateProtocol on mcu would free
    // it and leave proto dangling.
    P* proto = nullptr;
    RecordingLink* link = nullptr;
};

// Without the last term the bytes would repeat every 256 positions. With seed 1, byte 0 is 1, byte
// 256 is 2 and byte 2048 is 9, so a piece cut at the wrong offset doesn't match.
Bytes pattern(size_t n, int seed = 1)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 31 + (i >> 8));
    return v;
}

// Bytes 3 to 6 of a frame hold the address, low byte first: 00 48 00 08 is 0x08004800. The frame
// must have at least seven bytes.
uint32_t blockAddress(const Bytes& b) { return uint32_t(b[3]) | uint32_t(b[4]) << 8 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 24; }

} // namespace

TEST(XmodemChip, SendBlocksCutsTheImageIntoFramePieces)
{
    SleepRecorder sleeps;
    RecordedChip<DAPLINK_BLProtocol> chip;
    chip.mcu.Qz_BL_DAPLinkSetFrameSize(2048);
    EXPECT_EQ(chip.proto->getFrameSize(), 2048);
    // One acknowledge per frame: 5000 bytes make 2048 + 2048 + 904.
    chip.link->answer({XACK, XACK, XACK});
    const Bytes image = pattern(5000);
    ASSERT_EQ(chip.mcu.Qz_BL_DAPLinkSendBlocks(image.data(), 5000, 0x08004000), 1);
    const auto w = chip.writes();
    ASSERT_EQ(w.size(), 3u);
    const uint32_t expected[3] = {0x08004000, 0x08004800, 0x08005000};
    for (size_t i = 0; i < 3; ++i) {
        // Every frame is full length, the last one too: 7 bytes before the data, 2048 of data and
        // 1 byte after it.
        ASSERT_EQ(w[i].size(), 2056u) << i;
        EXPECT_EQ(w[i][0], 0x02);
        // The sequence number starts at 1, not 0.
        EXPECT_EQ(w[i][1], i + 1) << "sequence";
        EXPECT_EQ(blockAddress(w[i]), expected[i]);
        const size_t piece = i < 2 ? 2048 : 904;
        EXPECT_EQ(Bytes(w[i].begin() + 7, w[i].begin() + 7 + long(piece)),
                  Bytes(image.begin() + long(i * 2048), image.begin() + long(i * 2048 + piece)));
    }
    // The 1144 unused data bytes of the last frame are filled with 0xFF; the byte after them is
    // not part of the filling.
    EXPECT_EQ(Bytes(w[2].begin() + 7 + 904, w[2].end() - 1), Bytes(2048 - 904, 0xFF));
    // Progress counts image bytes without the filling: 5000, not 3 x 2048 = 6144.
    EXPECT_EQ(chip.mcu.bytesDone, 5000);
    EXPECT_EQ(chip.mcu.percent, 100);
}

TEST(XmodemChip, FailedBlockStopsAndKeepsTheProgressOfThoseSent)
{
    SleepRecorder sleeps;
    RecordedChip<DAPLINK_BLProtocol> chip;
    chip.mcu.Qz_BL_DAPLinkSetFrameSize(2048);
    // The first block is accepted and the second is answered with 0x18, the cancel byte. The third
    // block must then never be sent.
    chip.link->answer({XACK, {0x18}});
    const Bytes image = pattern(5000);
    EXPECT_EQ(chip.mcu.Qz_BL_DAPLinkSendBlocks(image.data(), 5000, 0x08000000), 0);
    EXPECT_EQ(chip.writes().size(), 3u) << "block, cancelled block, acknowledge of the cancel";
    // Only the acknowledged block counts; the cancelled one adds nothing.
    EXPECT_EQ(chip.mcu.bytesDone, 2048);
    EXPECT_EQ(chip.mcu.bytesTotal, 5000);
    EXPECT_EQ(chip.mcu.errorFlag, 1);

    // No frame size: nothing is sent.
    RecordedChip<DAPLINK_BLProtocol> bare;
    // Without a frame size the image can't be cut into pieces, so the call fails before the first
    // write.
    EXPECT_EQ(bare.mcu.Qz_BL_DAPLinkSendBlocks(image.data(), 5000, 0x08000000), 0);
    EXPECT_TRUE(bare.writes().empty());
}

TEST(XmodemChip, HelpersPassResultsThroughAndFailWithoutTheLoaderProtocol)
{
    SleepRecorder sleeps;
    RecordedChip<DAPLINK_BLProtocol> chip;
    // Five answers for the six calls up to the end of transfer: reopening the port at the new rate
    // is a local step and uses none.
    chip.link->answer({ACK, XACK, XACK, XACK, XACK});
    EXPECT_EQ(chip.mcu.Qz_BL_DAPLinkProbe(), 1);
    EXPECT_EQ(chip.mcu.Qz_BL_DAPLinkEraseRange(0x08000100, 0x100), 1);
    EXPECT_EQ(chip.mcu.Qz_BL_DAPLinkSendBaudRate(921600), 1);
    EXPECT_EQ(chip.mcu.Qz_BL_DAPLinkReopenAtBaud(921600), 1);
    chip.mcu.Qz_BL_DAPLinkSetFrameSize(2048);
    EXPECT_EQ(chip.mcu.Qz_BL_DAPLinkSendFrameSize(), 1);
    EXPECT_EQ(chip.mcu.Qz_BL_DAPLinkSendEndOfTransfer(), 1);
    const Bytes digest = pattern(32, 9);
    chip.link->answer({digest});
    uint8_t buf[32];
    EXPECT_EQ(chip.mcu.Qz_BL_DAPLinkReadDigest(buf, 32, 0x08000000, 100), 1);
    EXPECT_EQ(Bytes(buf, buf + 32), digest);
    // The verify result needs no answer from the loader. The 2 matches the length of the two-byte
    // message checked below.
    EXPECT_EQ(chip.mcu.Qz_BL_DAPLinkSendVerifyResult(1), 2);
    const auto w = chip.writes();
    // The range starts 0x100 bytes past 0x08000000, yet the four bytes after the 0x17 command are
    // all zero: the offset within the sector is dropped.
    EXPECT_EQ(w.at(1), (Bytes{0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00})) << "the sector the range starts in";
    EXPECT_EQ(w.back(), (Bytes{0x22, 0x01}));

    // Silence: every helper fails, the digest buffer holds no stale bytes.
    chip.link->script.clear();
    // Each of these needs a reply, so with an empty script they must return 0 and not report
    // success merely because the write went out.
    EXPECT_EQ(chip.mcu.Qz_BL_DAPLinkEraseRange(0x08000000, 0x1000), 0);
    EXPECT_EQ(chip.mcu.Qz_BL_DAPLinkSendBaudRate(921600), 0);
    EXPECT_EQ(chip.mcu.Qz_BL_DAPLinkSendEndOfTransfer(), 0);
    EXPECT_EQ(chip.mcu.Qz_BL_DAPLinkReadDigest(buf, 32, 0x08000000, 100), 0);
    EXPECT_EQ(Bytes(buf, buf + 32), Bytes(32, 0));

    FakeChip other;  // not a loader connection
    // The buffer was already zero after the failed read above. Filling it with 0xAB makes sure
    // that the zeros found later come from this call.
    std::fill(std::begin(buf), std::end(buf), 0xAB);
    EXPECT_EQ(other.mcu.Qz_BL_DAPLinkProbe(), 0);
    EXPECT_EQ(other.mcu.Qz_BL_DAPLinkEraseRange(0x08000000, 0x1000), 0);
    EXPECT_EQ(other.mcu.Qz_BL_DAPLinkSendBlocks(digest.data(), 32, 0x08000000), 0);
    EXPECT_EQ(other.mcu.Qz_BL_DAPLinkReadDigest(buf, 32, 0x08000000, 32), 0);
    EXPECT_EQ(Bytes(buf, buf + 32), Bytes(32, 0));
    // -1 sets the missing protocol apart from a sent message, which returned 2 above.
    EXPECT_EQ(other.mcu.Qz_BL_DAPLinkSendVerifyResult(1), -1);
    // The protocol type is checked before anything is sent, so a chip on another protocol never
    // sees loader commands.
    EXPECT_TRUE(other.proto->calls.empty());
}

TEST(XmodemChip, FactoryMakesTheLoaderAndOspiProtocols)
{
    VexaMCU mcu;
    mcu.CreateProtocol(LinkType::Xmodem, InterfaceKind::UsbAdapter);
    EXPECT_EQ(mcu.linkType, LinkType::Xmodem);
    ASSERT_NE(dynamic_cast<DAPLINK_BLProtocol*>(mcu.blProtocol.get()), nullptr);
    EXPECT_NE(mcu.blProtocol->transport, nullptr) << "always a serial port";
    // Same chip object, so this also replaces the Xmodem protocol with another class.
    mcu.CreateProtocol(LinkType::OSPI, InterfaceKind::Serial);
    EXPECT_EQ(mcu.linkType, LinkType::OSPI);
    ASSERT_NE(dynamic_cast<OSPI_BLProtocol*>(mcu.blProtocol.get()), nullptr);
    EXPECT_NE(mcu.blProtocol->transport, nullptr);
}

TEST(Sram, RefusesOnlyALowSramThatCannotHoldTheImage)
{
    // The image goes to 0x2000 bytes above the SRAM base 0x20000000. With 9 KB, 0x2400 - 0x2000
    // leaves 1024 bytes, so 1024 fits and 1025 does not.
    struct Case { uint32_t base; uint16_t kb; int length; int result; };
    const Case cases[] = {
        {0x20000000, 20, 500, 1},    // 20 KB from 0x20000000
        {0x20000000, 0, 500, 1},     // size 0 says nothing: not refused on that ground
        {0x20000000, 8, 500, 0},     // 0x2000 + 500 bytes run past 8 KB
        {0x20000000, 9, 1024, 1},    // exactly to the end of 9 KB
        {0x20000000, 9, 1025, 0},    // one byte past it
        {0x24000000, 8, 500, 1},     // 0x20002000 is tightly coupled RAM there
        {0x24000000, 0, 500, 1},
    };
    for (const Case& c : cases) {
        FakeChip chip;
        chip.mcu.sramBase = c.base;
        chip.mcu.params.sramSizeKB = c.kb;
        const Bytes data = pattern(size_t(c.length));
        // The check and the write must agree, so that a caller can ask beforehand and get the same
        // verdict.
        EXPECT_EQ(chip.mcu.SramImageFits(uint64_t(c.length)), c.result == 1) << std::hex << c.base << " " << c.kb;
        EXPECT_EQ(chip.mcu.Qz_BL_WriteSRAM(data.data(), c.length), c.result) << std::hex << c.base << " " << c.kb;
        // A refusal must come before the first WRITE; a partly written image would already have
        // changed the SRAM.
        EXPECT_EQ(chip.proto->callsOf("WRITE").empty(), c.result == 0);
    }
}

// ---------------------------------------------------------------------------
// External flash

TEST(ExternalFlash, ConfigureSendsTheJobRecords)
{
    RecordedChip<OSPI_BLProtocol> chip;
    chip.mcu.exProgramer->SetConfig({QStringLiteral("2"), QStringLiteral("4"), QStringLiteral("1")});
    chip.link->answer({ACK, ACK});
    QString message;
    ASSERT_EQ(chip.mcu.ConfigOspi(&message), 1);
    // Each command goes out with its complement, 0x08 and 0xF7. The record is the three settings
    // as bytes, closed by their XOR: 2 ^ 4 ^ 1 = 7.
    EXPECT_EQ(chip.writes(), (std::vector<Bytes>{{0x08, 0xF7}, {0x02, 0x04, 0x01, 0x07}}));
    EXPECT_EQ(chip.mcu.percent, 100);

    chip.link->events.clear();
    chip.link->answer({{0x1F}});
    EXPECT_EQ(chip.mcu.ConfigOspi(&message), 0);
    EXPECT_EQ(message, QStringLiteral("Config OSPIx failed."));
    // A refused configuration is reported by return value and message only; failed pins and erases
    // below also set the error flag.
    EXPECT_EQ(chip.mcu.errorFlag, 0);
}

TEST(ExternalFlash, PinsDefaultRecordOrEachRecordInFunctionOrder)
{
    RecordedChip<OSPI_BLProtocol> chip;
    QString message;
    // No pins and no default: nothing to send, success.
    EXPECT_EQ(chip.mcu.ConfigOspiPins(&message), 1);
    EXPECT_TRUE(chip.writes().empty());

    // Function 3 is added before function 0 on purpose: the writes below must come out sorted by
    // function, not in the order of adding.
    chip.mcu.exProgramer->AddPin({3, 1, 6, 10, 3});
    chip.mcu.exProgramer->AddPin({0, 0, 2, 9, 3});
    // Two answers per pin, one for the command and one for the record.
    chip.link->answer({ACK, ACK, ACK, ACK});
    ASSERT_EQ(chip.mcu.ConfigOspiPins(&message), 1);
    EXPECT_EQ(chip.writes(), (std::vector<Bytes>{{0x81, 0x7E}, {0, 0, 2, 9, 3, 0 ^ 0 ^ 2 ^ 9 ^ 3}, {0x81, 0x7E},
                                                  {3, 1, 6, 10, 3, 3 ^ 1 ^ 6 ^ 10 ^ 3}}));
    // The progress unit here is pins, not bytes.
    EXPECT_EQ(chip.mcu.bytesDone, 2);

    chip.link->events.clear();
    // The fourth answer belongs to the second pin's record. The message names the pin by its
    // function number, 3, not by its position in the list.
    chip.link->answer({ACK, ACK, ACK, {0x1F}});
    EXPECT_EQ(chip.mcu.ConfigOspiPins(&message), 0);
    EXPECT_EQ(message, QStringLiteral("Config Pin3 failed"));
    EXPECT_EQ(chip.mcu.errorFlag, 1);

    // The two pins added above are still there, but the default setting takes precedence: a single
    // record starting with 0x0F is sent instead of one per pin.
    chip.mcu.exProgramer->useDefaultPins = 1;
    chip.link->events.clear();
    chip.link->answer({ACK, ACK});
    ASSERT_EQ(chip.mcu.ConfigOspiPins(&message), 1);
    EXPECT_EQ(chip.writes(), (std::vector<Bytes>{{0x81, 0x7E}, {0x0F, 0, 0, 0, 0, 0x0F}}));
    chip.link->answer({{0x1F}});
    EXPECT_EQ(chip.mcu.ConfigOspiPins(&message), 0);
    EXPECT_EQ(message, QStringLiteral("Config Pins failed"));
}

TEST(ExternalFlash, EraseCoversEverySectorOfTheRangeInItsWindow)
{
    // Sectors are 4 KB and numbered from the start of their window: 0x90001000 is sector 1. The
    // range at 0x90000800 starts in the middle of a sector and ends at 0x900017FF, so it touches
    // sectors 0 and 1. 0x9FFFF000 is the last sector of its window, 0xFFFF.
    struct Case { uint32_t address; uint32_t length; std::vector<uint32_t> sectors; };
    const Case cases[] = {
        {0x90001000, 0x2000, {1, 2}},
        {0x70000000, 0x2000, {0, 1}},
        {0x90000800, 0x1000, {0, 1}},
        {0x9FFFF000, 0x1000, {0xFFFF}},
    };
    for (const Case& c : cases) {
        RecordedChip<OSPI_BLProtocol> chip;
        // Three answers per sector: for the command, the address and the sector number.
        for (size_t i = 0; i < c.sectors.size(); ++i)
            chip.link->answer({ACK, ACK, ACK});
        QString message;
        ASSERT_EQ(chip.mcu.EraseExternalSectors(c.address, c.length, &message), 1) << std::hex << c.address;
        const auto w = chip.writes();
        ASSERT_EQ(w.size(), 3 * c.sectors.size());
        for (size_t i = 0; i < c.sectors.size(); ++i) {
            // The start is not rounded down to a sector: for 0x90000800 the second address sent is
            // 0x90001800.
            const uint32_t a = c.address + uint32_t(i) * 4096u;
            const uint32_t s = c.sectors[i];
            // High byte first, unlike the Xmodem frames, then the XOR of the four bytes.
            // 0x90001000 goes out as 90 00 10 00 80.
            EXPECT_EQ(w[3 * i + 1], (Bytes{uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a),
                                           uint8_t((a >> 24) ^ (a >> 16) ^ (a >> 8) ^ a)}));
            EXPECT_EQ(w[3 * i + 2], (Bytes{uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s),
                                           uint8_t((s >> 24) ^ (s >> 16) ^ (s >> 8) ^ s)}));
        }
        EXPECT_EQ(chip.mcu.bytesDone, int(c.sectors.size()));
    }
}

TEST(ExternalFlash, EraseRefusesRangesThatWouldRunAway)
{
    struct Case { uint32_t address; uint32_t length; const char* text; };
    // The fourth range starts in one window and ends in the other, so checking just its two ends
    // would let it through. The last one wraps to 0x1000 in 32-bit arithmetic, so its end must be
    // computed in a wider type.
    const Case cases[] = {
        {0x90000000, 0, "Erase length is 0"},
        {0x08000000, 0x1000, "outside the OSPI windows"},
        {0x9FFFF000, 0x2000, "outside the OSPI windows"},  // runs past the window's end
        {0x7FFFF000, 0x20000000, "outside the OSPI windows"},
        {0xFFFFF000, 0x2000, "outside the OSPI windows"},  // wraps past 4 GB
    };
    for (const Case& c : cases) {
        RecordedChip<OSPI_BLProtocol> chip;
        // Enough answers for a whole sector are queued, so an erase that did start would get
        // going. The empty write list thus proves a refusal up front.
        chip.link->answer({ACK, ACK, ACK});
        QString message;
        EXPECT_EQ(chip.mcu.EraseExternalSectors(c.address, c.length, &message), 0) << std::hex << c.address;
        EXPECT_TRUE(message.contains(QLatin1String(c.text))) << message.toStdString();
        EXPECT_TRUE(chip.writes().empty());
    }

    RecordedChip<OSPI_BLProtocol> chip;
    // Sector 3 uses three answers; the sixth, a refusal, hits the last step of sector 4. One
    // sector is therefore done and the message names the other.
    chip.link->answer({ACK, ACK, ACK, ACK, ACK, {0x1F}});
    QString message;
    EXPECT_EQ(chip.mcu.EraseExternalSectors(0x90003000, 0x2000, &message), 0);
    EXPECT_EQ(message, QStringLiteral("Erase Sector 4 failed"));
    EXPECT_EQ(chip.mcu.errorFlag, 1);
    EXPECT_EQ(chip.mcu.bytesDone, 1);
}

TEST(ExternalFlash, DownloadAndUploadRefuseJobsOutsideOneWindow)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    RecordedChip<OSPI_BLProtocol> chip;
    QString message;
    EXPECT_EQ(chip.mcu.DownloadExternal(&message), 0) << "no image";
    const Bytes image = pattern(300);
    // Only 256 bytes are left from 0x9FFFFF00 to the end of the window, so 44 of the 300 would
    // fall outside.
    chip.mcu.exProgramer->SetDownloadData(image.data(), 300, 0x9FFFFF00);
    EXPECT_EQ(chip.mcu.DownloadExternal(&message), 0);
    EXPECT_TRUE(message.contains(QLatin1String("do not fit one OSPI window"))) << message.toStdString();

    const QString path = dir.filePath(QStringLiteral("up.bin"));
    int pieces = 0;
    // Accepts everything and counts the calls, so a job that stops does so because of its own
    // checks and not because of the sink.
    const auto sink = [&](const uint8_t*, uint32_t, QString*) {
        ++pieces;
        return true;
    };
    // The end address is inclusive, so an end one below the start means a length of 0.
    chip.mcu.exProgramer->SetUpload(path, 0x90000100, 0x900000FF);
    EXPECT_EQ(chip.mcu.UploadExternal(&message, sink), 0);
    // Start and end each lie in a window, but not in the same one.
    chip.mcu.exProgramer->SetUpload(path, 0x7FFFFF00, 0x90000000);
    EXPECT_EQ(chip.mcu.UploadExternal(&message, sink), 0);
    // The range is valid this time, 256 bytes in one window; the job is refused because no file
    // path is given.
    chip.mcu.exProgramer->SetUpload(QString(), 0x90000000, 0x900000FF);
    EXPECT_EQ(chip.mcu.UploadExternal(&message, sink), 0);
    EXPECT_TRUE(chip.writes().empty());
    EXPECT_EQ(pieces, 0);
}
