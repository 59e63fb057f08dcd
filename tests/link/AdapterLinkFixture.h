#pragma once
// A simulated adapter bus under the adapter library for the adapter links:
// a private lock folder, a bounded lock wait, one adapter "LNK1" whose
// channels answer every request, and clean-up of what a test left open.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/common/SimAdapterBus.h"

class AdapterLinkFixture : public ::testing::Test {
public:
    static constexpr const char* kSerial = "LNK1";

protected:
    void SetUp() override
    {
        adapter = m_bus.install(kSerial);
        ASSERT_NE(adapter, nullptr);
    }

    void TearDown() override { m_bus.uninstall(); }

    // Every request of a module gets an empty success reply unless the test says otherwise.
    void answerAll(uint8_t module, uint8_t channel, SimAdapterHandler handler = {})
    {
        if (!handler)
            handler = [](const SimAdapterRequest&) { return SimAdapterReply::ok(); };
        adapter->attach(module, channel, std::move(handler));
    }

private:
    SimAdapterBus m_bus;

protected:
    SimAdapterBackend& bus = m_bus.bus;
    std::shared_ptr<SimAdapterDevice> adapter;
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
