// The fast path and the external flash end to end: the chip object over the
// real protocols and termios against a simulated chip on a pseudo-terminal.
#include "ChipTestSupport.h"
#include "link/COMInterface.h"
#include "protocol/DAPLINK_BLProtocol.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kFlash = 0x08000000u;

// The i * 17 part repeats every 256 bytes and i >> 9 adds one for each further 512, so a block
// written twice or in the wrong place shows up in a comparison. With seed 5, bytes 0 and 256 are
// both 5, byte 512 is 6 and byte 2048 is 9.
Bytes pattern(size_t n, int seed = 5)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 17 + (i >> 9));
    return v;
}

// SHA-256 of the image filled up with 0xFF to whole words, as the loader hashes flash.
Bytes expectedDigest(const Bytes& image)
{
    QByteArray padded(reinterpret_cast<const char*>(image.data()), int(image.size()));
    // 10001 bytes grow to 10004 with three 0xFF; a length already on a whole word, such as 6000,
    // gets none.
    while (padded.size() % 4 != 0)
        padded.append(char(0xFF));
    const QByteArray h = QCryptographicHash::hash(padded, QCryptographicHash::Sha256);
    return Bytes(h.begin(), h.end());
}

// Waits (bounded) for something the simulated chip does after the host's last write.
template <class F>
bool eventually(F f)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One more look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return f();
}

// A chip object of link type `type` connected to a simulated chip's serial boot loader.
class Session {
public:
    explicit Session(int type, SimChipConfig cfg = SimChipConfig()) : target(cfg), boot(target), m_type(type) {}
    ~Session()
    {
        // open() may have failed before CreateProtocol() ran, so both pointers are checked. The
        // host closes its end before the simulator stops.
        if (mcu.blProtocol && mcu.blProtocol->transport)
            mcu.blProtocol->transport->Close();
        boot.stop();
    }

    // Starts the simulator first, because the port name is read from it afterwards. gtest's ASSERT
    // macros need a void function, so failures are recorded with ADD_FAILURE and returned as
    // false; a failed Connect() (anything but 0) adds no text of its own.
    bool open()
    {
        std::string err;
        if (!boot.start(&err)) {
            ADD_FAILURE() << err;
            return false;
        }
        mcu.CreateProtocol(m_type, InterfaceKind::Serial);
        link = dynamic_cast<COMInterface*>(mcu.blProtocol->transport);
        if (!link) {
            ADD_FAILURE() << "no serial link";
            return false;
        }
        SerialPortSettings s;
        s.portName = QString::fromStdString(boot.slavePath());
        s.baudRate = 115200;
        s.parity = 2;
        s.timeoutMs = 1000;
        link->setParam(s);
        if (!link->Open()) {
            ADD_FAILURE() << "cannot open " << boot.slavePath();
            return false;
        }
        return mcu.Connect() == 0;
    }

    // Members are built in the order declared here, and boot takes target in its constructor, so
    // target must stay ahead of it. Destruction runs the other way round.
    SimTarget target;
    SimSerialBootloader boot;
    VexaMCU mcu;
    COMInterface* link = nullptr;

private:
    int m_type;
};

const Bytes kLoaderImage = pattern(700, 0x33);

// The batch worker's road up to the first block: loader into SRAM, go, probe,
// erase, the transfer rate and the frame size.
void startLoader(Session& s, uint32_t address, uint32_t length)
{
    ASSERT_EQ(s.mcu.Qz_BL_WriteSRAM(kLoaderImage.data(), int(kLoaderImage.size())), 1);
    EXPECT_EQ(s.target.peek(DAPLINK_BLProtocol::LoaderAddress, kLoaderImage.size()), kLoaderImage);
    ASSERT_EQ(s.mcu.Qz_BL_JumpToRun(0), 1);
    ASSERT_TRUE(s.boot.loaderRunning());
    ASSERT_EQ(s.mcu.Qz_BL_DAPLinkProbe(), 1);
    EXPECT_EQ(s.link->baudRate(), 115200);
    EXPECT_EQ(s.link->parity(), 0) << "the loader runs 8N1";
    ASSERT_EQ(s.mcu.Qz_BL_DAPLinkEraseRange(address, length), 1);
    // The loader is told the new rate while both ends still use the old one; only then is the host
    // port reopened. In the other order the request would go out at a rate the loader does not
    // expect yet.
    ASSERT_EQ(s.mcu.Qz_BL_DAPLinkSendBaudRate(921600), 1);
    ASSERT_EQ(s.mcu.Qz_BL_DAPLinkReopenAtBaud(921600), 1);
    EXPECT_EQ(s.link->baudRate(), 921600);
    EXPECT_EQ(s.boot.loader().lineBaud(), 921600);
    // The block counts and bytesDone values in the tests below are worked out from this 2048.
    s.mcu.Qz_BL_DAPLinkSetFrameSize(2048);
    ASSERT_EQ(s.mcu.Qz_BL_DAPLinkSendFrameSize(), 1);
    EXPECT_EQ(s.boot.loader().frameSize(), 2048);
}

// Blocks, end of transfer, digest and the verify result; true when the digest matched.
bool finishTransfer(Session& s, const Bytes& image, uint32_t address, int* blocksResult)
{
    *blocksResult = s.mcu.Qz_BL_DAPLinkSendBlocks(image.data(), int(image.size()), address);
    // No end of transfer, digest or verdict follows a failed transfer. False also stands for a
    // wrong digest, so the caller tells the two apart by *blocksResult.
    if (*blocksResult != 1)
        return false;
    EXPECT_EQ(s.mcu.Qz_BL_DAPLinkSendEndOfTransfer(), 1);
    uint8_t digest[32];
    EXPECT_EQ(s.mcu.Qz_BL_DAPLinkReadDigest(digest, 32, address, uint32_t(image.size())), 1);
    const bool match = Bytes(digest, digest + 32) == expectedDigest(image);
    // The expected return is 2 for either verdict, not the 1 of the calls before it.
    EXPECT_EQ(s.mcu.Qz_BL_DAPLinkSendVerifyResult(match ? 1 : 0), 2);
    // The loader may take in the verdict after the call has returned, hence the polling.
    EXPECT_TRUE(eventually([&] { return s.boot.loader().verifyResult() == (match ? 1 : 0); }));
    return match;
}

} // namespace

TEST(XmodemEndToEnd, LoaderTakesTheImageAtTheHighRate)
{
    SleepRecorder sleeps;
    LinkTypeScope xmodem(LinkType::Xmodem);
    Session s(LinkType::Xmodem);
    ASSERT_TRUE(s.open());
    // Old contents everywhere the image goes: only an erase makes the write come out right.
    ASSERT_TRUE(s.target.poke(kFlash, Bytes(0x6000, 0x00)));
    // 10001 is a multiple of neither 2048 nor 4: four full blocks leave 10001 - 8192 = 1809 bytes
    // for the fifth, and the digest needs fill bytes.
    const Bytes image = pattern(10001);
    ASSERT_NO_FATAL_FAILURE(startLoader(s, kFlash, uint32_t(image.size())));
    int blocks = 0;
    EXPECT_TRUE(finishTransfer(s, image, kFlash, &blocks));
    EXPECT_EQ(blocks, 1);
    EXPECT_EQ(s.boot.loader().blocksWritten(), 5);
    EXPECT_TRUE(s.boot.loader().endOfTransfer());
    // Sectors are 0x1000 bytes and 10001 is 0x2711, so the image reaches into those at offsets 0,
    // 0x1000 and 0x2000.
    EXPECT_EQ(s.boot.loader().erasedSectors(), 3);
    EXPECT_EQ(s.target.peek(kFlash, image.size()), image);
    EXPECT_TRUE(s.target.isErased(kFlash + uint32_t(image.size()), 0x3000 - image.size()));
    EXPECT_EQ(s.target.peek(kFlash + 0x3000, 16), Bytes(16, 0x00)) << "sectors past the image keep their contents";
}

TEST(XmodemEndToEnd, ImageStartingInsideASectorErasesThatSector)
{
    SleepRecorder sleeps;
    LinkTypeScope xmodem(LinkType::Xmodem);
    Session s(LinkType::Xmodem);
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(s.target.poke(kFlash, Bytes(0x3000, 0x12)));
    // 3000 bytes from offset 0x1100 end at 0x1CB7, still inside the sector at 0x1000, so a single
    // erase must be enough.
    const uint32_t at = kFlash + 0x1100;
    const Bytes image = pattern(3000, 9);
    ASSERT_NO_FATAL_FAILURE(startLoader(s, at, uint32_t(image.size())));
    int blocks = 0;
    EXPECT_TRUE(finishTransfer(s, image, at, &blocks));
    EXPECT_EQ(s.target.peek(at, image.size()), image);
    EXPECT_EQ(s.boot.loader().erasedSectors(), 1);
    EXPECT_EQ(s.target.peek(kFlash, 16), Bytes(16, 0x12)) << "the sector before is left alone";
}

struct FaultCase {
    const char* name;
    std::function<void(SimXmodemLoader&)> arm;
    int blocksResult;      // Qz_BL_DAPLinkSendBlocks
    bool digestMatches;    // only when the blocks went through
    int bytesDone;         // progress after the blocks
};

class XmodemFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(XmodemFaults, EachFaultGivesItsResult)
{
    SleepRecorder sleeps;
    LinkTypeScope xmodem(LinkType::Xmodem);
    const FaultCase& c = GetParam();
    Session s(LinkType::Xmodem);
    ASSERT_TRUE(s.open());
    const Bytes image = pattern(6000, 21);
    ASSERT_NO_FATAL_FAILURE(startLoader(s, kFlash, uint32_t(image.size())));
    // Armed only now, so the fault hits the transfer and not the steps of startLoader().
    c.arm(s.boot.loader());
    int blocks = 0;
    const bool match = finishTransfer(s, image, kFlash, &blocks);
    EXPECT_EQ(blocks, c.blocksResult);
    EXPECT_EQ(s.mcu.bytesDone, c.bytesDone);
    // match says nothing when the blocks failed, since finishTransfer() then returns false early.
    // The flash is compared even for the wrong digest, because there the report is off while the
    // written bytes are right.
    if (c.blocksResult == 1) {
        EXPECT_EQ(match, c.digestMatches);
        EXPECT_EQ(s.target.peek(kFlash, image.size()), image);
    } else {
        EXPECT_EQ(s.mcu.errorFlag, 1);
    }
}

// The two longer Nack cases mark the retry limit from both sides: five refusals of a block are
// survived, six end the transfer. The case names become part of gtest's test names, so they must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Loader, XmodemFaults,
    ::testing::Values(
        FaultCase{"nack_then_success", [](SimXmodemLoader& l) { l.addFault({SimLoaderFaultKind::Nack, 2, 1}); }, 1, true, 6000},
        FaultCase{"nack_five_times_then_success",
                  [](SimXmodemLoader& l) { l.addFault({SimLoaderFaultKind::Nack, 1, 5}); }, 1, true, 6000},
        FaultCase{"silence_then_success", [](SimXmodemLoader& l) { l.addFault({SimLoaderFaultKind::Silence, 3, 1}); }, 1,
                  true, 6000},
        FaultCase{"cancel", [](SimXmodemLoader& l) { l.addFault({SimLoaderFaultKind::Cancel, 2, 1}); }, 0, false, 2048},
        FaultCase{"nack_six_times_gives_up", [](SimXmodemLoader& l) { l.addFault({SimLoaderFaultKind::Nack, 2, 6}); }, 0,
                  false, 2048},
        FaultCase{"dead_loader_gives_up", [](SimXmodemLoader& l) { l.addFault({SimLoaderFaultKind::Silence, 1, 0}); }, 0,
                  false, 0},
        FaultCase{"wrong_digest", [](SimXmodemLoader& l) { l.setWrongDigest(true); }, 1, false, 6000}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

TEST(XmodemEndToEnd, GoToASilentBootLoaderFails)
{
    SleepRecorder sleeps;
    LinkTypeScope xmodem(LinkType::Xmodem);
    Session s(LinkType::Xmodem);
    ASSERT_TRUE(s.open());
    // Set after open(), because Connect() needs an answering boot loader.
    s.boot.fallSilentFromCommand(1);
    EXPECT_EQ(s.mcu.Qz_BL_JumpToRun(0), 0) << "nothing answered the go";
    EXPECT_FALSE(s.boot.loaderRunning());
}

// ---------------------------------------------------------------------------
// External OSPI flash through the serial boot loader

namespace {

SimChipConfig ospiChip()
{
    SimChipConfig cfg;
    cfg.commands.push_back(0x08);
    cfg.commands.push_back(0x81);
    cfg.commands.push_back(0x84);
    return cfg;
}

bool writeFile(const QString& path, const Bytes& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) &&
           f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) == qint64(bytes.size());
}

Bytes readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray b = f.readAll();
    return Bytes(b.begin(), b.end());
}

} // namespace

TEST(ExternalFlashEndToEnd, ConfigureEraseDownloadAndUploadThroughTheJob)
{
    LinkTypeScope ospi(LinkType::OSPI);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Session s(LinkType::OSPI, ospiChip());
    ASSERT_TRUE(s.open());
    ExProgramer& job = *s.mcu.exProgramer;
    QString message;

    job.SetConfig({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("0")});
    ASSERT_EQ(s.mcu.ConfigOspi(&message), 1) << message.toStdString();
    EXPECT_EQ(s.boot.ospi().configRecord(0), (Bytes{1, 2, 0}));
    ASSERT_EQ(job.AddPin({1, 1, 2, 9, 3}), 1);
    ASSERT_EQ(job.AddPin({0, 1, 10, 9, 3}), 1);
    ASSERT_EQ(s.mcu.ConfigOspiPins(&message), 1) << message.toStdString();
    // The pins were added in the opposite order, so the order of the AddPin() calls is not the one
    // they come out in.
    EXPECT_EQ(s.boot.ospi().pins(), (std::vector<Bytes>{{0, 1, 10, 9, 3}, {1, 1, 2, 9, 3}}));

    // Old contents in sectors 0 to 4; the job covers sectors 1 to 3.
    s.boot.ospi().poke(0, 0, Bytes(5 * 4096, 0x00));
    // From offset 0x1100, 9000 bytes run to 0x3427. The first and last sectors are covered only in
    // part but are erased whole.
    const Bytes image = pattern(9000, 77);
    const QString in = dir.filePath(QStringLiteral("image.bin"));
    ASSERT_TRUE(writeFile(in, image));
    const Bytes fromFile = readFile(in);
    job.SetDownloadData(fromFile.data(), int(fromFile.size()), 0x90001100);
    ASSERT_EQ(s.mcu.EraseExternalSectors(job.downloadAddress, uint32_t(job.downloadLength), &message), 1)
        << message.toStdString();
    EXPECT_EQ(s.boot.ospi().sectorsErased(), 3);
    EXPECT_EQ(s.boot.ospi().peek(0, 0, 16), Bytes(16, 0x00));
    EXPECT_EQ(s.boot.ospi().peek(0, 0x4000, 16), Bytes(16, 0x00));
    ASSERT_EQ(s.mcu.DownloadExternal(&message), 1) << message.toStdString();
    EXPECT_EQ(s.boot.ospi().peek(0, 0x1100, image.size()), image);

    const QString out = dir.filePath(QStringLiteral("upload.bin"));
    // The end address is inclusive, hence the - 1: the range ends at 0x90003427.
    job.SetUpload(out, 0x90001100, 0x90001100 + uint32_t(image.size()) - 1);
    Bytes got;
    const auto sink = [&](const uint8_t* data, uint32_t n, QString*) {
        got.insert(got.end(), data, data + n);
        return true;
    };
    ASSERT_EQ(s.mcu.UploadExternal(&message, sink), 1) << message.toStdString();
    EXPECT_EQ(got, image);
    EXPECT_EQ(s.mcu.bytesDone, int(image.size()));

    // The other window was never configured: the read is refused and the file stays.
    job.SetUpload(out, 0x70000000, 0x700000FF);
    // Emptied so that the check below proves a refused read hands nothing to the sink.
    got.clear();
    EXPECT_EQ(s.mcu.UploadExternal(&message, sink), 0);
    EXPECT_TRUE(message.startsWith(QLatin1String("Read external flash failed"))) << message.toStdString();
    EXPECT_TRUE(got.empty());
    // A sink that cannot take the bytes ends the upload with its own text.
    job.SetUpload(out, 0x90001100, 0x900011FF);
    // This range lies in the configured window and was read successfully above, so the failure
    // comes from the sink, and its text must reach the caller unchanged.
    EXPECT_EQ(s.mcu.UploadExternal(&message, [](const uint8_t*, uint32_t, QString* e) {
        *e = QStringLiteral("Writing x failed: no space left on the device");
        return false;
    }), 0);
    EXPECT_EQ(message, QStringLiteral("Writing x failed: no space left on the device"));
    EXPECT_EQ(s.mcu.EraseExternalSectors(0x70000000, 0x1000, &message), 0);
    EXPECT_EQ(message, QStringLiteral("Erase Sector 0 failed"));
}
