#pragma once
// A simulated adapter bus under the adapter library for the adapter links:
// a private lock folder, a bounded lock wait, one adapter "LNK1" whose
// channels answer every request, and clean-up of what a test left open.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

#include "adapter/AdapterBackend.h"
#include "adapter/VexaUSBAdapter.h"
#include "tools/simchip/adapter_sim/SimAdapterBackend.h"

class AdapterLinkFixture : public ::testing::Test {
public:
    static constexpr const char* kSerial = "LNK1";

protected:
    void SetUp() override
    {
        char dir[] = "/tmp/vexa-link-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_lockDir = dir;
        vexa_adapter::setLockDirectory(m_lockDir);
        vexa_adapter::setLockWaitLimitMs(3000);
        VEXAUSBADAPTER_USB_SetTimeOut(10000);
        m_install = std::make_unique<SimAdapterInstall>(bus);
        adapter = bus.addDevice(kSerial);
    }

    void TearDown() override
    {
        VEXAUSBADAPTER_CloseDevice(kSerial);
        VEXAUSBADAPTER_DeInit();
        m_install.reset();
        vexa_adapter::setLockWaitLimitMs(0);
        vexa_adapter::setLockDirectory("");
        std::error_code ignored;
        std::filesystem::remove_all(m_lockDir, ignored);
    }

    // Every request of a module gets an empty success reply unless the test says otherwise.
    void answerAll(uint8_t module, uint8_t channel, SimAdapterHandler handler = {})
    {
        if (!handler)
            handler = [](const SimAdapterRequest&) { return SimAdapterReply::ok(); };
        adapter->attach(module, channel, std::move(handler));
    }

    SimAdapterBackend bus;
    std::shared_ptr<SimAdapterDevice> adapter;

private:
    std::string m_lockDir;
    std::unique_ptr<SimAdapterInstall> m_install;
};

// One adapter request as the tests expect it.
struct Req {
    uint8_t module;
    uint8_t channel;
    uint16_t command;
    std::vector<uint8_t> payload;
};

inline bool operator==(const Req& a, const SimAdapterRequest& b)
{
    return a.module == b.module && a.channel == b.channel && a.command == b.command && a.payload == b.payload;
}

inline std::string describe(const std::vector<SimAdapterRequest>& got)
{
    std::string s;
    char buf[48];
    for (const auto& r : got) {
        snprintf(buf, sizeof buf, "[m%u c%u 0x%X:", r.module, r.channel, r.command);
        s += buf;
        for (uint8_t b : r.payload) {
            snprintf(buf, sizeof buf, " %02X", b);
            s += buf;
        }
        s += "] ";
    }
    return s;
}

inline void expectRequests(const std::vector<Req>& want, const std::vector<SimAdapterRequest>& got)
{
    bool same = want.size() == got.size();
    for (size_t i = 0; same && i < want.size(); ++i)
        same = want[i] == got[i];
    EXPECT_TRUE(same) << "requests were: " << describe(got);
}
