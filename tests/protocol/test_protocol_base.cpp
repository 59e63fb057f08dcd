// The protocol base: what every slot answers without a protocol of its own,
// that none of them touches the link, and that the link dies with the protocol.
#include "protocol/FuntionProtocolAbstract.h"
#include "protocol/ProtocolGlobals.h"
#include "protocol/UART_BLProtocol.h"
#include "link/COMInterface.h"
#include "link/QzUSBAdapter2UART_Interface.h"
#include "tests/protocol/RecordingLink.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Slot = std::function<int(FuntionProtocolAbstract&)>;

// One protocol call per row. slot lets a test pick out groups of calls by number, and baseResult
// is what FuntionProtocolAbstract itself answers.
struct SlotCase {
    int slot;
    const char* name;
    Slot call;
    int baseResult;
};

// The table is built on the first call and shared by the tests. Its lambdas use buf, data and
// boundary without a capture, which works because these are static. The counts passed stay within
// them, such as 16 bytes read into 256 and 8 written from 8. The two size setters have no result
// to check, so their lambdas return 0 themselves.
const std::vector<SlotCase>& slotTable()
{
    static uchar buf[256];
    static const uchar data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    static int boundary = 0;
    static const std::vector<SlotCase> table = {
        {0, "BL_Connect", [](FuntionProtocolAbstract& p) { return p.BL_Connect(); }, 0},
        {1, "BL_GetCommand", [](FuntionProtocolAbstract& p) { return p.BL_GetCommand(); }, 0},
        {2, "BL_CheckEraseCommand", [](FuntionProtocolAbstract& p) { return p.BL_CheckEraseCommand(); }, 1},
        {3, "BL_GetID", [](FuntionProtocolAbstract& p) { return p.BL_GetID(buf); }, 0},
        {4, "BL_CheckReadable", [](FuntionProtocolAbstract& p) { return p.BL_CheckReadable(); }, 0},
        {5, "BL_ReadoutUnprotect", [](FuntionProtocolAbstract& p) { return p.BL_ReadoutUnprotect(); }, 0},
        {6, "BL_ReadoutProtect", [](FuntionProtocolAbstract& p) { return p.BL_ReadoutProtect(); }, 0},
        {7, "BL_WriteUnprotect", [](FuntionProtocolAbstract& p) { return p.BL_WriteUnprotect(); }, 0},
        {8, "BL_WriteUnprotectCNVM", [](FuntionProtocolAbstract& p) { return p.BL_WriteUnprotectCNVM(); }, 0},
        {9, "BL_WriteProtect", [](FuntionProtocolAbstract& p) { return p.BL_WriteProtect(2, data); }, 0},
        {10, "BL_WriteProtectCNVM", [](FuntionProtocolAbstract& p) { return p.BL_WriteProtectCNVM(2, data); }, 0},
        {11, "BL_MassErase", [](FuntionProtocolAbstract& p) { return p.BL_MassErase(2); }, 20},
        {12, "BL_EraseFullRRAM", [](FuntionProtocolAbstract& p) { return p.BL_EraseFullRRAM(2); }, 20},
        {13, "BL_EraseAllFlash", [](FuntionProtocolAbstract& p) { return p.BL_EraseAllFlash(2); }, 20},
        {14, "BL_EraseBank0", [](FuntionProtocolAbstract& p) { return p.BL_EraseBank0(2); }, 20},
        {15, "BL_EraseBank1", [](FuntionProtocolAbstract& p) { return p.BL_EraseBank1(2); }, 20},
        {16, "BL_EraseDFlash", [](FuntionProtocolAbstract& p) { return p.BL_EraseDFlash(2); }, 20},
        {17, "BL_ErasePage", [](FuntionProtocolAbstract& p) { return p.BL_ErasePage(0x08000000u, 3, 2); }, 20},
        {18, "BL_GetBootBoundary", [](FuntionProtocolAbstract& p) { return p.BL_GetBootBoundary(&boundary); }, 0},
        {19, "BL_IapReserved19", [](FuntionProtocolAbstract& p) { return p.BL_IapReserved19(1, 2, 3); }, 0},
        {20, "BL_EraseRange", [](FuntionProtocolAbstract& p) { return p.BL_EraseRange(0x08000000u, 1024); }, 0},
        {21, "BL_GetProtectionState", [](FuntionProtocolAbstract& p) { return p.BL_GetProtectionState(); }, 0},
        {22, "BL_IapReserved22", [](FuntionProtocolAbstract& p) { return p.BL_IapReserved22(1, 2, 3); }, 0},
        {23, "BL_IapReserved23", [](FuntionProtocolAbstract& p) { return p.BL_IapReserved23(1); }, 0},
        {24, "BL_IapReserved24", [](FuntionProtocolAbstract& p) { return p.BL_IapReserved24(); }, 0},
        {25, "BL_READ", [](FuntionProtocolAbstract& p) { return p.BL_READ(0x08000000u, 16, buf); }, 0},
        {26, "BL_WRITE", [](FuntionProtocolAbstract& p) { return p.BL_WRITE(0x08000000u, 8, data, 0); }, 0},
        {27, "BL_WriteBlock", [](FuntionProtocolAbstract& p) { return p.BL_WriteBlock(0x1FFFF800u, 8, data); }, 0},
        {28, "BL_ReadBlock", [](FuntionProtocolAbstract& p) { return p.BL_ReadBlock(0x1FFFF800u, 16, buf); }, 0},
        {29, "BL_JumpToRun", [](FuntionProtocolAbstract& p) { return p.BL_JumpToRun(0x08000000u); }, 0},
        {30, "SetDownloadSize", [](FuntionProtocolAbstract& p) { p.SetDownloadSize(64); return 0; }, 0},
        {31, "SetUploadSize", [](FuntionProtocolAbstract& p) { p.SetUploadSize(64); return 0; }, 0},
        {32, "BL_SetBaudRate", [](FuntionProtocolAbstract& p) { return p.BL_SetBaudRate(500000); }, 0},
        {33, "BL_Reset", [](FuntionProtocolAbstract& p) { return p.BL_Reset(); }, 0},
    };
    return table;
}

} // namespace

// Every base body stays off the link; the erases refuse with their reason.
TEST(ProtocolBase, EverySlotAnswersItsBaseResultWithoutTraffic)
{
    // Slots 0 to 33. A row added or lost fails here at once.
    ASSERT_EQ(slotTable().size(), 34u);
    // Lives outside the inner block because the link counts its destruction here when base goes
    // out of scope.
    int destroyed = 0;
    {
        FuntionProtocolAbstract base;
        auto* link = new RecordingLink(&destroyed);
        base.transport = link;
        // 240 differs from the 64 that slots 30 and 31 pass, so a setter that took effect in the
        // base would show below.
        base.downloadSize = 240;
        base.uploadSize = 240;
        // The name ends up in the refusal text checked further down.
        base.SetLinkName(QStringLiteral("CAN"));
        for (const SlotCase& c : slotTable()) {
            SCOPED_TRACE(c.name);
            // Without this the reason left by the erases in slots 11 to 17 would still be there
            // for the slots after them, which must give none.
            base.ClearFailureReason();
            EXPECT_EQ(c.call(base), c.baseResult);
            // Only a refusal gives a reason.
            EXPECT_EQ(base.failureReason().isEmpty(), c.baseResult != 20) << base.failureReason().toStdString();
        }
        // Called once more because the loop cleared the reason again after this slot.
        base.BL_EraseBank1(2);
        EXPECT_EQ(base.failureReason(), QStringLiteral("Bank 1 erase is not available over CAN"));
        EXPECT_TRUE(link->events.empty());
        // The base keeps its sizes.
        EXPECT_EQ(base.downloadSize, 240);
        EXPECT_EQ(base.uploadSize, 240);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(ProtocolBase, LinkIsDestroyedOnceWhenReplacedOrWithTheProtocol)
{
    int first = 0;
    int second = 0;
    {
        FuntionProtocolAbstract p;
        p.ReplaceTransport(new RecordingLink(&first));
        auto* link2 = new RecordingLink(&second);
        p.ReplaceTransport(link2);
        // The old link goes at the moment of the replacement, not with the protocol.
        EXPECT_EQ(first, 1);
        p.ReplaceTransport(link2);  // the same link again: kept
        // Destroying the old link without comparing pointers would leave the protocol holding a
        // dead one.
        EXPECT_EQ(second, 0);
    }
    // Still one each after the protocol is gone: no link is destroyed twice.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);

    int third = 0;
    {
        // This kind builds no link, so the replacement starts from a null transport.
        UART_BLProtocol uart(InterfaceKind::UsbDevice);
        uart.ReplaceTransport(new RecordingLink(&third));
    }
    EXPECT_EQ(third, 1);
}

TEST(ProtocolBase, SerialProtocolBuildsItsLinkByInterfaceKind)
{
    UART_BLProtocol serial(InterfaceKind::Serial);
    ASSERT_NE(serial.transport, nullptr);
    // The cast gives null for a link of another type, so this checks the class and not just that a
    // link exists.
    EXPECT_NE(dynamic_cast<COMInterface*>(serial.transport), nullptr);
    EXPECT_EQ(serial.downloadSize, 240);
    EXPECT_EQ(serial.uploadSize, 240);
    // Two different values, so that a setter writing to the wrong field would show.
    serial.SetDownloadSize(256);
    serial.SetUploadSize(128);
    EXPECT_EQ(serial.downloadSize, 256);
    EXPECT_EQ(serial.uploadSize, 128);

    UART_BLProtocol adapter(InterfaceKind::UsbAdapter);
    EXPECT_NE(dynamic_cast<QzUSBAdapter2UART_Interface*>(adapter.transport), nullptr);
    EXPECT_EQ(adapter.downloadSize, 240);

    // UsbDevice and the numbers 7 and -1 leave the transport null, yet the download size is set
    // all the same.
    for (int kind : {int(InterfaceKind::UsbDevice), 7, -1}) {
        UART_BLProtocol none(kind);
        EXPECT_EQ(none.transport, nullptr) << kind;
        EXPECT_EQ(none.downloadSize, 240);
    }
}

// The serial protocol's results when its kind gave no link: every exchange
// fails cleanly (the missing link is never touched); the slots it leaves to
// the base still answer as the base does.
TEST(ProtocolBase, SerialProtocolWithoutALinkFailsEveryExchange)
{
    UART_BLProtocol p(InterfaceKind::UsbDevice);
    ASSERT_EQ(p.transport, nullptr);
    for (const SlotCase& c : slotTable()) {
        SCOPED_TRACE(c.name);
        // 20 is the answer of an exchange that failed. It replaces base results such as 0 for
        // BL_READ and 1 for BL_CheckEraseCommand, so a missing link is not taken for success.
        int expected = 20;
        // Slot 4 is BL_CheckReadable, whose failure value here is 1. Slots 18 to 24 and 30 to 33
        // keep the base results, which are 0; the erases in slots 11 to 17 give 20 either way.
        if (c.slot == 4)
            expected = 1;  // not readable
        else if ((c.slot >= 18 && c.slot <= 24) || c.slot >= 30)
            expected = 0;  // the base's own answer
        EXPECT_EQ(c.call(p), expected);
    }
    // SendAndReceive and the single-acknowledge variants have no row in the table, so they are
    // called directly.
    uchar reply[4];
    int replyCount = 4;
    const uchar sync = 0x7F;
    EXPECT_EQ(p.SendAndReceive(&sync, 1, reply, &replyCount), 20);
    EXPECT_EQ(p.BL_ReadoutUnprotectSingleAck(), 20);
    EXPECT_EQ(p.BL_ReadoutProtectSingleAck(), 20);
    EXPECT_EQ(p.BL_WriteUnprotectSingleAck(), 20);
}

TEST(ProtocolGlobals, StartValuesAndTrafficList)
{
    // The start values hold only as long as no test earlier in the same process has changed these
    // globals.
    EXPECT_EQ(g_LinkType.load(), 0);
    EXPECT_EQ(g_RecordTraffic.load(), 0);
    // The list is global as well, so leftovers from other tests are dropped first.
    g_TrafficRecords.clear();
    g_TrafficRecords.append({0, 0x7F});
    g_TrafficRecords.append({1, 0x79});
    EXPECT_EQ(g_TrafficRecords.size(), 2u);
    // takeAll hands out the records in the order they were appended and leaves the list empty,
    // which the last check confirms.
    const auto all = g_TrafficRecords.takeAll();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (TrafficRecord{0, 0x7F}));
    EXPECT_EQ(all[1], (TrafficRecord{1, 0x79}));
    EXPECT_EQ(g_TrafficRecords.size(), 0u);
}
