#pragma once
// Helpers for the chip-family tests: a family chip over the recording
// protocol with a database part and the shipped description and layout, a
// family chip over the real serial protocol against a simulated chip, and
// byte images of the 0x40022040 / 0x40022808 option-byte blocks.
#include "../ChipTestSupport.h"
#include "link/COMInterface.h"
#include "tools/simchip/SimChipDatabase.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"

#include <algorithm>
#include <memory>

namespace family {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kStatus = 0x4002201Cu;
constexpr uint32_t kMain = 0x40022040u;
constexpr uint32_t kExtra = 0x40022808u;
constexpr uint32_t kFlash = 0x08000000u;

inline void putWord(Bytes& bytes, size_t offset, uint32_t word)
{
    for (size_t i = 0; i < 4; ++i)
        bytes[offset + i] = uint8_t(word >> (8 * i));
}

inline Bytes word(uint32_t w)
{
    Bytes b(4);
    putWord(b, 0, w);
    return b;
}

// The 32-byte main block: OPTR (security code in its low byte), FPR, the two
// WRP registers and the user data word.
inline Bytes mainBlock(uint32_t optr, uint32_t wrp0, uint32_t wrp1, uint32_t fpr = 0xFFFFFFAAu)
{
    Bytes b(32, 0xFF);
    putWord(b, 0, optr);
    putWord(b, 4, fpr);
    putWord(b, 8, wrp0);
    putWord(b, 12, wrp1);
    return b;
}

// A second block whose every byte tells its offset.
inline Bytes extraBlock(size_t length)
{
    Bytes b(length);
    for (size_t i = 0; i < length; ++i)
        b[i] = uint8_t(i ^ 0x5A);
    return b;
}

// Offsets of the pages that are not writable, in page order.
inline std::vector<int> lockedPages(const VexaMCU& mcu)
{
    std::vector<int> out;
    for (auto it = mcu.pageMap->pages.constBegin(); it != mcu.pageMap->pages.constEnd(); ++it)
        if (!it->writable)
            out.push_back(it.key());
    return out;
}

inline bool allReadable(const VexaMCU& mcu, int readable)
{
    return std::all_of(mcu.pageMap->pages.begin(), mcu.pageMap->pages.end(),
                       [&](const FlashPage& p) { return p.readable == readable; });
}

inline Bytes blockBytes(const OPBMap& image, uint32_t key)
{
    const OPBytesRawBlock& b = image[key];
    return Bytes(b.data, b.data + b.length);
}

// A family chip over a FakeProtocol, identified as a database part, with the
// shipped description and flash layout loaded. The test's data root and link
// type are set for its lifetime.
template <class Chip>
struct FakeFamilyChip {
    explicit FakeFamilyChip(const char* partNo, int linkType = LinkType::UART) : link(linkType)
    {
        loadShippedDatabase();
        DataPath::setRoot(sourceData());
        proto = new FakeProtocol();
        mcu.blProtocol.reset(proto);
        mcu.linkType = linkType;
        EXPECT_EQ(mcu.InitByPartNo(partNo), 1) << partNo;
        EXPECT_EQ(mcu.registerInfo->loadXml(), 1) << mcu.registerInfo->lastError().toStdString();
        EXPECT_EQ(mcu.pageMap->LoadFlashXml(mcu.params, OPBMap()), 1);
    }
    ~FakeFamilyChip() { DataPath::setRoot(QString()); }

    // The chip's memory as the option-byte read finds it.
    void chipHolds(uint32_t status, const Bytes& main, const Bytes& extra)
    {
        proto->poke(kStatus, word(status));
        proto->poke(kMain, main);
        proto->poke(kExtra, extra);
    }
    // Reads the option bytes and sets the page flags, then forgets the calls.
    void readOptionBytes()
    {
        ASSERT_EQ(mcu.Qz_BL_GetOptionBytes(0), 1);
        mcu.Qz_BL_UpdatePageProtection();
        proto->calls.clear();
    }
    std::vector<FakeCall> writes() const { return proto->callsOf("WriteBlock"); }

    LinkTypeScope link;
    SleepRecorder sleeps;
    Chip mcu;
    FakeProtocol* proto = nullptr;
};

// A family chip over the serial protocol, connected to a simulated database
// part on a pseudo-terminal, identified, with description, option bytes and
// page flags read as the serial executor's connect does.
template <class Chip>
struct SerialFamilyChip {
    explicit SerialFamilyChip(const char* partNo) : link(LinkType::UART)
    {
        loadShippedDatabase();
        DataPath::setRoot(sourceData());
        std::string error;
        EXPECT_TRUE(simConfigForPart(partNo, &config, &error)) << error;
        target = std::make_unique<SimTarget>(config);
        boot = std::make_unique<SimSerialBootloader>(*target);
    }
    ~SerialFamilyChip()
    {
        if (mcu.blProtocol && mcu.blProtocol->transport)
            mcu.blProtocol->transport->Close();
        if (boot)
            boot->stop();
        DataPath::setRoot(QString());
    }

    void connect()
    {
        std::string err;
        ASSERT_TRUE(boot->start(&err)) << err;
        mcu.CreateProtocol(LinkType::UART, InterfaceKind::Serial);
        auto* port = dynamic_cast<COMInterface*>(mcu.blProtocol->transport);
        ASSERT_NE(port, nullptr);
        SerialPortSettings s;
        s.portName = QString::fromStdString(boot->slavePath());
        s.timeoutMs = 1000;
        port->setParam(s);
        ASSERT_TRUE(port->Open());
        mcu.linkOpened = 1;
        ASSERT_EQ(mcu.Connect(), 0);
        ASSERT_EQ(mcu.InitByMcuId(), 1);
        ASSERT_EQ(mcu.registerInfo->loadXml(), 1) << mcu.registerInfo->lastError().toStdString();
        refresh();
    }
    void refresh()
    {
        ASSERT_EQ(mcu.Qz_BL_GetOptionBytes(0), 1);
        ASSERT_EQ(mcu.pageMap->LoadFlashXml(mcu.params, *mcu.optionBytes), 1);
        mcu.Qz_BL_UpdatePageProtection();
    }

    LinkTypeScope link;
    SleepRecorder sleeps;
    SimChipConfig config;
    std::unique_ptr<SimTarget> target;
    std::unique_ptr<SimSerialBootloader> boot;
    Chip mcu;
};

} // namespace family
