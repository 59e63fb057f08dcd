/*
 * Checks the chip object VexaMCU without hardware: who frees the objects it owns, how progress
 * turns into percent, which protocol and link classes a link type selects, and how an ID or part
 * number fills its parameters. Fake protocols and links stand in for the loader; they record calls
 * and return scripted status codes, so a test sets the answers first, runs one chip method and
 * then compares fields and recorded calls. The current-chip tests share one process-wide slot and
 * put the original chip back when they end. Identification tests need the database loaded before
 * any lookup, and the last test walks every database entry.
 */
#include "ChipTestSupport.h"
#include "protocol/UART_BLProtocol.h"
#include "link/COMInterface.h"
#include "link/DFU_Interface.h"
#include "link/QzUSBAdapter2CAN_Interface.h"
#include "link/QzUSBAdapter2IIC_Interface.h"
#include "link/QzUSBAdapter2LIN_Interface.h"
#include "link/QzUSBAdapter2SPI_Interface.h"
#include "link/QzUSBAdapter2UART_Interface.h"
#include "link/USB2IAP_Interface.h"
#include "protocol/CAN_BLProtocol.h"
#include "protocol/DAPLINK_BLProtocol.h"
#include "protocol/DFU_BLProtocol.h"
#include "protocol/IAP_BLProtocol.h"
#include "protocol/LIN_BLProtocol.h"
#include "protocol/OSPI_BLProtocol.h"
#include "protocol/SPI_BLProtocol.h"
#if __has_include("protocol/IIC_BLProtocol.h")
#include "protocol/IIC_BLProtocol.h"
// Defined only when the header is present. It selects between the I2C row in the factory table and
// the block after the loop which expects that no protocol is made, so exactly one of the two is
// compiled.
#define VEXA_HAS_IIC_PROTOCOL_TEST 1
#endif
#include <functional>
#include <type_traits>

#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

// ---------------------------------------------------------------------------
// Object model

namespace {

// What a family does in its constructor: its own page map and register model.
class CountingRegisterInfo : public RegisterInfo {
public:
    // The counter belongs to the test and must outlive this object, because the destructor still
    // writes through the pointer.
    CountingRegisterInfo(const McuParams& p, int* destroyed) : RegisterInfo(p), m_destroyed(destroyed) {}
    ~CountingRegisterInfo() override { ++*m_destroyed; }

private:
    int* m_destroyed;
};

// The constructor body runs after VexaMCU's own constructor, so these assignments replace whatever
// the base put in the same members. The two counters then show when the objects held through the
// base's members are released.
class FamilyChip : public VexaMCU {
public:
    FamilyChip(int* modelsDestroyed, int* protocolsDestroyed)
    {
        flashBase = 0x00000000;
        pageMap = std::make_unique<FlashPageMap>(params);
        registerInfo = std::make_unique<CountingRegisterInfo>(params, modelsDestroyed);
        blProtocol = std::make_unique<FakeProtocol>(256, 256, protocolsDestroyed);
    }
};

} // namespace

// Covers a chip without a protocol, and a derived chip with every owned member filled and deleted
// through a base pointer.
TEST(VexaMCUObject, DestructionFreesOwnedObjectsOnce)
{
    {
        VexaMCU plain; // never got a protocol
    }
    int models = 0;
    int protocols = 0;
    {
        auto chip = std::make_unique<FamilyChip>(&models, &protocols);
        chip->registerInfo->insertOTPBlockData(0x1FFF7000, QByteArray(16, '\x55'));
        // One more owned object, held in a map rather than in a single member, so that destruction
        // has to cope with a filled map too.
        chip->dfuMemoryMaps[QStringLiteral("Internal Flash")] = std::make_unique<FlashPageMap>();
        EXPECT_EQ(models, 0);
        // Deleting through the base, as the operations layer does.
        std::unique_ptr<VexaMCU> base(chip.release());
    }
    // Exactly 1 matters: 0 would mean that the derived parts or owned members were not destroyed,
    // 2 that something was deleted twice.
    EXPECT_EQ(models, 1);
    EXPECT_EQ(protocols, 1);
}

TEST(VexaMCUObject, ProgressHelpers)
{
    VexaMCU mcu;
    // All three fields get non-zero values first, otherwise the zeros expected after ResetProgress
    // would prove nothing.
    mcu.errorFlag = 1;
    mcu.bytesDone = 7;
    mcu.percent = 50;
    mcu.ResetProgress(400);
    EXPECT_EQ(mcu.bytesTotal, 400);
    EXPECT_EQ(mcu.bytesDone, 0);
    EXPECT_EQ(mcu.percent, 0);
    EXPECT_EQ(mcu.errorFlag, 0);
    mcu.bytesDone = 100;
    mcu.UpdateProgress();
    EXPECT_EQ(mcu.percent, 25);

    // The total is set directly because ResetProgress would also clear percent, and the point is
    // that the earlier 25 survives. Without a guard for total 0, UpdateProgress would divide by
    // zero.
    mcu.bytesTotal = 0;
    mcu.bytesDone = 300;
    mcu.UpdateProgress();
    EXPECT_EQ(mcu.percent, 25); // total 0 leaves percent alone

    // Between two whole percents it rounds down: 100 only when all is done.
    const struct {
        // For 2 of 3 the exact value is 66.67 and 66 is expected. In the first large row done is
        // 50331649, and times 100 that is 5033164900, beyond a 32-bit int, so the product needs a
        // wider type. One byte short of 64 MB must still give 99.
        int total, done, percent;
    } between[] = {{3, 1, 33}, {3, 2, 66}, {1000, 999, 99}, {1000, 5, 0}, {7, 7, 100},
                   // large images: no overflow of done x 100
                   {64 * 1024 * 1024, 48 * 1024 * 1024 + 1, 75}, {64 * 1024 * 1024, 64 * 1024 * 1024 - 1, 99}};
    for (const auto& b : between) {
        mcu.ResetProgress(b.total);
        mcu.bytesDone = b.done;
        mcu.UpdateProgress();
        EXPECT_EQ(mcu.percent, b.percent) << b.done << " of " << b.total;
    }
}

// ---------------------------------------------------------------------------
// Protocol factory

TEST(VexaMCUFactory, CreateProtocolByLinkType)
{
    VexaMCU mcu;
    int destroyed = 0;
    // The fake counts its destruction, which shows that CreateProtocol really frees the old
    // protocol and doesn't merely clear the pointer.
    mcu.blProtocol = std::make_unique<FakeProtocol>(240, 240, &destroyed);

    // Unknown: the code is stored and the old protocol goes, so nothing of
    // another link type keeps running under the new code.
    mcu.CreateProtocol(10, 0);
    EXPECT_EQ(mcu.linkType, 10);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(mcu.blProtocol, nullptr);
    // With no protocol Connect must not dereference the null pointer; it reports the failure
    // status 20 instead of 0.
    EXPECT_EQ(mcu.Connect(), 20);

    mcu.blProtocol = std::make_unique<FakeProtocol>(240, 240, &destroyed);
    // The second unknown code uses another value and another interface kind. The counter is shared
    // with the first fake, so it goes from 1 to 2.
    mcu.CreateProtocol(-1, 2);
    EXPECT_EQ(mcu.linkType, -1);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(mcu.blProtocol, nullptr);

    mcu.CreateProtocol(0, 0); // UART over a serial port
    EXPECT_EQ(mcu.linkType, 0);
    // The cast yields null for any other class, and the assertion then ends the test before the
    // pointer is used.
    auto* uart = dynamic_cast<UART_BLProtocol*>(mcu.blProtocol.get());
    ASSERT_NE(uart, nullptr);
    EXPECT_NE(uart->transport, nullptr);
    EXPECT_EQ(uart->downloadSize, 240);
}

// Every (link type, interface kind) the program uses -> the protocol class and
// the link class it makes; each call releases the protocol made before it.
TEST(VexaMCUFactory, TableOfProtocolsAndLinks)
{
    using Check = std::function<bool(FuntionProtocolAbstract*)>;
    // The argument is a null pointer that is never dereferenced; only its static type matters. T
    // is taken from it, and the returned check passes if the protocol is a T or a class derived
    // from T.
    auto is = [](auto* sample) {
        using T = std::remove_pointer_t<decltype(sample)>;
        return Check([](FuntionProtocolAbstract* p) { return dynamic_cast<T*>(p) != nullptr; });
    };
    // Same trick for the link class, with a separate function type because links and protocols
    // have different base classes.
    auto linkIs = [](auto* sample) {
        using T = std::remove_pointer_t<decltype(sample)>;
        return std::function<bool(InterfaceAbstract*)>(
            [](InterfaceAbstract* l) { return dynamic_cast<T*>(l) != nullptr; });
    };
    struct Row {
        const char* what;
        int linkType, kind;
        Check protocol;
        // Protocol and link are checked separately, since one protocol can run over different
        // links: UART and OSPI each appear with the serial port and with the adapter.
        std::function<bool(InterfaceAbstract*)> link;
    };
    const std::vector<Row> rows = {
        {"UART on a serial port", LinkType::UART, 0, is((UART_BLProtocol*)nullptr), linkIs((COMInterface*)nullptr)},
        {"UART on the adapter", LinkType::UART, 2, is((UART_BLProtocol*)nullptr),
         linkIs((QzUSBAdapter2UART_Interface*)nullptr)},
        {"DFU", LinkType::DFU, 1, is((DFU_BLProtocol*)nullptr), linkIs((DFU_Interface*)nullptr)},
        {"DFU IAP Ex", LinkType::DFUIapEx, 1, is((DFU_BLProtocol*)nullptr), linkIs((DFU_Interface*)nullptr)},
        {"HID IAP", LinkType::HIDIap, 1, is((IAP_BLProtocol*)nullptr), linkIs((USB2IAP_Interface*)nullptr)},
        {"CAN", LinkType::CAN, 2, is((CAN_BLProtocol*)nullptr), linkIs((QzUSBAdapter2CAN_Interface*)nullptr)},
        {"LIN", LinkType::LIN, 2, is((LIN_BLProtocol*)nullptr), linkIs((QzUSBAdapter2LIN_Interface*)nullptr)},
        {"Xmodem", LinkType::Xmodem, 0, is((DAPLINK_BLProtocol*)nullptr), linkIs((COMInterface*)nullptr)},
        {"Xmodem names the serial port whatever the kind", LinkType::Xmodem, 2, is((DAPLINK_BLProtocol*)nullptr),
         linkIs((COMInterface*)nullptr)},
        {"OSPI on a serial port", LinkType::OSPI, 0, is((OSPI_BLProtocol*)nullptr), linkIs((COMInterface*)nullptr)},
        {"OSPI on the adapter", LinkType::OSPI, 2, is((OSPI_BLProtocol*)nullptr),
         linkIs((QzUSBAdapter2UART_Interface*)nullptr)},
        {"SPI", LinkType::SPI, 2, is((SPI_BLProtocol*)nullptr), linkIs((QzUSBAdapter2SPI_Interface*)nullptr)},
#ifdef VEXA_HAS_IIC_PROTOCOL_TEST
        {"I2C on the adapter", LinkType::I2C, 2, is((IIC_BLProtocol*)nullptr),
         linkIs((QzUSBAdapter2IIC_Interface*)nullptr)},
#endif
    };
    // One chip serves all rows, so every row also tests the change from the previous link type.
    VexaMCU mcu;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        int destroyed = 0;
        // This assignment releases the real protocol made by the previous row and plants a fake
        // with a fresh counter. CreateProtocol must free that fake within the same pass, because
        // the counter is a local of the loop body.
        mcu.blProtocol = std::make_unique<FakeProtocol>(240, 240, &destroyed);
        mcu.CreateProtocol(row.linkType, row.kind);
        EXPECT_EQ(destroyed, 1) << "the previous protocol is released";
        EXPECT_EQ(mcu.linkType, row.linkType);
        // Asserted rather than expected, because the lines below dereference the protocol; the
        // same holds for its transport.
        ASSERT_NE(mcu.blProtocol, nullptr);
        EXPECT_TRUE(row.protocol(mcu.blProtocol.get()));
        ASSERT_NE(mcu.blProtocol->transport, nullptr);
        EXPECT_TRUE(row.link(mcu.blProtocol->transport));
    }
#ifndef VEXA_HAS_IIC_PROTOCOL_TEST
    // Until the I2C protocol is built in, I2C makes nothing (and keeps nothing).
    int destroyed = 0;
    // The loop left a real protocol behind. A fake takes its place so that its release can be
    // counted.
    mcu.blProtocol = std::make_unique<FakeProtocol>(240, 240, &destroyed);
    mcu.CreateProtocol(LinkType::I2C, 2);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(mcu.blProtocol, nullptr);
    EXPECT_EQ(mcu.linkType, LinkType::I2C);
#endif
}

// ---------------------------------------------------------------------------
// The current chip

TEST(CurrentMcu, ExistsBeforeMainAsPlainChip)
{
    // Holds only while no earlier test leaves another chip in the slot, which is why the tests
    // below that replace the chip restore the original.
    std::shared_ptr<VexaMCU> mcu = currentMcu();
    ASSERT_NE(mcu, nullptr);
    EXPECT_EQ(mcu->linkType, -1);
    EXPECT_EQ(mcu->blProtocol, nullptr);
    EXPECT_TRUE(bool(g_CurrentMcu));
}

namespace {

// Counts destructions with an atomic, since the last reference to a shared chip may be dropped by
// whichever thread holds it.
class WatchedChip : public VexaMCU {
public:
    explicit WatchedChip(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
    ~WatchedChip() override { ++*m_destroyed; }

private:
    std::atomic<int>* m_destroyed;
};

} // namespace

TEST(CurrentMcu, ReaderKeepsReplacedChipAlive)
{
    // Kept for the whole test so that the chip the program started with survives the replacements
    // and can go back at the end.
    const std::shared_ptr<VexaMCU> original = currentMcu();
    std::atomic<int> destroyed{0};
    setCurrentMcu(std::make_shared<WatchedChip>(&destroyed));

    std::shared_ptr<VexaMCU> held = currentMcu(); // a page timer's read
    setCurrentMcu(std::make_shared<VexaMCU>());   // the worker replaces it
    // The slot has let go of the watched chip, but the held reference still owns it, so the count
    // stays 0. The writes and reads through it below are therefore valid.
    EXPECT_EQ(destroyed, 0);
    held->stopRequested = 1;
    EXPECT_EQ(held->bytesDone, 0);
    // This was the last reference, so the destructor runs inside this call and the count can be
    // checked right away.
    held.reset();
    EXPECT_EQ(destroyed, 1);

    g_CurrentMcu->stopRequested = 1; // the statement keeps the chip alive
    // The flag was set on the second chip through g_CurrentMcu and is read back through
    // currentMcu, so both must reach the same object.
    EXPECT_EQ(currentMcu()->stopRequested, 1);

    setCurrentMcu(nullptr); // an executor's destructor leaves it empty
    EXPECT_FALSE(bool(g_CurrentMcu));
    // Later tests expect a chip in the slot, so it must not stay empty.
    setCurrentMcu(original);
}

namespace {

// A chip that knows whether it is still alive and counts the live ones.
class CountedChip : public VexaMCU {
public:
    // Any value other than the 0 written by the destructor would do; a reader that finds something
    // else is looking at a destroyed chip.
    static constexpr uint32_t kAlive = 0xA11CEu;
    explicit CountedChip(std::atomic<int>& live) : m_live(live) { ++m_live; }
    ~CountedChip() override
    {
        // The member is volatile so that the compiler keeps this store. A plain store into an
        // object about to end could be dropped as having no effect, and a destroyed chip would
        // then still look alive.
        canary = 0;
        --m_live;
    }
    volatile uint32_t canary = kAlive;

private:
    std::atomic<int>& m_live;
};

} // namespace

// One thread reads the slot in a loop while the main thread replaces the chip 200 times. The
// counters are atomic because both threads touch them, and they are judged only after the reader
// has been joined.
TEST(CurrentMcu, ConcurrentReplaceAndRead)
{
    const std::shared_ptr<VexaMCU> original = currentMcu();
    std::atomic<int> live{0};
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> deadSeen{0};
    std::atomic<int> nullSeen{0};
    std::thread reader([&] {
        while (!done) {
            // The reference lives for the whole if statement, else branch included, and is dropped
            // before reads is increased. A counted read has therefore already let go of its chip.
            if (std::shared_ptr<VexaMCU> mcu = currentMcu()) {
                // The reference keeps the chip alive while it is used, even
                // when it is replaced meanwhile.
                mcu->stopRequested = 1;
                // Gives the main thread a chance to replace the chip between taking the reference
                // and looking at the canary, which is the moment under test.
                std::this_thread::yield();
                // The original chip is a plain VexaMCU without a canary, so the cast gives null
                // for it and the check is skipped.
                if (auto* counted = dynamic_cast<CountedChip*>(mcu.get()); counted && counted->canary != CountedChip::kAlive)
                    ++deadSeen;
            } else {
                ++nullSeen;
            }
            ++reads;
        }
    });
    // Every way out of the test must go through this. Destroying a thread that is still joinable
    // terminates the program, and the reader's lambda uses locals of this function by reference.
    const auto finish = [&] {
        done = true;
        if (reader.joinable())
            reader.join();
        setCurrentMcu(original);
    };
    for (int i = 0; i < 200; ++i) {
        // Every tenth step empties the slot: i = 9, 19 and so on up to 199, 20 times in all. The
        // other 180 steps install a counted chip. The last step leaves the slot empty, so no
        // counted chip remains there.
        setCurrentMcu(i % 10 == 9 ? nullptr : std::make_shared<CountedChip>(live));
        // Each state is read at least once before the next replacement.
        const int before = reads;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Two more reads are needed, not one. With before = 10, the read that makes it 11 may have
        // fetched the old chip before the replacement; the one that makes it 12 started later and
        // saw the new state.
        while (reads <= before + 1 && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        // The loop also ends after ten seconds, so the count is tested again to tell a stalled
        // reader from a normal exit. The thread is joined first because FAIL returns from the
        // test.
        if (reads <= before + 1) {
            finish();
            FAIL() << "the reader stopped reading at replacement " << i;
        }
    }
    finish();
    EXPECT_EQ(deadSeen.load(), 0) << "a reader used a chip that had been freed";
    EXPECT_GT(nullSeen.load(), 0) << "the reader never saw the slot empty";
    // Meaningful only after finish: the reader has dropped its last reference by then and the slot
    // holds the original again.
    EXPECT_EQ(live.load(), 0) << "every replaced chip was freed once its last reader let go";
}

// ---------------------------------------------------------------------------
// Identification

class VexaMCUIdentify : public ::testing::Test {
protected:
    // Runs before each test of the fixture; the entry lookups and both identification methods
    // depend on the loaded database.
    void SetUp() override { loadShippedDatabase(); }
};

TEST_F(VexaMCUIdentify, ByIdFillsParamsAndCopies)
{
    for (const char* part : {"VexaA030C8T6", "VexaStilt429ZIT6", "VexaQ743ZIT6", "VexaM421V0T6"}) {
        const chipdb::ChipEntry* e = entryByPart(part);
        ASSERT_NE(e, nullptr) << part;
        FakeChip chip(256, 128);
        // The fake loader now reports this entry's ID, so InitByMcuId has to find the entry by ID
        // alone.
        chip.proto->id.assign(e->id.begin(), e->id.end());
        ASSERT_EQ(chip.mcu.InitByMcuId(), 1) << part;
        const McuParams& p = chip.mcu.params;
        EXPECT_EQ(p.series, e->series);
        EXPECT_EQ(p.core, e->core);
        EXPECT_EQ(p.partNo.toStdString(), e->partNo);
        EXPECT_EQ(p.flashSizeKB, e->flashSizeKB);
        EXPECT_EQ(p.dataFlashSize, e->dataFlashSizeKB);
        EXPECT_EQ(p.rramSize, e->rramSizeKB);
        EXPECT_EQ(p.pageSize, e->pageSize);
        EXPECT_EQ(p.pageCount, e->pageCount);
        EXPECT_EQ(p.pagesPerSector, e->pagesPerSector);
        EXPECT_EQ(p.sramSizeKB, e->sramSizeKB);
        EXPECT_EQ(p.base, e->base(0));
        EXPECT_EQ(p.bank1PageCount, e->bank1PageCount);
        EXPECT_EQ(p.bank2PageCount, e->bank2PageCount);
        EXPECT_EQ(p.flashBase, 0x08000000u);
        // Only the first idSize bytes belong to the ID, so any bytes after them are not compared.
        for (int i = 0; i < e->idSize; ++i)
            EXPECT_EQ(p.id[size_t(i)], e->id[size_t(i)]);
        // End addresses are inclusive. For 512 KB the size is 0x80000 and the end is 0x0807FFFF.
        const uint32_t end = 0x08000000u + uint32_t(e->flashSizeKB) * 1024u - 1u;
        EXPECT_EQ(chip.mcu.flashEnd, end) << part;
        EXPECT_EQ(p.flashEnd, end);
        EXPECT_EQ(chip.mcu.sramEnd, 0x20000000u + uint32_t(e->sramSizeKB) * 1024u - 1u);
        // The page map and the register model expose chip parameters of their own. They must show
        // the new part and also the computed flash end, not the state from before identification.
        EXPECT_EQ(chip.mcu.pageMap->params.partNo, p.partNo);
        EXPECT_EQ(chip.mcu.pageMap->params.flashEnd, end);
        EXPECT_EQ(chip.mcu.registerInfo->mcuParams().partNo, p.partNo);
        EXPECT_EQ(chip.mcu.registerInfo->mcuParams().flashEnd, end);
        // The write chunk comes from the protocol: it is the first size given to the fake, 256,
        // and not the second, 128.
        EXPECT_EQ(chip.mcu.writeChunk, 256);
    }
    // A chip with no flash of its own ends its flash just below the base.
    FakeChip external;
    external.proto->id.assign(entryByPart("VexaM421V0T6")->id.begin(), entryByPart("VexaM421V0T6")->id.end());
    ASSERT_EQ(external.mcu.InitByMcuId(), 1);
    // With 0 KB the formula gives 0x08000000 + 0 - 1, so the end lies below the base and the range
    // is empty.
    EXPECT_EQ(external.mcu.flashEnd, 0x07FFFFFFu);
}

TEST_F(VexaMCUIdentify, FailuresChangeNothingButTheId)
{
    FakeChip chip;
    // Marker values, so that a partial overwrite by a failed identification would show.
    chip.mcu.params.partNo = QStringLiteral("before");
    chip.mcu.params.flashSizeKB = 12;
    chip.proto->id = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(chip.mcu.InitByMcuId(), 0);
    EXPECT_EQ(chip.mcu.params.partNo, QStringLiteral("before"));
    EXPECT_EQ(chip.mcu.params.flashSizeKB, 12);
    // The ID that was read is stored before the lookup, so it remains even though no entry
    // matches. It is the one field allowed to change.
    EXPECT_EQ(chip.mcu.params.id[0], 0xDE);
    EXPECT_EQ(chip.mcu.flashEnd, 0u);
    EXPECT_EQ(chip.mcu.writeChunk, 0);

    // Only Get ID fails here; every other call succeeds, so resynchronising works and the second
    // Get ID fails as well.
    chip.proto->answer = [](const FakeCall& c) -> uchar { return c.op == "GetID" ? 20 : 0; };
    EXPECT_EQ(chip.mcu.InitByMcuId(), 0);
    EXPECT_EQ(chip.mcu.params.partNo, QStringLiteral("before"));

    EXPECT_EQ(chip.mcu.InitByPartNo("VexaNoSuchPart"), 0);
    // A null part number must be refused like an unknown one, not dereferenced.
    EXPECT_EQ(chip.mcu.InitByPartNo(nullptr), 0);
    EXPECT_EQ(chip.mcu.params.partNo, QStringLiteral("before"));

    VexaMCU noProtocol;
    EXPECT_EQ(noProtocol.InitByMcuId(), 0);
}

// A malformed ID reply is asked for once more with the loader back in step;
// a loader that cannot be brought back, a second malformed reply or an ID the
// database does not know leave the chip unidentified.
TEST_F(VexaMCUIdentify, MalformedIdIsAskedForOnceMore)
{
    const chipdb::ChipEntry* e = entryByPart("VexaA030C8T6");
    ASSERT_NE(e, nullptr);
    const struct Case {
        const char* what;
        int failures;      // Get ID replies that are malformed
        uchar resync;      // BL_Resynchronise's status
        bool knownId;
        int result;
        // The exact order of calls is part of the expectation: Resynchronise comes between the two
        // Get ID calls, and there is no second Get ID when it fails.
        std::vector<std::string> ops;
    } cases[] = {
        {"in step", 0, 0, true, 1, {"GetID"}},
        {"one malformed reply", 1, 0, true, 1, {"GetID", "Resynchronise", "GetID"}},
        {"two malformed replies", 2, 0, true, 0, {"GetID", "Resynchronise", "GetID"}},
        {"no way back in step", 1, 20, true, 0, {"GetID", "Resynchronise"}},
        {"an ID nobody knows is not asked again", 0, 0, false, 0, {"GetID"}},
    };
    for (const Case& c : cases) {
        FakeChip chip;
        if (c.knownId)
            chip.proto->id.assign(e->id.begin(), e->id.end());
        else
            chip.proto->id = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
        chip.proto->resyncStatus = c.resync;
        // A separate counter, because the case itself is const.
        int failures = c.failures;
        chip.proto->answer = [&failures](const FakeCall& call) -> uchar {
            // The left side is tested first, so only Get ID calls use up a failure. With failures
            // = 1 the first call sees 1 and returns 20, the second sees 0 and succeeds.
            return call.op == "GetID" && failures-- > 0 ? 20 : 0;
        };
        EXPECT_EQ(chip.mcu.InitByMcuId(), c.result) << c.what;
        EXPECT_EQ(chip.proto->ops(), c.ops) << c.what;
    }
}

TEST_F(VexaMCUIdentify, ByPartNumber)
{
    // No protocol is attached: a part number is resolved from the database alone. That is also why
    // the write chunk stays 0 below.
    VexaMCU mcu;
    ASSERT_EQ(mcu.InitByPartNo("VexaR403RET6"), 1);
    EXPECT_EQ(mcu.params.series, 25);
    EXPECT_EQ(mcu.params.flashSizeKB, 512);
    EXPECT_EQ(mcu.flashEnd, 0x0807FFFFu);
    EXPECT_EQ(mcu.pageMap->params.series, 25);
    EXPECT_EQ(mcu.registerInfo->mcuParams().partNo, QStringLiteral("VexaR403RET6"));
    EXPECT_EQ(mcu.writeChunk, 0);
    // A second identification overwrites the first.
    ASSERT_EQ(mcu.InitByPartNo("VexaA010F4P6"), 1);
    EXPECT_EQ(mcu.params.flashSizeKB, 16);
    // 16 KB is 0x4000 bytes, so the end is 0x08003FFF; nothing of the earlier 512 KB part may
    // remain.
    EXPECT_EQ(mcu.flashEnd, 0x08003FFFu);
}

TEST_F(VexaMCUIdentify, ConnectAndCommandList)
{
    FakeChip chip;
    // The two methods use opposite conventions: Connect passes on the protocol's status, where 0
    // is success, while ReadCommandList returns 1 for success and 0 for failure.
    EXPECT_EQ(chip.mcu.Connect(), 0);
    EXPECT_EQ(chip.mcu.ReadCommandList(), 1);
    chip.proto->eraseCommandVerdict = 1;
    // Returns 1 only for verdict 0. Verdict 1 and the failure status 20 both give 0, so a failed
    // query is not taken to mean that the erase command is absent.
    EXPECT_EQ(chip.mcu.Qz_BL_NoEraseCommand(), 0);
    chip.proto->eraseCommandVerdict = 0;
    EXPECT_EQ(chip.mcu.Qz_BL_NoEraseCommand(), 1);
    chip.proto->eraseCommandVerdict = 20;
    EXPECT_EQ(chip.mcu.Qz_BL_NoEraseCommand(), 0);
    chip.proto->answer = [](const FakeCall&) -> uchar { return 20; };
    EXPECT_EQ(chip.mcu.Connect(), 20);
    EXPECT_EQ(chip.mcu.ReadCommandList(), 0);
    VexaMCU none;
    EXPECT_NE(none.Connect(), 0);
    EXPECT_EQ(none.ReadCommandList(), 0);
}

TEST(VexaMCUSizes, FromParamsOrSizeRegisters)
{
    struct Case { int link; bool readsRegister; };
    // Links 0, 1, 5 and 9 read the size registers; 2 and 4 take the sizes from the chip
    // parameters.
    const Case cases[] = {{0, true}, {1, true}, {2, false}, {4, false}, {5, true}, {9, true}};
    for (const Case& c : cases) {
        // The single-device page's choice says otherwise: the chip's own link counts.
        LinkTypeScope page(c.readsRegister ? LinkType::HIDIap : LinkType::UART);
        FakeChip chip;
        chip.mcu.linkType = c.link;
        auto* link = new FakeLink;
        link->timeoutMs = 700;
        chip.proto->transport = link;
        chip.mcu.params.flashSizeKB = 64;
        chip.mcu.params.sramSizeKB = 20;
        // Two adjacent 16-bit values, low byte first: 00 02 is 0x0200 = 512 at 0x1FFFF7E0, and 30
        // 00 is 0x0030 = 48 two bytes further on. They differ from the parameters above, so the
        // result shows its source.
        chip.proto->poke(0x1FFFF7E0, {0x00, 0x02, 0x30, 0x00}); // 512 KB flash, 48 KB SRAM
        int flash = -1;
        int sram = -1;
        ASSERT_EQ(chip.mcu.Qz_BL_GetFlashSize(&flash), 1);
        ASSERT_EQ(chip.mcu.Qz_BL_GetSRAMSize(&sram), 1);
        if (c.readsRegister) {
            EXPECT_EQ(flash, 512) << c.link;
            EXPECT_EQ(sram, 48) << c.link;
            EXPECT_EQ(chip.proto->callsOf("READ"),
                      (std::vector<FakeCall>{{"READ", 0x1FFFF7E0, 2}, {"READ", 0x1FFFF7E2, 2}}));
            EXPECT_EQ(link->timeouts, (std::vector<int>{700, 700})); // the link's own time-out again
        } else {
            EXPECT_EQ(flash, 64) << c.link;
            EXPECT_EQ(sram, 20) << c.link;
            EXPECT_TRUE(chip.proto->calls.empty());
        }
    }
    // A failed register read leaves the output alone.
    FakeChip chip;
    chip.mcu.linkType = 0;
    chip.proto->answer = [](const FakeCall&) -> uchar { return 36; };
    // A value neither method would produce. Both calls share the variable, so one check at the end
    // covers both.
    int kb = -5;
    EXPECT_EQ(chip.mcu.Qz_BL_GetFlashSize(&kb), 0);
    EXPECT_EQ(chip.mcu.Qz_BL_GetSRAMSize(&kb), 0);
    EXPECT_EQ(kb, -5);
}

// Every part number of the shipped database resolves to a flash layout and,
// where its series has one shipped, to an option-byte description; no two
// entries share an ID.
TEST(ShippedData, EveryChipResolves)
{
    loadShippedDatabase();
    // Must come before LoadFlashXml and loadXml, which find their files below this root.
    DataPath::setRoot(sourceData());
    const std::vector<chipdb::ChipEntry> entries = chipdb::entries();
    ASSERT_FALSE(entries.empty());
    std::set<std::vector<uint8_t>> ids;
    for (const chipdb::ChipEntry& e : entries) {
        // Insertion reports false when the same bytes are already in the set, which exposes two
        // entries with one ID. Only the valid idSize bytes are compared.
        EXPECT_TRUE(ids.insert(std::vector<uint8_t>(e.id.begin(), e.id.begin() + e.idSize)).second) << e.partNo;
        VexaMCU mcu;
        ASSERT_EQ(mcu.InitByPartNo(e.partNo.c_str()), 1) << e.partNo;
        // Asserted because the page sums below mean nothing without a loaded layout.
        ASSERT_EQ(mcu.pageMap->LoadFlashXml(mcu.params, OPBMap()), 1)
            << e.partNo << ": " << mcu.pageMap->lastError().toStdString();
        // Each memory's pages add up to its size in the database, no more.
        const std::pair<const char*, int> memories[] = {
            {"Flash", e.flashSizeKB}, {"DFlash", e.dataFlashSizeKB}, {"CNVM", e.rramSizeKB}};
        for (const auto& [type, sizeKB] : memories) {
            uint64_t bytes = 0;
            for (const FlashPage& p : mcu.pageMap->pages)
                if (p.type == QLatin1String(type))
                    bytes += p.size;
            // A size of 0 in the database therefore also demands that the layout has no page of
            // that type.
            EXPECT_EQ(bytes, uint64_t(sizeKB) * 1024u) << e.partNo << ": " << type << " pages do not add up";
        }
        const QString description = RegisterInfo::descriptionFileName(e.series, mcu.params.partNo);
        // A series without a description, or whose file isn't shipped, is passed over; a file that
        // exists must load.
        if (!description.isEmpty() && QFileInfo::exists(sourceData() + QStringLiteral("/OptionBytesXML/") + description)) {
            EXPECT_EQ(mcu.registerInfo->loadXml(), 1) << e.partNo << ": " << description.toStdString();
        }
    }
    // The root is shared by the whole process, so the one set above must not carry over into later
    // tests.
    DataPath::setRoot(QString());
}
