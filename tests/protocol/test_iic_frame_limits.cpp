// The I2C protocol over a bridge that takes one-byte frame lengths: a
// transfer the frame cannot carry is refused before the first byte of its
// command, so the boot loader (an independent bridge target here) is never
// left waiting for a data block that takes the next commands for data.
#include "link/COM2IIC_Interface.h"
#include "platform/Sleep.h"
#include "protocol/IIC_BLProtocol.h"
#include "protocol/ProtocolGlobals.h"
#include "tests/common/TestTimeouts.h"
#include "tools/simchip/SimI2CBridge.h"
#include "tools/simchip/SimTarget.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kFlash = 0x08000000u;

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

} // namespace

TEST(IicOneByteBridge, TransfersTheFrameCannotCarryAreRefusedBeforeTheCommand)
{
    struct Row {
        const char* what;
        std::function<int(IIC_BLProtocol&)> op;
        bool fits;
    };
    static const Bytes data = pattern(256, 5);
    static uchar buf[256];
    const std::vector<Row> rows = {
        // count, 252 data bytes and the checksum: 254 bytes.
        {"write of 252", [](IIC_BLProtocol& p) { return p.BL_WRITE(kFlash + 0x400, 252, data.data(), 0); }, true},
        // 253 bytes pad to 256: 258 bytes.
        {"write of 253", [](IIC_BLProtocol& p) { return p.BL_WRITE(kFlash + 0x400, 253, data.data(), 0); }, false},
        {"write of 256", [](IIC_BLProtocol& p) { return p.BL_WRITE(kFlash + 0x400, 256, data.data(), 0); }, false},
        {"read of 255", [](IIC_BLProtocol& p) { return p.BL_READ(kFlash, 255, buf); }, true},
        {"read of 256", [](IIC_BLProtocol& p) { return p.BL_READ(kFlash, 256, buf); }, false},
    };
    Sleep::setHook([](int) {});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SimTarget chip;
        const Bytes head = pattern(16, 9);
        ASSERT_TRUE(chip.poke(kFlash, head));
        SimI2CBridge bridge(chip);
        bridge.setSingleByteLength(true);
        std::string err;
        ASSERT_TRUE(bridge.start(&err)) << err;

        IIC_BLProtocol p(InterfaceKind::Serial);
        auto* link = dynamic_cast<COM2IIC_Interface*>(p.transport);
        ASSERT_NE(link, nullptr);
        link->setSingleByteLength(1);
        SerialPortSettings s;
        s.portName = QString::fromStdString(bridge.slavePath());
        s.timeoutMs = kTestTimeoutMs;
        link->setParam(s);
        ASSERT_TRUE(link->Open());

        const uint64_t before = bridge.commandCount();
        const int r = row.op(p);
        if (row.fits) {
            EXPECT_EQ(r, 0);
        } else {
            EXPECT_EQ(r, 20);
            EXPECT_EQ(bridge.commandCount(), before) << "nothing of the command went out";
            EXPECT_TRUE(chip.isErased(kFlash + 0x400, 256));
        }
        // The boot loader takes the next command as a command.
        uchar back[16] = {};
        EXPECT_EQ(p.BL_READ(kFlash, 16, back), 0);
        EXPECT_EQ(Bytes(back, back + 16), head);
        EXPECT_EQ(bridge.badFrames(), 0u);
        link->Close();
    }
    Sleep::setHook({});
}
