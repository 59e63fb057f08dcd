// DfuSe memory-layout strings into page maps, and the maps read from a
// simulated DFU device's interface strings.
#include "chip/VexaMCU.h"
#include "link/DFU_Interface.h"
#include "platform/Sleep.h"
#include "platform/dfu/DfuTransport.h"
#include "protocol/DFU_BLProtocol.h"
#include "protocol/ProtocolGlobals.h"
#include "tools/simchip/SimDfuDevice.h"
#include "tools/simchip/SimTarget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Turns DfuSe layout text into page maps and checks the pages, the sizes and the first writable
// address behind a read-only part. Most tests wrap the text with descriptorOf and hand it straight
// to the parser through parse; the last one lets a simulated USB device supply the strings, so
// that opening, loading and reading run in sequence. A string descriptor is a length byte, the
// type 3 and two bytes per character, low byte first. The length has to fit one byte, so the text
// may have at most 126 characters: 2 + 2 * 126 = 254.
std::vector<uint8_t> descriptorOf(const std::string& text)
{
    std::vector<uint8_t> d{uint8_t(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(uint8_t(c));
        d.push_back(0);
    }
    return d;
}

// Passes the descriptor's own length byte as the length available, so both agree here; the test of
// malformed layouts passes shorter lengths on purpose.
bool parse(VexaMCU& mcu, const std::string& text)
{
    const std::vector<uint8_t> d = descriptorOf(text);
    return mcu.ParseDfuMemoryDescriptor(d.data(), int(d[0]));
}

struct PageRow {
    int index;
    uint32_t start;
    uint32_t size;
    int writable;
    int readable;
};

} // namespace

TEST(DfuMemoryMaps, LayoutStringsIntoPageMaps)
{
    struct Case {
        std::string text;
        QString name;
        int pages;
        int sizeKB;
        uint32_t base;
        uint32_t end;
        std::vector<PageRow> rows;
        // Wider than an address, so that -1 cannot be mistaken for one.
        int64_t firstWritable;  // -1: none
    };
    // In the first case four 16 KB sectors are pages 0 to 3, the 64 KB sector is page 4 at
    // 0x08010000, and the seven of 128 KB start with page 5; page 11 is at 0x08020000 + 6 *
    // 0x20000 = 0x080E0000. The size in KB drops a remainder: 16 bytes give 0, and 2 * 512 + 16
    // give 1. The rows are samples, and the page count covers the rest.
    const std::vector<Case> cases = {
        {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", "Internal Flash  ", 12, 1024, 0x08000000,
         0x080FFFFF,
         {{0, 0x08000000, 0x4000, 1, 1}, {3, 0x0800C000, 0x4000, 1, 1}, {4, 0x08010000, 0x10000, 1, 1},
          {5, 0x08020000, 0x20000, 1, 1}, {11, 0x080E0000, 0x20000, 1, 1}},
         -1},
        {"@Internal Flash  /0x08000000/02*016Ka,02*016Kg,01*064Kg", "Internal Flash  ", 5, 128, 0x08000000,
         0x0801FFFF, {{0, 0x08000000, 0x4000, 0, 1}, {1, 0x08004000, 0x4000, 0, 1}, {2, 0x08008000, 0x4000, 1, 1}},
         0x08008000},
        // Two regions with a gap: the index runs on across them.
        {"@Flash /0x08000000/02*001Kg/0x08100000/01*002Kg", "Flash ", 3, 4, 0x08000000, 0x08000FFF,
         {{1, 0x08000400, 0x400, 1, 1}, {2, 0x08100000, 0x800, 1, 1}}, -1},
        {"@External /0x90000000/2*001Mg", "External ", 2, 2048, 0x90000000, 0x901FFFFF,
         {{1, 0x90100000, 0x100000, 1, 1}}, -1},
        // Access letters: bit 0 readable, bit 2 writable.
        {"@Mix /0x08000000/1*1Ka,1*1Kb,1*1Kc,1*1Kd,1*1Ke,1*1Kf,1*1Kg", "Mix ", 7, 7, 0x08000000, 0x08001BFF,
         {{0, 0x08000000, 0x400, 0, 1}, {1, 0x08000400, 0x400, 0, 0}, {2, 0x08000800, 0x400, 0, 1},
          {3, 0x08000C00, 0x400, 1, 0}, {4, 0x08001000, 0x400, 1, 1}, {5, 0x08001400, 0x400, 1, 0},
          {6, 0x08001800, 0x400, 1, 1}},
         0x08000C00},
        // Sizes without a unit are bytes: the usual option-byte memory.
        {"@Option Bytes  /0x1FFFF800/01*016 e", "Option Bytes  ", 1, 0, 0x1FFFF800, 0x1FFFF80F,
         {{0, 0x1FFFF800, 16, 1, 1}}, -1},
        {"@OTP /0x1FFF7800/02*512g,01*016 a", "OTP ", 3, 1, 0x1FFF7800, 0x1FFF7C0F,
         {{1, 0x1FFF7A00, 512, 1, 1}, {2, 0x1FFF7C00, 16, 0, 1}}, -1},
    };
    for (const Case& c : cases) {
        VexaMCU mcu;
        ASSERT_TRUE(parse(mcu, c.text)) << c.text;
        ASSERT_EQ(mcu.dfuMemoryMaps.size(), 1u) << c.text;
        // The key is the text between the marker and the slash with its trailing spaces kept; a
        // trimmed name would not be found.
        const auto it = mcu.dfuMemoryMaps.find(c.name);
        ASSERT_NE(it, mcu.dfuMemoryMaps.end()) << c.text << ": name '" << mcu.dfuMemoryMaps.begin()->first.toStdString() << "'";
        const FlashPageMap& map = *it->second;
        EXPECT_EQ(map.pages.size(), c.pages) << c.text;
        EXPECT_EQ(map.params.flashSizeKB, c.sizeKB) << c.text;
        EXPECT_EQ(map.params.flashBase, c.base) << c.text;
        EXPECT_EQ(map.params.flashEnd, c.end) << c.text;
        for (const PageRow& r : c.rows) {
            ASSERT_TRUE(map.pages.contains(r.index)) << c.text << " page " << r.index;
            const FlashPage& p = map.pages[r.index];
            EXPECT_EQ(p.start, r.start) << c.text << " page " << r.index;
            EXPECT_EQ(p.size, r.size) << c.text << " page " << r.index;
            EXPECT_EQ(p.end, r.start + r.size - 1) << c.text << " page " << r.index;
            EXPECT_EQ(p.writable, r.writable) << c.text << " page " << r.index;
            EXPECT_EQ(p.readable, r.readable) << c.text << " page " << r.index;
        }
        uint32_t first = 0;
        // There is a result only when a writable page follows one that is not writable. Two
        // read-only 16 KB pages put it at 0x08000000 + 2 * 0x4000 = 0x08008000. A map that is
        // writable throughout has none, nor has the OTP map, whose read-only page comes last.
        EXPECT_EQ(mcu.FirstWritableAfterReadOnly(c.name, &first), c.firstWritable >= 0) << c.text;
        if (c.firstWritable >= 0) {
            EXPECT_EQ(first, uint32_t(c.firstWritable)) << c.text;
            EXPECT_EQ(mcu.dfuFirstWritable.value(c.name), uint32_t(c.firstWritable)) << c.text;
        } else {
            EXPECT_FALSE(mcu.dfuFirstWritable.contains(c.name)) << c.text;
        }
    }
}

TEST(DfuMemoryMaps, MalformedLayoutsAreRefused)
{
    // Two entries fail by their numbers alone: 0xFFFF0000 leaves 64 KB below 4 GB, but 8 * 16 KB
    // need 128 KB, and 70000 pages exceed the 65536 that a 16-bit index can count.
    const std::vector<std::string> bad = {
        "",
        "Internal Flash /0x08000000/04*016Kg",      // no marker
        "@Internal Flash",                          // no address and sectors
        "@Flash /0x08000000/",                      // no sectors
        "@ /0x08000000/1*1Kg",                      // no name
        "@Flash /zz/04*016Kg",                      // address not hexadecimal
        "@Flash /0x1234567890/04*016Kg",            // address beyond 32 bits
        "@Flash /0x08000000/04016Kg",               // no count
        "@Flash /0x08000000/04*016Bg",              // unknown unit
        "@Flash /0x08000000/04*Kg",                 // no size
        "@Flash /0x08000000/04*016Kz",              // unknown access letter
        "@Flash /0x08000000/04*016Kgg",             // two letters
        "@Flash /0x08000000/04*016K",               // no letter
        "@Flash /0x08000000/00*016Kg",              // no sectors counted
        "@Flash /0x08000000/04*000Kg",              // empty sectors
        "@Flash /0x08000000/x4*016Kg",              // count not a number
        "@Flash /0xFFFF0000/08*016Kg",              // runs past 4 GB
        "@Flash /0x00000000/70000*001Kg",           // more pages than an index holds
        "@Flash /0x08000000/04*016Kg,1*4Kq",        // one bad entry spoils the memory
    };
    for (const std::string& text : bad) {
        // A new chip object for each text, so that empty maps prove the failed parse stored
        // nothing, not even the entries before the bad one.
        VexaMCU mcu;
        EXPECT_FALSE(parse(mcu, text)) << text;
        EXPECT_TRUE(mcu.dfuMemoryMaps.empty()) << text;
        EXPECT_TRUE(mcu.dfuFirstWritable.isEmpty()) << text;
    }
    // The walk stays inside the given length, whatever follows it.
    VexaMCU mcu;
    // The length byte inside the descriptor still says 56, for 27 characters, so only the second
    // argument, 38 or 2, can end the walk in time.
    const std::vector<uint8_t> d = descriptorOf("@Flash /0x08000000/04*016Kg");
    EXPECT_FALSE(mcu.ParseDfuMemoryDescriptor(d.data(), 2 + 2 * 18));  // "@Flash /0x08000000"
    EXPECT_FALSE(mcu.ParseDfuMemoryDescriptor(d.data(), 2));
    EXPECT_FALSE(mcu.ParseDfuMemoryDescriptor(nullptr, 40));
    EXPECT_TRUE(mcu.dfuMemoryMaps.empty());
}

TEST(DfuMemoryMaps, SameNameReplacesTheEarlierMap)
{
    VexaMCU mcu;
    ASSERT_TRUE(parse(mcu, "@Flash /0x08000000/02*001Ka,02*001Kg"));
    // The first layout leaves an entry for 0x08000800. The second has no read-only page, so
    // parsing it must also remove that entry, or the old address would outlive its map.
    ASSERT_TRUE(mcu.dfuFirstWritable.contains("Flash "));
    ASSERT_TRUE(parse(mcu, "@Flash /0x08000000/08*002Kg"));
    ASSERT_EQ(mcu.dfuMemoryMaps.size(), 1u);
    EXPECT_EQ(mcu.dfuMemoryMaps["Flash "]->pages.size(), 8);
    EXPECT_FALSE(mcu.dfuFirstWritable.contains("Flash "));
    // A gap between regions stops a range that would cross it.
    ASSERT_TRUE(parse(mcu, "@Gap /0x08000000/02*001Kg/0x08100000/01*002Kg"));
    uint16_t last = 0;
    // 0x1000 is the sum of all page sizes in this map, yet the first region ends after 0x800 bytes
    // and the next page lies at 0x08100000. The shorter range ends exactly with page 1.
    EXPECT_FALSE(mcu.dfuMemoryMaps["Gap "]->LastPageOfRange(0x08000000, 0x1000, &last));
    EXPECT_TRUE(mcu.dfuMemoryMaps["Gap "]->LastPageOfRange(0x08000000, 0x800, &last));
    EXPECT_EQ(last, 1);
}

TEST(DfuMemoryMaps, ProtocolFactoryMakesTheDfuProtocol)
{
    for (int type : {int(LinkType::DFU), int(LinkType::DFUIapEx)}) {
        VexaMCU mcu;
        mcu.CreateProtocol(type, InterfaceKind::UsbDevice);
        EXPECT_EQ(mcu.linkType, type);
        auto* dfu = dynamic_cast<DFU_BLProtocol*>(mcu.blProtocol.get());
        ASSERT_NE(dfu, nullptr);
        EXPECT_NE(dfu->dfuLink(), nullptr);
        // With a kind other than UsbDevice the same protocol class is made but gets no transport,
        // so code that opens the link has to check the pointer first.
        mcu.CreateProtocol(type, InterfaceKind::Serial);
        ASSERT_NE(dynamic_cast<DFU_BLProtocol*>(mcu.blProtocol.get()), nullptr);
        EXPECT_EQ(mcu.blProtocol->transport, nullptr);
    }
}

TEST(DfuMemoryMaps, LoadedFromTheDeviceStrings)
{
    // The sleep hook and the DFU backend are global. Restore resets both when the function is
    // left, also when a failed ASSERT returns early, so later tests do not inherit them.
    Sleep::setHook([](int) {});
    struct Restore {
        ~Restore()
        {
            dfu::setBackend(nullptr);
            Sleep::setHook({});
        }
    } restore;
    SimTarget chip;
    struct Case {
        std::vector<std::string> layouts;
        uint16_t transferSize;
        int result;
        std::vector<QString> names;
    };
    // One layout that parses is enough for a result of 1, and a bad string beside it is skipped.
    // The result is 0 when none parses.
    const std::vector<Case> cases = {
        {{"@Internal Flash  /0x08000000/064*001Kg", "@Option Bytes  /0x1FFFF800/01*001Ke"}, 1024, 1,
         {"Internal Flash  ", "Option Bytes  "}},
        {{"@Internal Flash  /0x08000000/064*001Kg", "not a layout"}, 2048, 1, {"Internal Flash  "}},
        {{"not a layout"}, 512, 0, {}},
    };
    for (const Case& c : cases) {
        SimDfuConfig cfg;
        cfg.layouts = c.layouts;
        cfg.transferSize = c.transferSize;
        auto dev = std::make_shared<SimDfuDevice>(chip, cfg);
        // The backend has to be in place before Open, and the device has to be open before
        // LoadDfuMemoryMaps, which takes the strings from it.
        dfu::setBackend(dev);
        VexaMCU mcu;
        mcu.CreateProtocol(LinkType::DFUIapEx, InterfaceKind::UsbDevice);
        mcu.blProtocol->transport->SetDevicePath(dev->path().c_str());
        ASSERT_TRUE(mcu.blProtocol->transport->Open());
        EXPECT_EQ(mcu.LoadDfuMemoryMaps(), c.result);
        EXPECT_EQ(mcu.dfuMemoryMaps.size(), c.names.size());
        for (const QString& n : c.names)
            EXPECT_EQ(mcu.dfuMemoryMaps.count(n), 1u) << n.toStdString();
        // The transfer sizes follow the device.
        EXPECT_EQ(mcu.blProtocol->downloadSize, c.transferSize);
        EXPECT_EQ(mcu.blProtocol->uploadSize, c.transferSize);
    }

    // Each memory is reached through its own alternate setting: reading the
    // second memory selects setting 1 first, the first one setting 0 again.
    SimDfuConfig two;
    two.layouts = {"@Internal Flash  /0x08000000/064*001Kg", "@Option Bytes  /0x1FFFF800/01*016 e"};
    auto dev = std::make_shared<SimDfuDevice>(chip, two);
    dfu::setBackend(dev);
    VexaMCU mcu;
    mcu.CreateProtocol(LinkType::DFUIapEx, InterfaceKind::UsbDevice);
    mcu.blProtocol->transport->SetDevicePath(dev->path().c_str());
    ASSERT_TRUE(mcu.blProtocol->transport->Open());
    ASSERT_EQ(mcu.LoadDfuMemoryMaps(), 1);
    ASSERT_EQ(mcu.dfuMemoryMaps.count("Option Bytes  "), 1u);
    EXPECT_EQ(mcu.dfuMemoryMaps.at("Option Bytes  ")->pages.value(0).size, 16u);
    uchar ob[16] = {};
    ASSERT_EQ(mcu.blProtocol->BL_READ(0x1FFFF800, 16, ob), 0);
    EXPECT_EQ(dev->alternate(), 1);
    EXPECT_EQ(std::vector<uint8_t>(ob, ob + 16), chip.optionBytes(0x1FFFF800));
    uchar word[4] = {};
    ASSERT_EQ(mcu.blProtocol->BL_READ(0x08000000, 4, word), 0);
    EXPECT_EQ(dev->alternate(), 0);
    // Request type 0x01 with request 11 is the standard USB SET_INTERFACE, which selects an
    // alternate setting. The two reads need one switch each, to 1 and back to 0, and a needless
    // extra one would show in this count.
    int switches = 0;
    for (const SimDfuTransfer& t : dev->transfers())
        switches += t.requestType == 0x01 && t.request == 11;
    EXPECT_EQ(switches, 2);
    // A protocol of another kind has no DFU memories to read.
    VexaMCU plain;
    EXPECT_EQ(plain.LoadDfuMemoryMaps(), 0);
}
