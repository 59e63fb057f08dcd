// The plain HID functions over a scripted backend: report lengths from report
// descriptors, which devices enumeration keeps, bounded copies of paths and
// product strings, the serial string as UTF-16, and report I/O.
#include "platform/HidBackend.h"
#include "platform/HidDevice.h"
#include "platform/HidReportDescriptor.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

using namespace vexa_hid;

namespace {

using Bytes = std::vector<uint8_t>;

void add(Bytes& d, std::initializer_list<uint8_t> b) { d.insert(d.end(), b); }
// 0x96 is a HID Report Count item with two data bytes, low byte first: 100 becomes 0x64, 0x00.
// Only 16 bits of n are written, so a count of 65536 needs the four-byte form, which the test
// spells out by hand.
void reportCount(Bytes& d, int n) { add(d, {0x96, uint8_t(n & 0xFF), uint8_t(n >> 8)}); }

// A top-level collection with byte-wide reports: ids 0 means unnumbered.
Bytes descriptor(uint8_t page, uint8_t usage, int outId, int outBytes, int inId, int inBytes, int featureBytes = 0)
{
    Bytes d;
    // Usage page, usage, an application collection, and a report size of 8 bits. Because the size
    // stays 8, each report count added below is a number of bytes.
    add(d, {0x05, page, 0x09, usage, 0xA1, 0x01, 0x75, 0x08});
    if (outBytes > 0) {
        // An unnumbered report must have no Report ID item at all, since the item itself is what
        // makes a descriptor numbered.
        if (outId)
            add(d, {0x85, uint8_t(outId)});
        reportCount(d, outBytes);
        add(d, {0x09, 0x00, 0x91, 0x02});
    }
    if (inBytes > 0) {
        if (inId)
            add(d, {0x85, uint8_t(inId)});
        reportCount(d, inBytes);
        add(d, {0x09, 0x00, 0x81, 0x02});
    }
    // There is no ID parameter for the feature report. Report ID is a global item and stays in
    // force, so after a numbered input or output the feature report would belong to the last ID
    // written.
    if (featureBytes > 0) {
        reportCount(d, featureBytes);
        add(d, {0x09, 0x00, 0xB1, 0x02});
    }
    // The end-of-collection byte stays last, because tests take it off with pop_back() to add more
    // reports inside the same collection.
    add(d, {0xC0});
    return d;
}

// Lengths here include the ID byte, as the HID functions report them, so one is taken off for the
// descriptor: 64 gives report 1 a count of 63 data bytes. A length of 1 would leave no data, and
// that report would be missing altogether.
Bytes iapDescriptor(int outLength = 64, int inLength = 64)
{
    return descriptor(0x01, 0x00, 1, outLength - 1, 2, inLength - 1);
}

// Stands in for the devices. The backend object itself is the handle for each path it opens, so
// all open handles share one queue of answers and one list of writes. A test with two handles must
// therefore load the answer just before the read it is meant for.
class ScriptedBackend : public HidBackend {
public:
    std::vector<HidNode> nodes;
    std::deque<Bytes> answers;     // one per read; an empty one is "nothing in time"
    std::vector<Bytes> written;
    // The length asked for by each read, including the reads that fail. It shows how much the
    // caller wanted, which can differ from the length given to HID_Read.
    std::vector<size_t> readSizes;
    std::wstring serial = L"ABCD";
    bool unplugged = false; // the device has left: every transfer fails
    bool refuses = false; // the device is there but fails every transfer
    // Successful opens minus closes. Tests expect 0 at the end, which shows that each handle was
    // passed back to the backend.
    int opens = 0;

    std::vector<HidNode> enumerate() override { return nodes; }
    HidHandleRef open(const std::string& path) override
    {
        // Only an unplugged device cannot be opened; a refusing one still opens and fails later,
        // at its transfers.
        for (const HidNode& n : nodes)
            if (n.path == path && !unplugged) {
                ++opens;
                return this;
            }
        return nullptr;
    }
    void close(HidHandleRef) override { --opens; }
    int write(HidHandleRef, const uint8_t* data, size_t length) override
    {
        if (unplugged || refuses)
            return -1;
        written.emplace_back(data, data + length);
        return int(length);
    }
    int read(HidHandleRef, uint8_t* data, size_t length, int) override
    {
        readSizes.push_back(length);
        if (unplugged || refuses)
            return -1;
        // An empty queue and a queued empty answer both return 0, which stands for a time-out and
        // not for an error.
        if (answers.empty())
            return 0;
        Bytes a = answers.front();
        answers.pop_front();
        // An answer is used up by one read. If it is longer than the buffer, the rest is dropped
        // and does not turn up in the next read.
        const size_t n = std::min(length, a.size());
        std::memcpy(data, a.data(), n);
        return int(n);
    }
    bool serialNumber(HidHandleRef, std::wstring* out) override
    {
        if (unplugged)
            return false;
        *out = serial;
        return true;
    }
    // Refusing does not count as gone. This difference is what lets the tests tell a failing
    // device from a missing one.
    bool gone(HidHandleRef) override { return unplugged; }
};

// Takes the log lines of one test, so none is left waiting for the next
// test's writer.
class LogSink : public QObject {
    Q_OBJECT
public:
    QStringList lines;
    LogSink()
    {
        // The text has the form Qt's SLOT() macro produces: a leading 1 and then the slot's
        // signature. The compiler does not check it, so a change to the slot's name or parameters
        // has to be made here as well.
        Logger::instance().installLogWriter(this, "1onLogWrite(int, LogContext, QString)");
        Logger::instance().loggerStart();
    }
    // Runs the event loop until n lines have come or ten seconds have passed. Running out of time
    // is not reported here, so the caller has to check the number of lines afterwards.
    void waitFor(int n)
    {
        QElapsedTimer t;
        t.start();
        while (lines.size() < n && t.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

public slots:
    void onLogWrite(int, LogContext, QString message) { lines << message; }
};

// Declare it after the backend it installs. Locals are destroyed in reverse order, so the global
// pointer is then reset before the backend goes away, also when an ASSERT leaves the test early.
struct BackendScope {
    explicit BackendScope(HidBackend* b) { setHidBackend(b); }
    ~BackendScope() { setHidBackend(nullptr); }
};

HidNode node(const std::string& path, Bytes desc, std::wstring product = L"Boot HID")
{
    HidNode n;
    n.path = path;
    n.reportDescriptor = std::move(desc);
    n.product = std::move(product);
    // Set even for an empty product, so a test that wants a device with an unknown name has to
    // clear the flag itself.
    n.productKnown = true;
    return n;
}

// 128 path buffers of 256 bytes, as the USB page gives them.
struct PathTable {
    // The buffers start full of 'x' with no terminator, so a buffer that enumeration did not touch
    // can be recognised.
    std::vector<std::vector<char>> storage{size_t(kHidMaxDevices), std::vector<char>(size_t(kHidPathBufferSize), 'x')};
    // Points into the buffers of storage, which must not be resized after construction. A copied
    // table would still point at the buffers of the original.
    std::vector<char*> ptrs;
    PathTable()
    {
        for (auto& s : storage)
            ptrs.push_back(s.data());
    }
    char** get() { return ptrs.data(); }
    // Reads up to the terminator, so it may be used only for an index that enumeration has filled;
    // an untouched buffer has no end to find.
    std::string at(int i) const { return std::string(storage[size_t(i)].data()); }
};

} // namespace

TEST(HidDescriptor, ReportLengthsCountTheReportIdByte)
{
    struct Case {
        const char* what;
        Bytes desc;
        bool ok;
        std::vector<HidCollectionCaps> collections;
        bool numbered;
    };
    Bytes twoInputs = descriptor(0x01, 0x00, 1, 63, 2, 63);
    // A second input report with its own ID, longer than the first: the longest counts.
    twoInputs.pop_back();
    // Report 3 has 100 data bytes, which makes 101 with its ID. That beats the 64 of report 2, so
    // 101 is the input length expected for the collection.
    add(twoInputs, {0x85, 0x03});
    reportCount(twoInputs, 100);
    add(twoInputs, {0x09, 0x00, 0x81, 0x02, 0xC0});
    Bytes huge = descriptor(0x01, 0x00, 1, 63, 2, 63);
    huge.pop_back();
    add(huge, {0x85, 0x04, 0x27, 0xFF, 0xFF, 0x00, 0x00}); // logical max, 4 bytes
    // 0x97 is the Report Count item with four data bytes, here 0x00010000, or 65536. The expected
    // feature length is 0, while the input and output lengths of the same collection stay at 64.
    add(huge, {0x97, 0x00, 0x00, 0x01, 0x00, 0x09, 0x00, 0xB1, 0x02, 0xC0}); // feature: 65536 bytes
    // The first collection has no report IDs and the second has. The numbered flag covers the
    // whole descriptor, so it is expected to be true, with each collection keeping its own
    // lengths.
    Bytes twoCollections = descriptor(0x01, 0x06, 0, 0, 0, 8);
    const Bytes second = iapDescriptor(33, 17);
    twoCollections.insert(twoCollections.end(), second.begin(), second.end());
    Bytes cut = iapDescriptor();
    // Takes off the two-byte Input item and the end of the collection. The items that remain are
    // all whole, but the collection is never closed, and that alone must make the parse fail.
    cut.resize(cut.size() - 3);
    Bytes badItem = {0x05, 0x01, 0x09, 0x00, 0xA1, 0x01, 0x96, 0x40}; // count item missing a byte

    // The expected values are usage page, usage, then input, output and feature length. Each
    // length is the data bytes plus one, with or without IDs: 32, 63 and 7 bytes give 33, 64 and
    // 8. A report that does not exist has length 0, not 1. In the two failing cases only the
    // return value is compared.
    const std::vector<Case> cases = {
        {"numbered 64/64", iapDescriptor(), true, {{1, 0, 64, 64, 0}}, true},
        {"unnumbered: the ID byte is counted all the same", descriptor(0x01, 0x00, 0, 63, 0, 32, 7), true,
         {{1, 0, 33, 64, 8}}, false},
        {"longest input report", twoInputs, true, {{1, 0, 101, 64, 0}}, true},
        {"a report too long to be true has length 0", huge, true, {{1, 0, 64, 64, 0}}, true},
        {"two top-level collections", twoCollections, true, {{1, 6, 9, 0, 0}, {1, 0, 17, 33, 0}}, true},
        {"vendor page", descriptor(0x00, 0x01, 0, 8, 0, 8), true, {{0, 1, 9, 9, 0}}, false},
        {"cut short", cut, false, {}, true},
        {"item cut short", badItem, false, {}, false},
    };
    for (const Case& c : cases) {
        HidDescriptorInfo info;
        EXPECT_EQ(parseReportDescriptor(c.desc.data(), c.desc.size(), &info), c.ok) << c.what;
        if (!c.ok)
            continue;
        EXPECT_EQ(info.numberedReports, c.numbered) << c.what;
        // An ASSERT, because the loop below indexes both lists with the same i.
        ASSERT_EQ(info.collections.size(), c.collections.size()) << c.what;
        for (size_t i = 0; i < c.collections.size(); ++i) {
            const HidCollectionCaps& a = info.collections[i];
            const HidCollectionCaps& e = c.collections[i];
            EXPECT_EQ(a.usagePage, e.usagePage) << c.what;
            EXPECT_EQ(a.usage, e.usage) << c.what;
            EXPECT_EQ(a.inputLength, e.inputLength) << c.what;
            EXPECT_EQ(a.outputLength, e.outputLength) << c.what;
            EXPECT_EQ(a.featureLength, e.featureLength) << c.what;
        }
    }
}

TEST(HidEnumerate, KeepsOnlyLoaderCollectionsWithPathsThatFit)
{
    // Installed before enumeration, so that the line about a device left out has a writer to go
    // to.
    LogSink log;
    ScriptedBackend backend;
    BackendScope scope(&backend);
    // Only page 1 with usage 0 is kept here. A path buffer holds 256 bytes with the terminator:
    // "/dev/" plus 250 characters is 255 and just fits, while "/dev/" plus 300 is 305 and does
    // not.
    backend.nodes = {
        node("/dev/hidraw0", descriptor(0x01, 0x06, 0, 0, 0, 8), L"Keyboard"),  // usage 6: not a loader
        node("/dev/hidraw1", iapDescriptor(64, 64)),
        node("/dev/hidraw2", {0x05, 0x01, 0xA1}),                                // unreadable descriptor
        node("/dev/" + std::string(300, 'p'), iapDescriptor()),                   // path too long for a buffer
        node("/dev/" + std::string(250, 'q'), iapDescriptor(33, 17)),             // 255 bytes: fits exactly
        node("/dev/hidraw5", iapDescriptor(16, 8)),
    };
    PathTable paths;
    // Kept devices are packed together, so the index is the place among the kept ones and not the
    // place on the bus: the sixth node ends up at index 2.
    ASSERT_EQ(HID_Enumerate(paths.get()), 3);
    EXPECT_EQ(paths.at(0), "/dev/hidraw1");
    EXPECT_EQ(paths.at(1), "/dev/" + std::string(250, 'q'));
    EXPECT_EQ(paths.at(2), "/dev/hidraw5");
    EXPECT_EQ(paths.storage[3][0], 'x') << "an unused buffer is left alone";
    log.waitFor(1);
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].contains("left out")) << log.lines[0].toStdString();
    // Lengths are looked up by the same index as the paths, so an entry skipped in one table but
    // not in the other would show up here as a shifted value.
    const int out[] = {64, 33, 16}, in[] = {64, 17, 8};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(HID_GetOutputReportLength(i), out[i]) << i;
        EXPECT_EQ(HID_GetInputReportLength(i), in[i]) << i;
        EXPECT_EQ(HID_GetFeatureReportLength(i), 0) << i;
    }
    EXPECT_EQ(HID_GetInputReportLength(-1), 0);
    EXPECT_EQ(HID_GetInputReportLength(kHidMaxDevices), 0);

    // No loader present: nothing kept, the tables stay as they were.
    backend.nodes = {node("/dev/hidraw0", descriptor(0x01, 0x02, 0, 0, 0, 4))};
    EXPECT_EQ(HID_Enumerate(paths.get()), 0);
    EXPECT_EQ(HID_GetOutputReportLength(1), 33);
    EXPECT_EQ(HID_Enumerate(nullptr), 0);

    // At most 128 devices.
    backend.nodes.clear();
    // All 133 nodes are acceptable, so only the limit can stop the loop. The table has exactly 128
    // pointers, and a 129th path would be written through a pointer past its end.
    for (int i = 0; i < kHidMaxDevices + 5; ++i)
        backend.nodes.push_back(node("/dev/hidraw" + std::to_string(i), iapDescriptor()));
    EXPECT_EQ(HID_Enumerate(paths.get()), kHidMaxDevices);
}

TEST(HidProductString, CutToTheBufferAndTerminated)
{
    ScriptedBackend backend;
    BackendScope scope(&backend);
    backend.nodes = {node("/dev/hidraw1", iapDescriptor(), std::wstring(200, L'A')),
                     node("/dev/hidraw2", iapDescriptor(), L"Boot\x00E9 HID"),
                     node("/dev/hidraw3", iapDescriptor(), L"")};
    backend.nodes[2].productKnown = false;

    struct Case {
        const char* path;
        int count;
        bool ok;
        std::string text;
    };
    // The count includes the terminator: 16 leaves room for 15 characters, and 1 gives an empty
    // string that still counts as success. With 256 bytes the limit is kHidMaxProductChars and not
    // the buffer. The character U+00E9 comes out as the single byte 0xE9. A count of 0, an unknown
    // product and an unknown path all fail.
    const std::vector<Case> cases = {
        {"/dev/hidraw1", 16, true, std::string(15, 'A')},
        {"/dev/hidraw1", 256, true, std::string(kHidMaxProductChars, 'A')},
        {"/dev/hidraw2", 64, true, "Boot\xE9 HID"},
        {"/dev/hidraw2", 1, true, ""},
        {"/dev/hidraw2", 0, false, ""},
        {"/dev/hidraw3", 64, false, ""},
        {"/dev/nothing", 64, false, ""},
    };
    for (const Case& c : cases) {
        // Larger than the largest count, 256, so there are guard bytes behind the buffer in each
        // case.
        std::vector<char> buf(300, '#');
        EXPECT_EQ(HID_GetProductString(c.path, buf.data(), c.count), c.ok) << c.path << " " << c.count;
        if (c.ok) {
            EXPECT_EQ(std::string(buf.data()), c.text) << c.path << " " << c.count;
        }
        // Runs for failed calls too. With a count of 0 it covers the whole buffer, so nothing at
        // all may have been written.
        for (size_t i = size_t(std::max(c.count, 0)); i < buf.size(); ++i)
            ASSERT_EQ(buf[i], '#') << "written past " << c.count << " bytes at " << i;
    }
}

TEST(HidSerial, WideCharactersBecomeUtf16Units)
{
    ScriptedBackend backend;
    BackendScope scope(&backend);
    backend.nodes = {node("/dev/hidraw1", iapDescriptor())};
    HidHandle h = HID_Open("/dev/hidraw1");
    ASSERT_NE(h, nullptr);
    struct Case {
        std::wstring serial;
        int size;
        Bytes expected; // bytes up to and including the terminator
    };
    // The size is in bytes and each unit takes two, low byte first: 0x0356 becomes 56 03. For
    // 0x1F600, taking off 0x10000 leaves 0xF600; its upper bits give 0xD83D and its lower ten bits
    // 0xDE00. This needs a wchar_t wider than 16 bits, as on Linux. A size of 3 holds one whole
    // unit, which goes to the terminator.
    const std::vector<Case> cases = {
        {std::wstring{wchar_t(0x0356), wchar_t(0x0104), wchar_t(0x3008), wchar_t(0x6800)}, 10,
         {0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68, 0, 0}},
        // Beyond 16 bits: a surrogate pair.
        {std::wstring{wchar_t(0x1F600), L'A'}, 10, {0x3D, 0xD8, 0x00, 0xDE, 0x41, 0x00, 0, 0}},
        // Cut to what fits, terminator included.
        {L"ABCDEFG", 10, {'A', 0, 'B', 0, 'C', 0, 'D', 0, 0, 0}},
        {L"AB", 4, {'A', 0, 0, 0}},
        {L"AB", 3, {0, 0}},
    };
    for (const Case& c : cases) {
        backend.serial = c.serial;
        std::vector<uint8_t> buf(32, 0xEE);
        ASSERT_TRUE(HID_GetSerialNumberString(h, buf.data(), c.size));
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(c.expected.size())), c.expected);
        // Starts at the given size and not at the end of the text, so bytes between the terminator
        // and the size are left unchecked.
        for (size_t i = size_t(c.size); i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xEE) << "written past " << c.size;
    }
    // One byte cannot hold even the two-byte terminator, so this fails instead of returning an
    // empty string.
    uint8_t small[1];
    EXPECT_FALSE(HID_GetSerialNumberString(h, small, 1));
    backend.unplugged = true;
    uint8_t buf[10];
    EXPECT_FALSE(HID_GetSerialNumberString(h, buf, 10));
    // Closing has to work after an unplug as well, or the backend's handle would never be
    // released.
    EXPECT_TRUE(HID_Close(h));
    EXPECT_EQ(backend.opens, 0);
}

TEST(HidReports, WholeReportsWithTheIdByteFirst)
{
    ScriptedBackend backend;
    BackendScope scope(&backend);
    // Both devices have 7 data bytes and so the same report length of 8. They differ only in
    // whether the device sends the ID byte itself.
    backend.nodes = {node("/dev/numbered", iapDescriptor(8, 8)), node("/dev/plain", descriptor(1, 0, 0, 7, 0, 7))};
    EXPECT_EQ(HID_Open("/dev/missing"), nullptr);
    EXPECT_EQ(HID_Open(nullptr), nullptr);

    HidHandle numbered = HID_Open("/dev/numbered");
    HidHandle plain = HID_Open("/dev/plain");
    ASSERT_NE(numbered, nullptr);
    ASSERT_NE(plain, nullptr);
    uint8_t buf[8] = {};
    // Starts at a value no call here should give, so a count that was never written would be
    // noticed.
    unsigned done = 99;

    // A numbered device hands over the ID byte itself.
    backend.answers = {{0x02, 1, 2, 3, 4, 5, 6, 7}};
    EXPECT_TRUE(HID_Read(numbered, buf, 8, &done));
    EXPECT_EQ(done, 8u);
    EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0x02, 1, 2, 3, 4, 5, 6, 7}));
    // A device without IDs does not: the 0 is put back in front.
    backend.answers = {{9, 8, 7, 6, 5, 4, 3}};
    EXPECT_TRUE(HID_Read(plain, buf, 8, &done));
    EXPECT_EQ(done, 8u);
    EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0, 9, 8, 7, 6, 5, 4, 3}));
    // The caller asked for 8 bytes, but the device was asked for 7, as the first byte of the
    // buffer is kept for the ID it does not send.
    EXPECT_EQ(backend.readSizes.back(), 7u);
    // Nothing in time, bad arguments.
    EXPECT_FALSE(HID_Read(numbered, buf, 8, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(HID_Read(nullptr, buf, 8, &done));
    EXPECT_FALSE(HID_Read(numbered, nullptr, 8, &done));
    EXPECT_FALSE(HID_Read(numbered, buf, 0, &done));

    const uint8_t report[8] = {0x01, 0x05};
    EXPECT_TRUE(HID_Write(numbered, report, 8, &done));
    EXPECT_EQ(done, 8u);
    EXPECT_EQ(backend.written.back(), Bytes(report, report + 8));
    EXPECT_FALSE(HID_Write(numbered, nullptr, 8, &done));

    // A device that is gone fails at once.
    backend.unplugged = true;
    EXPECT_FALSE(HID_Write(numbered, report, 8, &done));
    EXPECT_FALSE(HID_Read(numbered, buf, 8, &done));
    EXPECT_TRUE(HID_Close(numbered));
    EXPECT_TRUE(HID_Close(plain));
    EXPECT_FALSE(HID_Close(nullptr));
    EXPECT_EQ(backend.opens, 0);
}

// A failed transfer tells why: the device has gone, or it is still there
// and refused; a read that got nothing in time is no failure of the device.
TEST(HidReports, DeviceGoneIsToldApartFromTimeOutsAndRefusals)
{
    struct Case {
        const char* what;
        bool unplugged, refuses, read;
        bool gone;
    };
    const std::vector<Case> cases = {
        {"nothing within the time limit", false, false, true, false},
        {"read refused, device still there", false, true, true, false},
        {"write refused, device still there", false, true, false, false},
        {"read after the unplug", true, false, true, true},
        {"write after the unplug", true, false, false, true},
    };
    // Each case has its own backend and handle, because a handle once marked as gone keeps that
    // mark.
    for (const Case& c : cases) {
        ScriptedBackend backend;
        BackendScope scope(&backend);
        backend.nodes = {node("/dev/hidraw1", iapDescriptor(8, 8))};
        HidHandle h = HID_Open("/dev/hidraw1");
        ASSERT_NE(h, nullptr) << c.what;
        EXPECT_FALSE(HID_DeviceGone(h)) << c.what;
        backend.unplugged = c.unplugged;
        backend.refuses = c.refuses;
        uint8_t buf[8] = {0x01};
        unsigned done = 0;
        // With no answers queued, the plain read gets 0 bytes from the backend and the refused one
        // gets -1. Both return false, so only HID_DeviceGone tells the cases apart.
        EXPECT_FALSE(c.read ? HID_Read(h, buf, 8, &done, 10) : HID_Write(h, buf, 8, &done)) << c.what;
        EXPECT_EQ(HID_DeviceGone(h), c.gone) << c.what;
        // Gone stays gone.
        backend.unplugged = false;
        backend.refuses = false;
        // The backend now says the device is there and the next read succeeds. A true result after
        // that can only come from what the handle remembered at the failed transfer.
        backend.answers = {{0x02, 1}};
        EXPECT_TRUE(HID_Read(h, buf, 8, &done, 10)) << c.what;
        EXPECT_EQ(HID_DeviceGone(h), c.gone) << c.what;
        EXPECT_TRUE(HID_Close(h));
    }
    EXPECT_FALSE(HID_DeviceGone(nullptr));
}

TEST(HidapiBackend, NoDeviceEndsCleanly)
{
    // The real backend on a machine without the device: nothing opens.
    EXPECT_EQ(HID_Open("/dev/hidraw-that-does-not-exist"), nullptr);
    PathTable paths;
    // What is attached to the machine is unknown, so only the range of the result can be checked.
    const int n = HID_Enumerate(paths.get());
    EXPECT_GE(n, 0);
    EXPECT_LE(n, kHidMaxDevices);
}

#include "test_hid.moc"
