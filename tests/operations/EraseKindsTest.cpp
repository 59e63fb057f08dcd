// Every erase kind over every link, against the simulated chips behind the
// real links: an erase the link carries erases what it names and nothing
// else; one it does not carry fails with its reason, sends nothing and
// leaves the chip as it was. The single-device page offers exactly the
// erases that this table finds carried.
#include "chip/VexaMCU.h"
#include "link/COM2IIC_Interface.h"
#include "link/COMInterface.h"
#include "platform/HidBackend.h"
#include "platform/Sleep.h"
#include "platform/dfu/DfuTransport.h"
#include "protocol/LinkErases.h"
#include "protocol/ProtocolGlobals.h"
#include "protocol/SPI_BLProtocol.h"
#include "tests/common/TestTimeouts.h"
#include "tests/link/AdapterLinkFixture.h"
#include "tools/simchip/SimDfuDevice.h"
#include "tools/simchip/SimI2CBridge.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"
#include "tools/simchip/adapter_sim/SimAdapterSlaves.h"
#include "tools/simchip/adapter_sim/SimBusSlaves.h"
#include "tools/simchip/hid_sim/SimHidDevice.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// Main flash covers 16 pages of 1024 bytes, 0x08000000 up to 0x08003FFF. The data flash and RRAM
// regions start well above that and are 0x800 bytes each, so no area overlaps another and an erase
// of one cannot pass for an erase of its neighbour.
constexpr uint32_t kFlash = 0x08000000u;
constexpr uint32_t kPage = 1024;
constexpr uint32_t kPages = 16;
constexpr uint32_t kDFlash = 0x08020000u;
constexpr uint32_t kRram = 0x08030000u;
constexpr uint32_t kRegion = 0x800;
constexpr int kSeries = 2;  // a series that erases with Extended Erase everywhere

// Splits main flash in half: bank 0 takes pages 0 to 7 and bank 1 starts at page 8, address
// 0x08002000. erasedBy() and the bank checks in the test rely on this even split.
SimChipConfig twoBankChip()
{
    SimChipConfig cfg;
    cfg.flashSize = kPages * kPage;
    cfg.pageSize = kPage;
    cfg.bank0Pages = kPages / 2;
    cfg.commands.push_back(0x44);
    cfg.regions.push_back({SimRegionKind::DataFlash, kDFlash, kRegion, 0, 0xFF});
    cfg.regions.push_back({SimRegionKind::Rram, kRram, kRegion, 0, 0xFF});
    return cfg;
}

// What each kind must leave erased; everything else keeps its old bytes.
struct Area {
    // An absolute chip address, with the size in bytes, in the form isErased() takes.
    uint32_t base;
    uint32_t size;
};
std::vector<Area> erasedBy(EraseKind kind)
{
    const Area main{kFlash, kPages * kPage};
    switch (kind) {
    case EraseKind::Full:
        return {main};
    case EraseKind::Page:
        // Page 3 spans 0x08000C00 to 0x08000FFF. It has a page on either side within bank 0, which
        // lets the test look for spill both ways. The number must stay the same as in runErase().
        return {{kFlash + 3 * kPage, kPage}};
    case EraseKind::FullRRAM:
        return {{kRram, kRegion}};
    case EraseKind::AllFlash:
        // All flash means main flash and data flash; RRAM is not part of it.
        return {main, {kDFlash, kRegion}};
    case EraseKind::Bank0:
        return {{kFlash, kPages / 2 * kPage}};
    case EraseKind::Bank1:
        return {{kFlash + kPages / 2 * kPage, kPages / 2 * kPage}};
    case EraseKind::DFlash:
        return {{kDFlash, kRegion}};
    }
    // Reached by a kind without a case above. An empty list makes the caller's loop check nothing,
    // so a new erase kind needs its own case here.
    return {};
}

// Brings two return conventions to one: the BL_ calls report success as 0 and are turned into 1,
// while the Qz_ calls already give the value the test compares with 1 and are passed on unchanged.
int runErase(VexaMCU& mcu, EraseKind kind)
{
    switch (kind) {
    case EraseKind::Full:
        // Full and page erases call the protocol directly, so the reason is cleared here first.
        // The test reads failureReason() afterwards, and a leftover text would be taken for the
        // result of this erase.
        mcu.blProtocol->ClearFailureReason();
        return mcu.blProtocol->BL_MassErase(kSeries) == 0 ? 1 : 0;
    case EraseKind::Page:
        mcu.blProtocol->ClearFailureReason();
        // The same page is given twice, as an address and as an index, and both must change
        // together.
        return mcu.blProtocol->BL_ErasePage(kFlash + 3 * kPage, 3, kSeries) == 0 ? 1 : 0;
    case EraseKind::FullRRAM:
        return mcu.Qz_BL_FullRRAMErase();
    case EraseKind::AllFlash:
        return mcu.Qz_BL_AllFlashErase();
    case EraseKind::Bank0:
        return mcu.Qz_BL_Bank0Erase();
    case EraseKind::Bank1:
        return mcu.Qz_BL_Bank1Erase();
    case EraseKind::DFlash:
        return mcu.Qz_BL_DFlashErase();
    }
    return 0;
}

// One link to one simulated chip: the chip object connected over the link
// the factory makes for the link type, and what the chip's side has seen.
struct Session {
    // Members are destroyed in reverse order, so the chip, declared first, outlives the simulators
    // below that are built on it.
    std::unique_ptr<SimTarget> chip = std::make_unique<SimTarget>(twoBankChip());
    VexaMCU mcu;
    // Reads a running count of what the simulated side has received. The function holds a raw
    // pointer to a simulator owned by this session, so it may be called only while the session
    // lives. Counts are meaningful as differences, not as absolute values.
    std::function<size_t()> traffic;

    std::unique_ptr<SimSerialBootloader> serial;
    std::unique_ptr<SimI2CBridge> bridge;
    std::shared_ptr<SimAdapterDevice> adapter;
    std::shared_ptr<SimAdapterChannel> slave;
    std::unique_ptr<SimHidDevice> hid;
    std::unique_ptr<SimHidBackend> hidBackend;
    // Declared after the backend and the device so that the scope ends before either of them is
    // destroyed.
    std::unique_ptr<HidBackendScope> hidScope;
    std::shared_ptr<SimDfuDevice> dfuDevice;

    // Closes the link and drops the protocol while the simulators still exist. Left to member
    // destruction, mcu would go after them, because it is declared earlier, and the transport
    // would outlast its other end.
    ~Session()
    {
        if (mcu.blProtocol && mcu.blProtocol->transport)
            mcu.blProtocol->transport->Close();
        mcu.blProtocol.reset();
        // The DFU backend is set globally, so a session that installed one removes it, and the
        // next session starts without it.
        if (dfuDevice)
            dfu::setBackend(nullptr);
    }
};

} // namespace

class EraseKinds : public AdapterLinkFixture {
protected:
    void SetUp() override
    {
        // Replaces sleeping with a hook that does nothing. It is set before the base fixture
        // starts and removed after it has stopped, so it covers both.
        Sleep::setHook([](int) {});
        AdapterLinkFixture::SetUp();
    }

    void TearDown() override
    {
        AdapterLinkFixture::TearDown();
        Sleep::setHook({});
    }

    // The chip object of linkType connected to a fresh simulated chip.
    void connect(Session& s, int linkType)
    {
        // A failed ASSERT in this helper returns from the helper alone, so callers must wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        std::string err;
        switch (linkType) {
        case LinkType::UART: {
            s.serial = std::make_unique<SimSerialBootloader>(*s.chip);
            ASSERT_TRUE(s.serial->start(&err)) << err;
            s.mcu.CreateProtocol(linkType, InterfaceKind::Serial);
            // The port settings are set through the concrete link class. The null check also
            // proves that the factory made the expected transport.
            auto* link = dynamic_cast<COMInterface*>(s.mcu.blProtocol->transport);
            ASSERT_NE(link, nullptr);
            SerialPortSettings ps;
            ps.portName = QString::fromStdString(s.serial->slavePath());
            ps.timeoutMs = kTestTimeoutMs;
            link->setParam(ps);
            ASSERT_TRUE(link->Open());
            SimSerialBootloader* serial = s.serial.get();
            s.traffic = [serial] { return size_t(serial->commandCount()); };
            break;
        }
        case LinkType::I2C: {
            s.bridge = std::make_unique<SimI2CBridge>(*s.chip);
            ASSERT_TRUE(s.bridge->start(&err)) << err;
            s.mcu.CreateProtocol(linkType, InterfaceKind::Serial);
            auto* link = dynamic_cast<COM2IIC_Interface*>(s.mcu.blProtocol->transport);
            ASSERT_NE(link, nullptr);
            SerialPortSettings ps;
            ps.portName = QString::fromStdString(s.bridge->slavePath());
            ps.timeoutMs = kTestTimeoutMs;
            link->setParam(ps);
            ASSERT_TRUE(link->Open());
            SimI2CBridge* bridge = s.bridge.get();
            s.traffic = [bridge] { return size_t(bridge->commandCount()); };
            break;
        }
        case LinkType::SPI:
        case LinkType::CAN:
        case LinkType::LIN: {
            // This adapter is shared by the sessions of the test, unlike the other simulators,
            // which are made anew. The slave is attached to it before the link is opened.
            s.adapter = adapter;
            if (linkType == LinkType::SPI) {
                s.slave = std::make_shared<SimSpiSlave>(*s.chip);
                s.adapter->attach(VEXAUSBADAPTER_MODULE_SPI, 0, s.slave);
            } else if (linkType == LinkType::CAN) {
                s.slave = std::make_shared<SimCanSlave>(*s.chip);
                s.adapter->attach(VEXAUSBADAPTER_MODULE_CANFD, 0, s.slave);
            } else {
                s.slave = std::make_shared<SimLinSlave>(*s.chip);
                s.adapter->attach(VEXAUSBADAPTER_MODULE_LIN, 0, s.slave);
            }
            s.mcu.CreateProtocol(linkType, InterfaceKind::UsbAdapter);
            FuntionProtocolAbstract& p = *s.mcu.blProtocol;
            p.SetDownloadSize(240);
            p.SetUploadSize(240);
            // The cast gives null for CAN and LIN, which then skip this step; SPI gets a timeout
            // on the protocol as well as on the transport.
            if (auto* spi = dynamic_cast<SPI_BLProtocol*>(&p))
                spi->SetTimeOut(kTestTimeoutMs);
            p.transport->SetDeviceName({QString::fromLatin1(kSerial)});
            p.transport->SetBaudRate(linkType == LinkType::CAN ? 125000 : 19200);
            p.transport->useDefaultRate = 1;
            p.transport->SetTimeOut(kTestTimeoutMs);
            ASSERT_TRUE(p.transport->Open());
            SimAdapterDevice* adapter = s.adapter.get();
            s.traffic = [adapter] { return adapter->requests().size(); };
            break;
        }
        case LinkType::HIDIap: {
            s.hid = std::make_unique<SimHidDevice>(*s.chip);
            s.hidBackend = std::make_unique<SimHidBackend>();
            s.hidBackend->addDevice(s.hid.get());
            s.hidScope = std::make_unique<HidBackendScope>(s.hidBackend.get());
            s.mcu.CreateProtocol(linkType, InterfaceKind::UsbDevice);
            s.mcu.blProtocol->transport->SetDevicePath(s.hid->path().c_str());
            ASSERT_TRUE(s.mcu.blProtocol->transport->Open());
            SimHidDevice* hid = s.hid.get();
            s.traffic = [hid] { return hid->requests().size(); };
            break;
        }
        case LinkType::DFU: {
            SimDfuConfig dcfg;
            dcfg.pollTimeoutMs = 0;
            s.dfuDevice = std::make_shared<SimDfuDevice>(*s.chip, dcfg);
            // Installed before the transport opens, since opening looks for the device by its
            // path. The session destructor undoes it.
            dfu::setBackend(s.dfuDevice);
            s.mcu.CreateProtocol(linkType, InterfaceKind::UsbDevice);
            s.mcu.blProtocol->transport->SetDevicePath(s.dfuDevice->path().c_str());
            ASSERT_TRUE(s.mcu.blProtocol->transport->Open());
            SimDfuDevice* dev = s.dfuDevice.get();
            s.traffic = [dev] { return dev->transfers().size(); };
            break;
        }
        default:
            FAIL() << "no session for link type " << linkType;
        }
        // The cases above open the transport directly, so the chip object is told here that its
        // link is open before Connect() runs.
        s.mcu.linkOpened = 1;
        s.mcu.params.series = kSeries;
        ASSERT_EQ(s.mcu.Connect(), 0);
    }

};

TEST_F(EraseKinds, EachLinkErasesWhatItCarriesAndRefusesTheRestWithoutTraffic)
{
    const std::vector<EraseKind> all = {EraseKind::Full,  EraseKind::Page,  EraseKind::FullRRAM, EraseKind::AllFlash,
                                        EraseKind::Bank0, EraseKind::Bank1, EraseKind::DFlash};
    const std::set<EraseKind> every(all.begin(), all.end());
    struct Row {
        int linkType;
        const char* name;  // as the refusal names it
        std::set<EraseKind> carried;
    };
    const std::vector<Row> rows = {
        {LinkType::UART, "UART", every},
        {LinkType::I2C, "I2C", {EraseKind::Full, EraseKind::Page, EraseKind::Bank0, EraseKind::Bank1}},
        {LinkType::SPI, "SPI", every},
        {LinkType::CAN, "CAN", {EraseKind::Full, EraseKind::Page}},
        {LinkType::LIN, "LIN", {EraseKind::Full, EraseKind::Page}},
        {LinkType::HIDIap, "HID IAP", {}},
        {LinkType::DFU, "DFU", {EraseKind::Full, EraseKind::Page, EraseKind::FullRRAM, EraseKind::AllFlash}},
    };
    // Each text is the start of the expected refusal, for example "Bank 0 erase is not available
    // over CAN". A kind missing here makes at() throw.
    const std::map<EraseKind, QString> names = {
        {EraseKind::Full, "Full chip erase"}, {EraseKind::Page, "Page erase"},
        {EraseKind::FullRRAM, "Full RRAM erase"}, {EraseKind::AllFlash, "All flash erase"},
        {EraseKind::Bank0, "Bank 0 erase"},  {EraseKind::Bank1, "Bank 1 erase"},
        {EraseKind::DFlash, "Data flash erase"},
    };
    // Old content is all zeros, so untouched bytes can be told from erased ones.
    const Bytes old(kPages * kPage, 0x00);
    for (const Row& row : rows) {
        for (EraseKind kind : all) {
            const bool carried = row.carried.count(kind) != 0;
            SCOPED_TRACE(std::string(row.name) + ": " + names.at(kind).toStdString());
            // What the page offers is what the link carries.
            EXPECT_EQ(LinkCarriesErase(row.linkType, kind), carried);

            // A new session for each pair, 7 links by 7 kinds, keeps one erase from affecting the
            // next.
            Session s;
            ASSERT_NO_FATAL_FAILURE(connect(s, row.linkType));
            ASSERT_TRUE(s.chip->poke(kFlash, old));
            ASSERT_TRUE(s.chip->poke(kDFlash, Bytes(kRegion, 0x00)));
            ASSERT_TRUE(s.chip->poke(kRram, Bytes(kRegion, 0x00)));
            const Bytes before = s.chip->flash();
            // Taken after connecting, which causes traffic of its own; what the erase adds is
            // measured from here.
            const size_t seen = s.traffic();

            const int ok = runErase(s.mcu, kind);
            if (carried) {
                EXPECT_EQ(ok, 1);
                EXPECT_TRUE(s.mcu.blProtocol->failureReason().isEmpty());
                for (const Area& a : erasedBy(kind))
                    EXPECT_TRUE(s.chip->isErased(a.base, a.size)) << std::hex << a.base;
                // Nothing beyond what the kind names.
                if (kind == EraseKind::Page) {
                    // The neighbours of page 3, at 0x08000800 and 0x08001000, catch an erase that
                    // is off by one or too long.
                    EXPECT_EQ(s.chip->peek(kFlash + 2 * kPage, kPage), Bytes(kPage, 0x00));
                    EXPECT_EQ(s.chip->peek(kFlash + 4 * kPage, kPage), Bytes(kPage, 0x00));
                }
                if (kind == EraseKind::Bank0) {
                    // Page 8 is the first of bank 1, just past the end of the erase.
                    EXPECT_EQ(s.chip->peek(kFlash + 8 * kPage, kPage), Bytes(kPage, 0x00));
                }
                if (kind == EraseKind::Bank1) {
                    // Page 7 is the last of bank 0, just before the erase begins.
                    EXPECT_EQ(s.chip->peek(kFlash + 7 * kPage, kPage), Bytes(kPage, 0x00));
                }
            } else {
                EXPECT_EQ(ok, 0);
                EXPECT_EQ(s.mcu.blProtocol->failureReason(),
                          names.at(kind) + QStringLiteral(" is not available over ") + QString::fromLatin1(row.name));
                // An equal count shows that the refusal was decided before anything reached the
                // link.
                EXPECT_EQ(s.traffic(), seen) << "nothing was sent";
                EXPECT_EQ(s.chip->flash(), before);
                EXPECT_EQ(s.chip->peek(kDFlash, kRegion), Bytes(kRegion, 0x00));
                EXPECT_EQ(s.chip->peek(kRram, kRegion), Bytes(kRegion, 0x00));
            }
        }
    }
}
