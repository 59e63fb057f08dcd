/*
 * Runs the transfer and erase routines of VexaMCU against a fake protocol and checks which calls
 * reach it, what they return and where the progress counters stop. A test builds a FakeChip, loads
 * its memory with poke or its page map with fillPages, calls the routine through chip.mcu, and
 * then reads back the recorded calls, the fake memory and the counters. Two hooks steer a run:
 * answer picks the reply to a call, where a non-zero reply makes it fail, and after runs code once
 * a call has been made, for instance to raise stopRequested. A hook has to be installed before the
 * routine runs, and its counters live in the test that owns the chip.
 */
#include "ChipTestSupport.h"
#include "LogCatcher.h"

#include <numeric>

namespace {

// Neighbouring bytes differ by 7 modulo 256, so seed 1 gives 1, 8, 15 and so on, and data that
// lands a few bytes off no longer compares equal. The sequence repeats after 256 bytes, so a
// mix-up by a whole multiple of 256 shows in the recorded addresses and not in the data.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 7);
    return v;
}

using Chunks = std::vector<std::pair<uint32_t, int64_t>>;

// Reduces the recorded calls of one kind to address and length, in the order they were made, so
// that a whole transfer can be compared with a literal list. The extra field is dropped and needs
// its own check where it matters.
Chunks chunksOf(const FakeProtocol& p, const std::string& op)
{
    Chunks out;
    for (const FakeCall& c : p.callsOf(op))
        out.emplace_back(c.address, c.length);
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// Chunk sequences of read, write and verify at the protocols' sizes.

TEST(ChunkedTransfer, ChunkSequences)
{
    enum Op { Read, Write, Verify };
    struct Case {
        const char* what;
        Op op;
        int chunk;
        uint32_t address;
        uint32_t length;
        // The calls expected on the protocol, in order, as address and length.
        Chunks chunks;
    };
    // Full chunks are counted from the start address without aligning to the chunk size, and what
    // is left goes into one shorter call. 1000 bytes at 256 give three full chunks (768 bytes) and
    // 232 at 0x08000300; 2049 bytes from 0x08000003 at 1024 end with 1 byte at 0x08000803. An
    // exact multiple such as 480 at 240 must not add a call of length 0.
    const Case cases[] = {
        {"read, upload size 256, 1000 bytes", Read, 256, 0x08000000, 1000,
         {{0x08000000, 256}, {0x08000100, 256}, {0x08000200, 256}, {0x08000300, 232}}},
        {"read, serial 240, aligned 480", Read, 240, 0x08000000, 480, {{0x08000000, 240}, {0x080000F0, 240}}},
        {"read, short image", Read, 240, 0x08000010, 7, {{0x08000010, 7}}},
        {"read, DFU upload 1024, unaligned start", Read, 1024, 0x08000003, 2049,
         {{0x08000003, 1024}, {0x08000403, 1024}, {0x08000803, 1}}},
        {"write, serial 240, unaligned 500", Write, 240, 0x08000010, 500,
         {{0x08000010, 240}, {0x08000100, 240}, {0x080001F0, 20}}},
        {"write, I2C 16, aligned 32: no remainder step", Write, 16, 0x08000000, 32, {{0x08000000, 16}, {0x08000010, 16}}},
        {"write, I2C 16, 33 bytes", Write, 16, 0x08000000, 33, {{0x08000000, 16}, {0x08000010, 16}, {0x08000020, 1}}},
        {"write, OSPI 256, short", Write, 256, 0x90000000, 3, {{0x90000000, 3}}},
        {"verify, 256, 600", Verify, 256, 0x08000000, 600, {{0x08000000, 256}, {0x08000100, 256}, {0x08000200, 88}}},
        {"verify, serial 240, 240", Verify, 240, 0x08000800, 240, {{0x08000800, 240}}},
    };
    for (const Case& c : cases) {
        // Both chunk sizes get the same value, so a case can be a read, a write or a verify
        // without caring which parameter belongs to which direction.
        FakeChip chip(c.chunk, c.chunk);
        const std::vector<uint8_t> data = pattern(c.length);
        std::vector<uint8_t> buffer(c.length, 0);
        int ok = 0;
        switch (c.op) {
        case Read:
            chip.proto->poke(c.address, data);
            chip.mcu.ResetProgress(int(c.length)); // the caller's part
            ok = chip.mcu.Qz_BL_ReadData(c.address, buffer.data(), c.length);
            EXPECT_EQ(buffer, data) << c.what;
            EXPECT_EQ(chunksOf(*chip.proto, "READ"), c.chunks) << c.what;
            EXPECT_EQ(chip.mcu.readChunk, c.chunk);
            break;
        case Write:
            // Like the read, a plain write adds to the progress but does not set the total, so the
            // total has to be in place beforehand.
            chip.mcu.ResetProgress(int(c.length));
            ok = chip.mcu.Qz_BL_Write(data.data(), c.length, c.address);
            EXPECT_EQ(chip.proto->peek(c.address, c.length), data) << c.what;
            EXPECT_EQ(chunksOf(*chip.proto, "WRITE"), c.chunks) << c.what;
            for (const FakeCall& call : chip.proto->callsOf("WRITE"))
                EXPECT_EQ(call.extra, 0) << "no write delay";
            EXPECT_EQ(chip.mcu.writeChunk, c.chunk);
            break;
        case Verify:
            chip.proto->poke(c.address, data);
            // No ResetProgress here: verify sets the total itself, and the shared checks below
            // still expect bytesTotal to equal the length.
            ok = chip.mcu.Qz_BL_VerifyData(data.data(), c.length, c.address);
            EXPECT_EQ(chunksOf(*chip.proto, "READ"), c.chunks) << c.what;
            break;
        }
        // These routines return 1 for success and 0 for failure, whereas the protocol's own
        // replies use 0 for success.
        EXPECT_EQ(ok, 1) << c.what;
        EXPECT_EQ(chip.mcu.bytesTotal, int(c.length)) << c.what;
        EXPECT_EQ(chip.mcu.bytesDone, int(c.length)) << c.what;
        EXPECT_EQ(chip.mcu.percent, 100) << c.what;
        EXPECT_EQ(chip.mcu.errorFlag, 0) << c.what;
    }
}

// The percent the pages show between chunks rounds down: a chunk of 256 of
// 1000 bytes is 25.6 %, shown as 25, and 100 only once every byte is through.
TEST(ChunkedTransfer, ProgressBetweenChunksRoundsDown)
{
    for (const std::string op : {"READ", "WRITE"}) {
        FakeChip chip(256, 256);
        std::vector<int> seen;
        // The hook runs inside the transfer, after the protocol call but ahead of the counter
        // update, so it sees the percent left by the previous chunk.
        chip.proto->after = [&](const FakeCall& c) {
            if (c.op == op)
                seen.push_back(chip.mcu.percent); // before this chunk counts
        };
        std::vector<uint8_t> buf(1000, 0);
        chip.mcu.ResetProgress(1000);
        const int ok = op == "READ" ? chip.mcu.Qz_BL_ReadData(0x08000000, buf.data(), 1000)
                                    : chip.mcu.Qz_BL_Write(buf.data(), 1000, 0x08000000);
        EXPECT_EQ(ok, 1) << op;
        // The hook sees 0, 256, 512 and 768 bytes done, which is 0, 25.6, 51.2 and 76.8 percent,
        // cut to whole numbers. The last 232 bytes are counted after the fourth call, so 100 is
        // missing from this list.
        EXPECT_EQ(seen, (std::vector<int>{0, 25, 51, 76})) << op;
        EXPECT_EQ(chip.mcu.percent, 100) << op;
    }
}

// A stop request is looked at between chunks, not during one: the chunk under way is finished and
// counted, and then the routine returns 0. With 100-byte chunks and the request raised in the
// second, two calls and 200 bytes remain on record.
TEST(ChunkedTransfer, StopRequestEndsAtNextChunk)
{
    for (const std::string op : {"READ", "WRITE"}) {
        FakeChip chip(100, 100);
        int seen = 0;
        chip.proto->after = [&](const FakeCall& c) {
            if (c.op == op && ++seen == 2)
                chip.mcu.stopRequested = 1; // the GUI asks to stop during chunk 2
        };
        std::vector<uint8_t> buf(1000, 0);
        chip.mcu.ResetProgress(1000);
        const int ok = op == "READ" ? chip.mcu.Qz_BL_ReadData(0x08000000, buf.data(), 1000)
                                    : chip.mcu.Qz_BL_Write(buf.data(), 1000, 0x08000000);
        EXPECT_EQ(ok, 0) << op;
        EXPECT_EQ(chip.proto->callsOf(op).size(), 2u) << op;
        EXPECT_EQ(chip.mcu.bytesDone, 200) << op;
        EXPECT_EQ(chip.mcu.errorFlag, 0) << op;
    }
    // The remainder step checks too.
    FakeChip chip(100, 100);
    // The first call reads the full 100-byte chunk and raises the request, so the remaining 50
    // bytes must not be read. Memory and buffer are both zero, so the result 0 cannot come from a
    // mismatch.
    chip.proto->after = [&](const FakeCall&) { chip.mcu.stopRequested = 1; };
    std::vector<uint8_t> buf(150, 0);
    chip.proto->poke(0x08000000, buf);
    EXPECT_EQ(chip.mcu.Qz_BL_VerifyData(buf.data(), 150, 0x08000000), 0);
    EXPECT_EQ(chip.proto->calls.size(), 1u);
    EXPECT_EQ(chip.mcu.errorFlag, 0);
}

TEST(ChunkedTransfer, FailuresEndAtTheFailedChunk)
{
    // 350 bytes in chunks of 100 make three full chunks and a remainder of 50 as the fourth call.
    // failAt counts calls from 1, and doneAfter is (failAt - 1) * 100, because a failed chunk is
    // not counted. errorFlag stays 0 in all four cases: the plain read and write report failure by
    // their return value alone.
    struct Case { const char* what; std::string op; int failAt; int64_t doneAfter; int errorFlag; };
    const Case cases[] = {
        {"read fails in chunk 2", "READ", 2, 100, 0},
        {"read fails in the remainder", "READ", 4, 300, 0},
        {"write fails in chunk 1", "WRITE", 1, 0, 0},
        {"write fails in the remainder", "WRITE", 4, 300, 0},
    };
    for (const Case& c : cases) {
        FakeChip chip(100, 100);
        int n = 0;
        // The counter moves just for calls of the tested kind, since && skips ++n for others;
        // those calls are answered 0 and succeed.
        chip.proto->answer = [&](const FakeCall& call) -> uchar { return call.op == c.op && ++n == c.failAt ? 20 : 0; };
        std::vector<uint8_t> buf(350, 0);
        chip.mcu.ResetProgress(350);
        const int ok = c.op == "READ" ? chip.mcu.Qz_BL_ReadData(0x08000000, buf.data(), 350)
                                      : chip.mcu.Qz_BL_Write(buf.data(), 350, 0x08000000);
        EXPECT_EQ(ok, 0) << c.what;
        EXPECT_EQ(chip.mcu.bytesDone, c.doneAfter) << c.what;
        EXPECT_EQ(chip.mcu.errorFlag, c.errorFlag) << c.what;
        EXPECT_EQ(int(chip.proto->callsOf(c.op).size()), c.failAt) << c.what;
    }
}

// Verify returns 0 for differing data as well as for a failed read, so callers have to tell them
// apart by verifyFailure. errorFlag is raised for a mismatch and stays 0 when the data could not
// be read.
TEST(ChunkedTransfer, VerifyMismatchAndReadFailure)
{
    using Why = VexaMCU::VerifyFailure;
    const std::vector<uint8_t> data = pattern(600);
    {
        FakeChip chip(256, 256);
        chip.proto->poke(0x08000000, data);
        // Offset 300 lies in the chunk covering 256 to 511, so one good chunk is counted and
        // bytesDone stops at 256. Flipping a single bit is enough to count as a mismatch.
        chip.proto->memory[0x08000000 + 300] ^= 0x01; // in the second chunk
        EXPECT_EQ(chip.mcu.Qz_BL_VerifyData(data.data(), 600, 0x08000000), 0);
        EXPECT_EQ(chip.mcu.errorFlag, 1);
        EXPECT_EQ(chip.mcu.bytesDone, 256);
        EXPECT_EQ(chip.mcu.verifyFailure, Why::Mismatch);
    }
    {
        FakeChip chip(256, 256);
        chip.proto->poke(0x08000000, data);
        // 600 bytes leave a remainder of 88 at offsets 512 to 599, so this changes the very last
        // byte and the two full chunks before it still count.
        chip.proto->memory[0x08000000 + 599] ^= 0x80; // in the remainder
        EXPECT_EQ(chip.mcu.Qz_BL_VerifyData(data.data(), 600, 0x08000000), 0);
        EXPECT_EQ(chip.mcu.errorFlag, 1);
        EXPECT_EQ(chip.mcu.bytesDone, 512);
        EXPECT_EQ(chip.mcu.verifyFailure, Why::Mismatch);
    }
    // A read that fails, in a full chunk or in the remainder, is not a mismatch.
    for (size_t failingRead : {1u, 2u, 3u}) {
        FakeChip chip(256, 256);
        chip.proto->poke(0x08000000, data);
        size_t reads = 0;
        chip.proto->answer = [&](const FakeCall& c) -> uchar { return c.op == "READ" && ++reads == failingRead ? 36 : 0; };
        EXPECT_EQ(chip.mcu.Qz_BL_VerifyData(data.data(), 600, 0x08000000), 0) << failingRead;
        EXPECT_EQ(chip.mcu.errorFlag, 0) << failingRead;
        EXPECT_EQ(chip.mcu.verifyFailure, Why::ReadFailed) << failingRead;
        // Failing read 1, 2 or 3 leaves 0, 256 or 512 bytes done: the chunks before it.
        EXPECT_EQ(chip.mcu.bytesDone, int(256 * (failingRead - 1))) << failingRead;
        // The next verify starts afresh.
        chip.proto->answer = nullptr;
        // The same chip is used again without any reset by the caller, so verify itself has to
        // clear the earlier ReadFailed and the old byte count.
        EXPECT_EQ(chip.mcu.Qz_BL_VerifyData(data.data(), 600, 0x08000000), 1) << failingRead;
        EXPECT_EQ(chip.mcu.verifyFailure, Why::None) << failingRead;
    }
    FakeChip chip;
    // Length 0 is refused with 0 before any protocol call, not treated as an empty success.
    EXPECT_EQ(chip.mcu.Qz_BL_VerifyData(data.data(), 0, 0x08000000), 0);
    EXPECT_EQ(chip.mcu.Qz_BL_Write(data.data(), 0, 0x08000000), 0);
    EXPECT_TRUE(chip.proto->calls.empty());
}

// For link type 4 a write restarts the progress with its own length; for link type 0 it adds to
// whatever total is already running, which lets several writes share one progress display.
TEST(ChunkedTransfer, HidIapWriteRestartsProgress)
{
    for (int link : {0, 4}) {
        // The scope object gets the opposite of the link under test, so the outcome has to follow
        // chip.mcu.linkType and not this other setting.
        LinkTypeScope page(link == LinkType::HIDIap ? LinkType::UART : LinkType::HIDIap);
        FakeChip chip(58, 56);
        chip.mcu.linkType = link;
        // The write starts half way through a larger job. With link 4 the counters end at 116 of
        // 116, otherwise at 500 + 116 = 616 of 1000.
        chip.mcu.ResetProgress(1000);
        chip.mcu.bytesDone = 500;
        const std::vector<uint8_t> data = pattern(116);
        ASSERT_EQ(chip.mcu.Qz_BL_Write(data.data(), 116, 0x08004000), 1);
        if (link == 4) {
            EXPECT_EQ(chip.mcu.bytesTotal, 116);
            EXPECT_EQ(chip.mcu.bytesDone, 116);
        } else {
            EXPECT_EQ(chip.mcu.bytesTotal, 1000);
            EXPECT_EQ(chip.mcu.bytesDone, 616);
        }
    }
}

// ---------------------------------------------------------------------------
// Page-wise download

TEST(PageDownload, WritesEachPageAtItsOffset)
{
    // The image is cut into pieces of the page size counted from the start address, so an offset
    // into the first page carries over to the following ones. Starting at 0x08000800 with 0x3100
    // bytes gives pieces at 0x08000800, 0x08001800 and 0x08002800, and the last 0x100 bytes go to
    // 0x08003800.
    struct Case { const char* what; uint32_t address; size_t length; Chunks writes; };
    const Case cases[] = {
        {"0x800 into the first 4 KB page", 0x08000800, 3 * 4096,
         {{0x08000800, 4096}, {0x08001800, 4096}, {0x08002800, 4096}}},
        {"the last page takes the rest", 0x08000800, 3 * 4096 + 0x100,
         {{0x08000800, 4096}, {0x08001800, 4096}, {0x08002800, 4096}, {0x08003800, 0x100}}},
        {"aligned", 0x08001000, 2 * 4096, {{0x08001000, 4096}, {0x08002000, 4096}}},
        {"inside one page", 0x08003010, 16, {{0x08003010, 16}}},
    };
    for (const Case& c : cases) {
        // The chunk size equals the page size, so a page's piece shows up as exactly one WRITE
        // call.
        FakeChip chip(4096, 4096);
        fillPages(*chip.mcu.pageMap, 0x08000000, 4096, 8);
        // The last byte must not be 0xFF, or the trimming switched on by the final argument below
        // would shorten the image. For lengths that are multiples of 256 the pattern ends in 250,
        // and for 16 bytes in 106.
        const std::vector<uint8_t> image = pattern(c.length);
        ASSERT_EQ(chip.mcu.Qz_BL_Download(image.data(), int(c.length), c.address, 1), 1) << c.what;
        EXPECT_EQ(chunksOf(*chip.proto, "WRITE"), c.writes) << c.what;
        EXPECT_EQ(chip.proto->peek(c.address, c.length), image) << c.what;
        EXPECT_EQ(chip.mcu.bytesTotal, int(c.length));
        EXPECT_EQ(chip.mcu.bytesDone, int(c.length));
    }
}

// The last argument of Qz_BL_Download decides whether 0xFF bytes at the end of the image are left
// out, as erased flash already reads that way.
TEST(PageDownload, TrailingErasedBytes)
{
    FakeChip chip(4096, 4096);
    fillPages(*chip.mcu.pageMap, 0x08000000, 4096, 4);
    std::vector<uint8_t> blank(5000, 0xFF);
    // After trimming nothing is left of the blank image. This counts as success, unlike an image
    // that is given with length 0.
    EXPECT_EQ(chip.mcu.Qz_BL_Download(blank.data(), 5000, 0x08000000, 1), 1);
    EXPECT_TRUE(chip.proto->calls.empty()); // nothing to write
    // Without trimming the same 5000 bytes are written in full: one page of 4096 and 904 in the
    // next.
    EXPECT_EQ(chip.mcu.Qz_BL_Download(blank.data(), 5000, 0x08000000, 0), 1);
    EXPECT_EQ(chunksOf(*chip.proto, "WRITE"), (Chunks{{0x08000000, 4096}, {0x08001000, 904}}));

    FakeChip trimmed(4096, 4096);
    fillPages(*trimmed.mcu.pageMap, 0x08000000, 4096, 4);
    std::vector<uint8_t> image{1, 2, 3, 0xFF, 0xFF};
    EXPECT_EQ(trimmed.mcu.Qz_BL_Download(image.data(), 5, 0x08000000, 1), 1);
    EXPECT_EQ(chunksOf(*trimmed.proto, "WRITE"), (Chunks{{0x08000000, 3}}));
}

// The whole range is checked against the page map before the first write, so a refused image
// leaves the flash as it was. The cases break the map in different ways, and the start or the end
// of the image may look valid on its own.
TEST(PageDownload, RefusedBeforeAnythingIsWritten)
{
    // 6000 bytes (0x1770) are more than one 4 KB page, so the image needs at least two pages that
    // follow each other.
    const std::vector<uint8_t> image = pattern(6000);
    struct Case { const char* what; std::function<void(FlashPageMap&)> build; uint32_t address; };
    const Case cases[] = {
        {"start address in no page",
         [](FlashPageMap& m) { fillPages(m, 0x08000000, 4096, 4); }, 0x07FFF000},
        {"start before the map, end inside it",
         [](FlashPageMap& m) { fillPages(m, 0x08001000, 4096, 4); }, 0x08000800},
        {"image runs past the map",
         [](FlashPageMap& m) { fillPages(m, 0x08000000, 4096, 2); }, 0x08001000},
        {"a page index is missing",
         [](FlashPageMap& m) {
             fillPages(m, 0x08000000, 4096, 4);
             // The pages keep their indexes 0, 2 and 3. The region tables are emptied as well, so
             // that they no longer describe the removed page.
             m.pages.remove(1);
             m.regions.clear();
             m.regionList.clear();
         },
         0x08000000},
        {"pages with a hole between them",
         [](FlashPageMap& m) {
             fillPages(m, 0x08000000, 4096, 4);
             // The indexes still run 0 to 3 without a break, but page 1 now starts at 0x08011000
             // and nothing covers 0x08001000. Consecutive indexes alone therefore do not prove
             // consecutive addresses.
             m.pages[1].start += 0x10000;
             m.pages[1].end += 0x10000;
             m.regions.clear();
             m.regionList.clear();
         },
         0x08000000},
        {"image crosses a gap between regions",
         [](FlashPageMap& m) {
             fillPages(m, 0x08000000, 4096, 2);
             FlashRegion r0 = m.regionList[0];
             FlashRegion r1 = r0;
             r1.startIndex = 2;
             r1.endIndex = 3;
             // The second region starts at 0x08006000, which leaves 0x08002000 to 0x08005FFF
             // uncovered. The image runs from 0x08001000 to 0x0800276F and so ends inside that
             // gap. End addresses are inclusive, hence 0x1FFF for two pages of 4 KB.
             r1.startAddress = 0x08002000 + 0x4000;
             r1.endAddress = r1.startAddress + 0x1FFF;
             // The region goes into both the keyed table and the list, and its pages follow below,
             // so the map stays consistent and the gap is the one thing wrong with it.
             m.regions.insert(1, r1);
             m.regionList.append(r1);
             for (int k = 2; k <= 3; ++k) {
                 FlashPage p;
                 p.start = r1.startAddress + uint32_t(k - 2) * 4096;
                 p.end = p.start + 4095;
                 p.size = 4096;
                 m.pages.insert(k, p);
             }
         },
         0x08001000},
        {"the image ends in a page numbered before its first",
         [](FlashPageMap& m) {
             // Page 0 lies above page 1 in memory. An image of 0x200 bytes at 0x08000F00 starts in
             // page 1 and ends at 0x080010FF in page 0, so walking from the first index up to the
             // last would find no pages.
             FlashPage a;
             a.start = 0x08001000;
             a.end = 0x08001FFF;
             a.size = 4096;
             FlashPage b = a;
             b.start = 0x08000000;
             b.end = 0x08000FFF;
             m.pages.clear();
             m.regions.clear();
             m.regionList.clear();
             m.pages.insert(0, a);
             m.pages.insert(1, b);
         },
         0x08000F00},
    };
    for (const Case& c : cases) {
        FakeChip chip(4096, 4096);
        c.build(*chip.mcu.pageMap);
        // The case is recognised by its text, so both strings have to be changed together. With
        // 6000 bytes the image would end at 0x0800266F, outside both pages, and would be refused
        // for that reason and not for the page order.
        const int length = std::string(c.what) == "the image ends in a page numbered before its first" ? 0x200 : 6000;
        EXPECT_EQ(chip.mcu.Qz_BL_Download(image.data(), length, c.address, 1), 0) << c.what;
        EXPECT_TRUE(chip.proto->callsOf("WRITE").empty()) << c.what;
    }
    FakeChip chip(4096, 4096);
    fillPages(*chip.mcu.pageMap, 0x08000000, 4096, 4);
    EXPECT_EQ(chip.mcu.Qz_BL_Download(image.data(), 0, 0x08000000, 1), 0);
}

TEST(PageDownload, FailedWriteAndStopEndTheDownload)
{
    const std::vector<uint8_t> image = pattern(4 * 1024);
    {
        FakeChip chip(1024, 1024);
        fillPages(*chip.mcu.pageMap, 0x08000000, 1024, 8);
        int n = 0;
        // The third page fails, so two pages of 1024 are counted and the fourth is not attempted.
        chip.proto->answer = [&](const FakeCall& c) -> uchar { return c.op == "WRITE" && ++n == 3 ? 20 : 0; };
        EXPECT_EQ(chip.mcu.Qz_BL_Download(image.data(), int(image.size()), 0x08000000, 1), 0);
        EXPECT_EQ(chip.proto->callsOf("WRITE").size(), 3u);
        EXPECT_EQ(chip.mcu.bytesDone, 2048);
    }
    {
        FakeChip chip(1024, 1024);
        fillPages(*chip.mcu.pageMap, 0x08000000, 1024, 8);
        // The request comes with the write of the second page, which still completes; the third is
        // never started.
        chip.proto->after = [&](const FakeCall& c) {
            if (c.op == "WRITE" && c.address == 0x08000400)
                chip.mcu.stopRequested = 1;
        };
        EXPECT_EQ(chip.mcu.Qz_BL_Download(image.data(), int(image.size()), 0x08000000, 1), 0);
        EXPECT_EQ(chip.proto->callsOf("WRITE").size(), 2u);
    }
}

// ---------------------------------------------------------------------------
// Upload of pages

TEST(PageUpload, ReadsMatchingPagesBackToBack)
{
    FakeChip chip(256, 256);
    FlashPageMap map;
    fillPages(map, 0x08000000, 512, 3);
    FlashPage cnvm;
    cnvm.start = 0x08400000;
    cnvm.end = 0x084001FF;
    cnvm.size = 512;
    cnvm.type = QStringLiteral("CNVM");
    map.pages.insert(10, cnvm);
    // The second CNVM page is a copy moved up by 512, covering 0x08400200 to 0x084003FF. Indexes
    // 10 and 11 leave a hole after 0 to 2, which must not matter.
    map.pages.insert(11, [&] { FlashPage p = cnvm; p.start += 512; p.end += 512; return p; }());
    // Different seeds keep the two areas apart, so reading the wrong one cannot pass.
    chip.proto->poke(0x08400000, pattern(1024, 9));
    chip.proto->poke(0x08000000, pattern(1536, 3));

    std::vector<uint8_t> buf(1024, 0);
    ASSERT_EQ(chip.mcu.Qz_BL_UploadPages(map, buf.data(), QStringLiteral("CNVM")), 1);
    EXPECT_EQ(buf, pattern(1024, 9));
    EXPECT_EQ(chip.mcu.bytesTotal, 1024);
    EXPECT_EQ(chip.mcu.bytesDone, 1024);

    // Three pages of 512 and the two CNVM pages make 1536 + 1024 = 2560 bytes, with the lower
    // indexes first.
    std::vector<uint8_t> all(2560, 0);
    FakeChip chip2(256, 256);
    chip2.proto->memory = chip.proto->memory;
    ASSERT_EQ(chip2.mcu.Qz_BL_UploadPages(map, all.data(), QString()), 1);
    EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + 1536), pattern(1536, 3));
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + 1536, all.end()), pattern(1024, 9));

    // In contrast to a plain read, the upload does raise errorFlag when a read fails.
    FakeChip failing(256, 256);
    failing.proto->answer = [](const FakeCall&) -> uchar { return 20; };
    EXPECT_EQ(failing.mcu.Qz_BL_UploadPages(map, all.data(), QString()), 0);
    EXPECT_EQ(failing.mcu.errorFlag, 1);

    // A stop request ends the upload without marking a failure on data.
    FakeChip stopped(256, 256);
    // A page of 512 takes two reads of 256, so the request arrives with the third read overall and
    // no fourth follows.
    stopped.proto->after = [&](const FakeCall& c) {
        if (c.address == 0x08000200) // first chunk of the second page
            stopped.mcu.stopRequested = 1;
    };
    EXPECT_EQ(stopped.mcu.Qz_BL_UploadPages(map, all.data(), QString()), 0);
    EXPECT_EQ(stopped.proto->calls.size(), 3u);
    EXPECT_EQ(stopped.mcu.errorFlag, 0);

    // The selection keeps the original page indexes and does not renumber them from 0, since the
    // page erase passes the index on to the protocol.
    const FlashPageMap selected = chip.mcu.Qz_BL_SelectPages(map, QStringLiteral("CNVM"));
    EXPECT_EQ(selected.pages.keys(), QList<int>({10, 11}));
    EXPECT_EQ(chip.mcu.Qz_BL_SelectPages(map, QString()).pages.size(), 5);
    EXPECT_EQ(chip.mcu.Qz_BL_SelectPages(map, QStringLiteral("cnvm")).pages.size(), 0); // case-sensitive
}

// ---------------------------------------------------------------------------
// Erases

TEST(Erase, FullEraseByLinkType)
{
    struct Case { int linkType; std::vector<std::string> ops; };
    const Case cases[] = {
        {0, {"MassErase"}}, {1, {"MassErase"}}, {4, {"MassErase"}}, {5, {"MassErase"}}, {9, {"MassErase"}},
        {2, {"ErasePage", "ErasePage", "ErasePage"}},
        {3, {"ErasePage", "ErasePage", "ErasePage"}},
    };
    for (const Case& c : cases) {
        FakeChip chip;
        chip.mcu.linkType = c.linkType;
        chip.mcu.params.series = 23;
        fillPages(*chip.mcu.pageMap, 0x08000000, 2048, 3);
        EXPECT_EQ(chip.mcu.Qz_BL_FullErase(), 1) << c.linkType;
        EXPECT_EQ(chip.proto->ops(), c.ops) << c.linkType;
        // The recorded fields mean different things by call: a mass erase carries the series in
        // length, while a page erase carries the page index in length and the series in extra.
        // Page 2 of 2048 bytes starts at 0x08001000.
        if (c.ops.front() == "MassErase")
            EXPECT_EQ(chip.proto->calls.front().length, 23);
        else
            EXPECT_EQ(chip.proto->calls.back(), FakeCall("ErasePage", 0x08001000, 2, 23));
        EXPECT_EQ(chip.mcu.errorFlag, 0);

        FakeChip failing;
        failing.mcu.linkType = c.linkType;
        fillPages(*failing.mcu.pageMap, 0x08000000, 2048, 3);
        failing.proto->answer = [](const FakeCall&) -> uchar { return 20; };
        EXPECT_EQ(failing.mcu.Qz_BL_FullErase(), 0) << c.linkType;
        EXPECT_EQ(failing.mcu.errorFlag, 1) << c.linkType;
    }
    FakeChip dfu;
    dfu.mcu.linkType = 2;
    EXPECT_EQ(dfu.mcu.Qz_BL_FullErase(), 1); // empty page map: nothing to erase
}

TEST(Erase, SpecialErases)
{
    // A pointer to member lets one loop cover erases that differ in nothing but the protocol call
    // they send.
    struct Case { int (VexaMCU::*erase)(); const char* op; };
    const Case cases[] = {
        {&VexaMCU::Qz_BL_FullRRAMErase, "EraseFullRRAM"}, {&VexaMCU::Qz_BL_AllFlashErase, "EraseAllFlash"},
        {&VexaMCU::Qz_BL_Bank0Erase, "EraseBank0"},       {&VexaMCU::Qz_BL_Bank1Erase, "EraseBank1"},
        {&VexaMCU::Qz_BL_DFlashErase, "EraseDFlash"},
    };
    for (const Case& c : cases) {
        FakeChip chip;
        chip.mcu.params.series = 40;
        EXPECT_EQ((chip.mcu.*c.erase)(), 1) << c.op;
        EXPECT_EQ(chip.proto->calls, (std::vector<FakeCall>{{c.op, 0, 40}})) << c.op;
        EXPECT_EQ(chip.mcu.errorFlag, 0);
        chip.proto->answer = [](const FakeCall&) -> uchar { return 20; };
        EXPECT_EQ((chip.mcu.*c.erase)(), 0) << c.op;
        EXPECT_EQ(chip.mcu.errorFlag, 1) << c.op;
    }
}

TEST(Erase, EraseRangeCoversEveryPage)
{
    FakeChip chip;
    chip.mcu.params.series = 2;
    fillPages(*chip.mcu.pageMap, 0x08000000, 1024, 8);
    // The range 0x08000200 to 0x08000AFF touches pages 0, 1 and 2. The first call carries the
    // given address, the later ones the start of their page. Progress counts the requested 0x900
    // bytes and not the 3 KB of the pages.
    ASSERT_EQ(chip.mcu.Qz_BL_EraseRange(0x08000200, 0x900), 1);
    EXPECT_EQ(chip.proto->calls, (std::vector<FakeCall>{{"ErasePage", 0x08000200, 0, 2},
                                                         {"ErasePage", 0x08000400, 1, 2},
                                                         {"ErasePage", 0x08000800, 2, 2}}));
    EXPECT_EQ(chip.mcu.bytesTotal, 0x900);
    EXPECT_EQ(chip.mcu.bytesDone, 0x900);
    EXPECT_EQ(chip.mcu.percent, 100);

    struct Case { const char* what; uint32_t address; uint32_t length; size_t erased; };
    // The map is followed page by page while erasing, not checked in advance as in the download.
    // Starting at 0x08001C00, the last page is erased before the missing next one ends the run,
    // hence one call in the third case.
    const Case refused[] = {
        {"length 0", 0x08000000, 0, 0},
        {"start in no page", 0x07FFFF00, 0x200, 0},
        {"runs past the map", 0x08001C00, 0x800, 1},
    };
    for (const Case& c : refused) {
        FakeChip r;
        fillPages(*r.mcu.pageMap, 0x08000000, 1024, 8);
        EXPECT_EQ(r.mcu.Qz_BL_EraseRange(c.address, c.length), 0) << c.what;
        EXPECT_EQ(r.proto->calls.size(), c.erased) << c.what;
    }
    // A failed page erase ends it.
    FakeChip failing;
    fillPages(*failing.mcu.pageMap, 0x08000000, 1024, 8);
    // For a page erase, length is the page index, so this fails page 1 after page 0 has succeeded.
    failing.proto->answer = [](const FakeCall& c) -> uchar { return c.length == 1 ? 20 : 0; };
    EXPECT_EQ(failing.mcu.Qz_BL_EraseRange(0x08000000, 0x1000), 0);
    EXPECT_EQ(failing.proto->calls.size(), 2u);

    // A page of no size (a map built from a device's descriptors) ends the
    // erase instead of erasing the same page forever.
    FakeChip stuck;
    fillPages(*stuck.mcu.pageMap, 0x08000000, 1024, 4);
    stuck.mcu.pageMap->pages[1].size = 0;
    // If the erase did keep repeating, the failing reply after ten calls would end it, and the
    // count below would report the error instead of the test hanging.
    stuck.proto->answer = [&stuck](const FakeCall&) -> uchar { return stuck.proto->calls.size() > 10 ? 20 : 0; };
    EXPECT_EQ(stuck.mcu.Qz_BL_EraseRange(0x08000000, 0x1000), 0);
    EXPECT_EQ(stuck.proto->calls.size(), 2u);

    // The last page of the address space: no wrap, no endless loop.
    FakeChip top;
    fillPages(*top.mcu.pageMap, 0xFFFFF800, 1024, 2);
    // 0xFFFFF800 + 0x800 is exactly 4 GB, which becomes 0 in 32 bits, so an end address computed
    // that way would lie below the start.
    EXPECT_EQ(top.mcu.Qz_BL_EraseRange(0xFFFFF800, 0x800), 1);
    EXPECT_EQ(top.proto->calls.size(), 2u);
    EXPECT_EQ(top.mcu.Qz_BL_EraseRange(0xFFFFFC00, 0x800), 0); // runs past 4 GB
}

// Works from the map it is given, not the chip's own, and counts pages instead of bytes. With
// index 1 removed, pages 2 and 3 keep their numbers and their addresses 0x08008000 and 0x0800C000.
TEST(Erase, ErasePagesInIndexOrder)
{
    FakeChip chip;
    chip.mcu.params.series = 7;
    FlashPageMap map;
    fillPages(map, 0x08000000, 16384, 4);
    map.pages.remove(1);
    ASSERT_EQ(chip.mcu.Qz_BL_ErasePages(map), 1);
    EXPECT_EQ(chip.proto->calls, (std::vector<FakeCall>{{"ErasePage", 0x08000000, 0, 7},
                                                         {"ErasePage", 0x08008000, 2, 7},
                                                         {"ErasePage", 0x0800C000, 3, 7}}));
    EXPECT_EQ(chip.mcu.bytesTotal, 3);
    EXPECT_EQ(chip.mcu.bytesDone, 3);
    chip.proto->calls.clear();
    // Page 2 is the second entry in the map, so its failure leaves two calls and page 3 is not
    // tried.
    chip.proto->answer = [](const FakeCall& c) -> uchar { return c.length == 2 ? 20 : 0; };
    EXPECT_EQ(chip.mcu.Qz_BL_ErasePages(map), 0);
    EXPECT_EQ(chip.proto->calls.size(), 2u);
}

TEST(Erase, HidIapErases)
{
    SleepRecorder sleeps;
    FlashPageMap ten;
    fillPages(ten, 0x08004000, 1024, 10);
    {
        FakeChip chip(58, 56);
        ASSERT_EQ(chip.mcu.Qz_BL_IAPErasePages(ten), 1);
        EXPECT_EQ(chip.proto->callsOf("EraseRange").size(), 10u);
        // These erases name an address and a byte count instead of a page index: the fourth page
        // starts at 0x08004000 + 3 * 0x400.
        EXPECT_EQ(chip.proto->calls[3], FakeCall("EraseRange", 0x08004C00, 1024));
        EXPECT_EQ(chip.mcu.bytesTotal, 10);
        EXPECT_EQ(chip.mcu.bytesDone, 10);
    }
    {
        // Only the first page erased: the erase did not do what was asked.
        FakeChip chip(58, 56);
        int n = 0;
        chip.proto->answer = [&](const FakeCall&) -> uchar { return ++n == 1 ? 0 : 20; };
        EXPECT_EQ(chip.mcu.Qz_BL_IAPErasePages(ten), 0);
        EXPECT_EQ(chip.mcu.errorFlag, 1);
    }
    {
        FakeChip chip(58, 56);
        // An empty map is a failure here, whereas the page-wise full erase above accepts one.
        EXPECT_EQ(chip.mcu.Qz_BL_IAPErasePages(FlashPageMap()), 0);
    }
    {
        FakeChip chip(58, 56);
        // The whole range goes out as one command and counts as a single step of progress, however
        // long it is.
        EXPECT_EQ(chip.mcu.Qz_BL_IAPEraseRange(0x08004000, 0x3000), 1);
        EXPECT_EQ(chip.proto->calls, (std::vector<FakeCall>{{"EraseRange", 0x08004000, 0x3000}}));
        EXPECT_EQ(chip.mcu.bytesTotal, 1);
        EXPECT_EQ(chip.mcu.bytesDone, 1);
        // The recorder has been running since the top of the test and is not cleared, so the page
        // erases before this added no pause.
        EXPECT_EQ(sleeps.pauses, std::vector<int>{500});
        chip.proto->answer = [](const FakeCall&) -> uchar { return 20; };
        EXPECT_EQ(chip.mcu.Qz_BL_IAPEraseRange(0x08004000, 0x3000), 0);
    }
    FakeChip chip(58, 56);
    int boundary = 0;
    // This call hands back the protocol's reply, so 0 means success and a failure returns the code
    // itself, 20 below. The neighbouring calls return 1 for success and 0 for failure.
    EXPECT_EQ(chip.mcu.Qz_BL_GetBootBoundaryAddress(&boundary), 0);
    EXPECT_EQ(boundary, 0x08004000);
    EXPECT_EQ(chip.mcu.Qz_BL_IAPReserved24(), 1);
    EXPECT_EQ(chip.mcu.Qz_BL_JumpToRun(0x08004000), 1);
    chip.proto->answer = [](const FakeCall&) -> uchar { return 20; };
    EXPECT_EQ(chip.mcu.Qz_BL_GetBootBoundaryAddress(&boundary), 20);
    EXPECT_EQ(chip.mcu.Qz_BL_IAPReserved24(), 0);
    EXPECT_EQ(chip.mcu.Qz_BL_JumpToRun(0x08004000), 0);
}

TEST(Sram, WriteSramInPiecesOf240)
{
    FakeChip chip;
    const std::vector<uint8_t> image = pattern(500);
    // A connect has to succeed before the first write. The 500 bytes then go out as 240, 240 and
    // 20, at offsets 0, 0xF0 and 0x1E0 from 0x20002000, although the caller names neither address
    // nor chunk size.
    ASSERT_EQ(chip.mcu.Qz_BL_WriteSRAM(image.data(), 500), 1);
    EXPECT_EQ(chip.proto->ops(), (std::vector<std::string>{"Connect", "WRITE", "WRITE", "WRITE"}));
    EXPECT_EQ(chunksOf(*chip.proto, "WRITE"), (Chunks{{0x20002000, 240}, {0x200020F0, 240}, {0x200021E0, 20}}));
    EXPECT_EQ(chip.proto->peek(0x20002000, 500), image);
    EXPECT_EQ(chip.mcu.percent, 100);

    FakeChip silent;
    // When the connect fails, the routine has to give up without writing anything.
    silent.proto->answer = [](const FakeCall& c) -> uchar { return c.op == "Connect" ? 20 : 0; };
    EXPECT_EQ(silent.mcu.Qz_BL_WriteSRAM(image.data(), 500), 0);
    EXPECT_TRUE(silent.proto->callsOf("WRITE").empty());
    EXPECT_EQ(chip.mcu.Qz_BL_WriteSRAM(image.data(), 0), 0);
}

// ---------------------------------------------------------------------------
// Log lines

TEST(ChunkedTransfer, LogLines)
{
    // QCoreApplication keeps references to argc and argv, so they are named variables that outlive
    // it, and name is a writable array.
    int argc = 1;
    char name[] = "test_chip";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    LogCatcher log;
    log.install();
    log.take(QString());

    FakeChip chip(256, 256);
    std::vector<uint8_t> buf(1000);
    ASSERT_EQ(chip.mcu.Qz_BL_ReadData(0x08000000, buf.data(), 1000), 1);
    const QString info = QString::number(LogInfo) + QLatin1Char(' ');
    // The address is logged after it has moved on, so the first line shows the second chunk and
    // the start address does not appear. The hex digits are not padded, which gives 0x8000100 and
    // not 0x08000100.
    EXPECT_EQ(log.take(QStringLiteral("Qz_BL_ReadData")),
              QStringList({info + "Qz_BL_ReadData UploadAddress is 0x8000100", info + "Qz_BL_ReadData UploadAddress is 0x8000200",
                           info + "Qz_BL_ReadData UploadAddress is 0x8000300",
                           info + "Qz_BL_ReadData Remaining UploadPageSize is 232"}));

    ASSERT_EQ(chip.mcu.Qz_BL_Write(buf.data(), 300, 0x0800ABC0), 1);
    // 300 bytes are one chunk of 256 and 44 more. The address line belongs to the full chunk,
    // 0x0800ABC0 + 0x100, and the remainder logs nothing.
    EXPECT_EQ(log.take(QStringLiteral("Qz_BL_Write")),
              QStringList({info + "Qz_BL_Write DataLength is 300", info + "Qz_BL_Write DownloadAddress is 0x800ACC0"}));

    chip.proto->poke(0x08000000, std::vector<uint8_t>(300, 0));
    std::vector<uint8_t> zeros(300, 0);
    ASSERT_EQ(chip.mcu.Qz_BL_VerifyData(zeros.data(), 300, 0x08000000), 1);
    // For the remainder, verify logs the address behind its last byte: 0x8000100 + 44 is
    // 0x800012C.
    EXPECT_EQ(log.take(QStringLiteral("Qz_BL_VerifyData")),
              QStringList({info + "Qz_BL_VerifyData UploadAddress is 0x8000100",
                           info + "Qz_BL_VerifyData Read Remaining Address is 0x800012C"}));

    const QString error = QString::number(LogError) + QLatin1Char(' ');
    chip.proto->answer = [](const FakeCall&) -> uchar { return 20; };
    EXPECT_EQ(chip.mcu.Qz_BL_ReadData(0x08000000, buf.data(), 1000), 0);
    // 10 bytes are less than one chunk, so the transfer goes straight to the remainder step, which
    // has its own failure text. The 1000-byte calls fail in their first full chunk instead.
    EXPECT_EQ(chip.mcu.Qz_BL_ReadData(0x08000000, buf.data(), 10), 0);
    EXPECT_EQ(chip.mcu.Qz_BL_Write(buf.data(), 1000, 0x08000000), 0);
    EXPECT_EQ(chip.mcu.Qz_BL_Write(buf.data(), 10, 0x08000000), 0);
    EXPECT_EQ(chip.mcu.Qz_BL_VerifyData(buf.data(), 10, 0x08000000), 0);
    EXPECT_EQ(log.take(QStringLiteral("Failed")),
              QStringList({error + "Qz_BL_ReadData Failed", error + "Qz_BL_ReadData Remaining Failed",
                           error + "Qz_BL_Write Failed", error + "Qz_BL_Write Remaining Failed",
                           error + "Qz_BL_VerifyData Remaining Data Read Failed"}));
}
