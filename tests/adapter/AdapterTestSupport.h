/*
 * Gives each test its own simulated bus and lock directory, and undoes the process-wide settings
 * afterwards. SetUp points the library at the directory before the simulated backend goes in;
 * TearDown closes what openAdapter, remember and channelLock recorded while that backend is still
 * installed, and removes it last.
 */
#pragma once
// A simulated adapter bus under the library, a private lock folder, and
// clean-up of whatever a test left open.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "adapter/AdapterBackend.h"
#include "adapter/VexaUSBAdapter.h"
#include "tools/simchip/adapter_sim/SimAdapterBackend.h"

class AdapterFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array.
        char dir[] = "/tmp/vexa-adapter-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_lockDir = dir;
        vexa_adapter::setLockDirectory(m_lockDir);
        // A lock left held shows as a failed call, not as a hang.
        vexa_adapter::setLockWaitLimitMs(3000);
        m_install = std::make_unique<SimAdapterInstall>(bus);
    }

    void TearDown() override
    {
        // Devices and locks go before DeInit, and DeInit before the backend they were opened on.
        for (const auto& s : m_opened)
            VEXAUSBADAPTER_CloseDevice(s.c_str());
        for (const auto& k : m_channelLocks)
            VEXAUSBADAPTER_DeInithMutex(k.first.c_str(), k.second);
        VEXAUSBADAPTER_DeInit();
        m_install.reset();
        vexa_adapter::setLockWaitLimitMs(0);
        vexa_adapter::setLockDirectory("");
        VEXAUSBADAPTER_USB_SetTimeOut(10000);
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(m_lockDir, ignored);
    }

    // Adds an adapter to the bus and opens it.
    std::shared_ptr<SimAdapterDevice> openAdapter(const std::string& serial, uint16_t pid = 0x4006,
                                                  uint16_t vid = VEXAUSBADAPTER_VENDOR_ID)
    {
        auto dev = bus.addDevice(serial, pid, vid);
        // EXPECT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(VEXAUSBADAPTER_OpenDevice(serial.c_str()), 1);
        m_opened.insert(serial);
        return dev;
    }

    void channelLock(const std::string& serial, unsigned char channel)
    {
        ASSERT_EQ(VEXAUSBADAPTER_InithMutex(serial.c_str(), channel), 1);
        m_channelLocks.push_back({serial, channel});
    }

    void remember(const std::string& serial) { m_opened.insert(serial); }
    const std::string& lockDir() const { return m_lockDir; }

    SimAdapterBackend bus;

private:
    std::string m_lockDir;
    std::unique_ptr<SimAdapterInstall> m_install;
    // A set, so a serial opened twice is closed once.
    std::set<std::string> m_opened;
    std::vector<std::pair<std::string, unsigned char>> m_channelLocks;
};

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    // Seed 0x10 gives 0x10, 0x17, 0x1E; values wrap at 256 and repeat only after 256 bytes.
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}
