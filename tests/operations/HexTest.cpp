/*
 * Checks a reader and writer of Intel HEX text, and the file-saving helpers under them, with
 * Google Test. Small builders make records with right checksums, damage is put in on purpose, and
 * the text goes through decode(), which turns the reader's image into plain values the tests
 * compare. The writer's text is checked line by line, read back, and handed to objcopy and
 * srec_cat when they are installed, so the two sides are also judged by outside tools. The save
 * tests look at what is on disk after success, cancellation or failure. Saves that might end the
 * process run in a child, which reports its problems as text: an empty report means the row
 * passed.
 */
#include "TestTools.h"
#include "operations/HexFile.h"
#include "tests/common/WithoutRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Decodes text; empty optional-like result on refusal.
struct Decoded {
    // Starts as a failure. start and bytes are filled only when the reader returns 0, so on
    // refusal they keep their defaults and only rc and error say anything.
    int rc = -1;
    uint32_t start = 0;
    QByteArray bytes;
    QString error;
};

// Runs the reader once and copies the image into a byte array of its own, so a test can keep the
// result after img is gone. The error text is handed on as the reader left it, for use in failure
// messages.
Decoded decode(const QByteArray& text)
{
    Decoded d;
    HexImage img;
    d.rc = readHexFile(text, &img, &d.error);
    if (d.rc == 0) {
        d.start = img.startAddress;
        d.bytes = QByteArray(reinterpret_cast<const char*>(img.data), img.length);
    }
    return d;
}

// A record with a correct checksum.
QByteArray rec(int type, int address, const QByteArray& data)
{
    // The bytes go in record order: count, address high and low, type, data. Only the low 16 bits
    // of address are kept; higher parts need a type 4 record of their own. The count is one byte,
    // so data may hold at most 255 bytes.
    QByteArray raw;
    raw.append(char(data.size()));
    raw.append(char(address >> 8));
    raw.append(char(address));
    raw.append(char(type));
    raw.append(data);
    // The sum wraps at 256, and the checksum is what brings the whole record to 0 modulo 256. For
    // rec(4, 0, 08 00) the bytes 02 00 00 04 08 00 add up to 0x0E, so the checksum is 0xF2 and the
    // record reads ":020000040800F2". A sum of 0 gives 0x100, which the cast turns into 0.
    uint8_t sum = 0;
    for (char c : raw)
        sum = uint8_t(sum + uint8_t(c));
    raw.append(char(uint8_t(0x100 - sum)));
    return ":" + raw.toHex().toUpper();
}

// Ends each record with CR LF, the last one too. Pieces are not checked, so tests can slip in
// lines that are no records at all.
QByteArray join(const QList<QByteArray>& records)
{
    QByteArray t;
    for (const QByteArray& r : records)
        t += r + "\r\n";
    return t;
}

// Views the bytes without copying: the pointer holds only while b lives and is not changed.
const uchar* u(const QByteArray& b) { return reinterpret_cast<const uchar*>(b.constData()); }

} // namespace

// Covers the forms a good file may take. The type 4 record carries the upper 16 address bits, so
// its data 08 00 puts the following records at 0x08000000 plus their own 16-bit address.
TEST(IntelHexRead, SmallImages)
{
    const QByteArray d16 = QByteArray::fromHex("000102030405060708090A0B0C0D0E0F");
    Decoded one = decode(join({rec(4, 0, QByteArray::fromHex("0800")), rec(0, 0, d16), ":00000001FF"}));
    ASSERT_EQ(one.rc, 0) << one.error.toStdString();
    EXPECT_EQ(one.start, 0x08000000u);
    EXPECT_EQ(one.bytes, d16);

    // A gap between records reads as 0xFF.
    Decoded gap = decode(join({rec(4, 0, QByteArray::fromHex("0800")), rec(0, 0, d16), rec(0, 0x20, d16),
                               ":00000001FF"}));
    ASSERT_EQ(gap.rc, 0);
    // The data covers offsets 0 to 15 and 32 to 47, so the image spans 48 bytes and offsets 16 to
    // 31 belong to no record.
    EXPECT_EQ(gap.bytes.size(), 48);
    EXPECT_EQ(gap.bytes.mid(16, 16), QByteArray(16, char(0xFF)));
    EXPECT_EQ(gap.bytes.mid(32), d16);

    // LF line ends, lower-case digits, blank lines and a start-address record change nothing.
    const QByteArray crlf = join({rec(4, 0, QByteArray::fromHex("0800")), rec(0, 0x10, d16),
                                  rec(5, 0, QByteArray::fromHex("08000131")), ":00000001FF"});
    QByteArray lf = crlf;
    // Two line feeds in place of CR LF keep the length and leave a blank line after each record.
    // The third variant below ends its lines with a lone CR, which must read the same as well.
    lf.replace("\r\n", "\n\n");
    const Decoded a = decode(crlf), b = decode(lf.toLower()), c = decode(QByteArray(crlf).replace("\r\n", "\r"));
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(b.rc, 0) << b.error.toStdString();
    ASSERT_EQ(c.rc, 0) << c.error.toStdString();
    // The image begins at the first data byte, 0x08000000 + 0x10, and not at the linear base. The
    // type 5 record names 0x08000131, and that must not move the start.
    EXPECT_EQ(a.start, 0x08000010u);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.bytes, c.bytes);

    // Long records (255 data bytes) are fine.
    const QByteArray big = TestTools::randomBytes(255, 11);
    const Decoded longRec = decode(join({rec(4, 0, QByteArray::fromHex("2000")), rec(0, 0x100, big), ":00000001FF"}));
    ASSERT_EQ(longRec.rc, 0) << longRec.error.toStdString();
    EXPECT_EQ(longRec.start, 0x20000100u);
    EXPECT_EQ(longRec.bytes, big);

    // getHexStartAddress gives two values: the address of the first data, 0x08010000 + 0x400, and
    // the linear base alone without the record's own offset.
    uint start = 0, base = 0;
    const QByteArray text = join({rec(4, 0, QByteArray::fromHex("0801")), rec(0, 0x400, d16), ":00000001FF"});
    EXPECT_EQ(getHexStartAddress(text.constData(), &start, &base), 0);
    EXPECT_EQ(start, 0x08010400u);
    EXPECT_EQ(base, 0x08010000u);
}

// Each text has one defect, and the other records around it are well formed, so a refusal can be
// put down to the defect named in the row. The start-address function has to refuse the same texts
// as the full reader.
TEST(IntelHexRead, RefusesBadFiles)
{
    const QByteArray d16 = TestTools::randomBytes(16, 5);
    const QByteArray ela = rec(4, 0, QByteArray::fromHex("0800"));
    QByteArray badSum = rec(0, 0, d16);
    // Picks a digit that surely differs from the present one: '0' becomes '1', anything else
    // becomes '0'. Writing a fixed digit could leave the checksum right by chance.
    badSum[badSum.size() - 1] = badSum[badSum.size() - 1] == '0' ? '1' : '0';
    QByteArray badChar = rec(0, 0, d16);
    // Index 12 lies in the data: the colon and eight header digits fill indexes 0 to 8, so 11 and
    // 12 are the digits of the second data byte.
    badChar[12] = 'G';
    QByteArray shortCount = rec(0, 0, d16);
    shortCount.replace(1, 2, "11");  // count says 17, line holds 16 (checksum no longer matters)

    struct Case {
        const char* what;
        QByteArray text;
    };
    // Some rows rest on their numbers. The span row reaches from 0x08000000 to 0x90000000, more
    // than 2 GiB for 32 bytes of data. The 4 GB row starts at 0xFFFFFFF8, so 8 of its 16 bytes
    // would lie past the 32-bit range. The overlap row starts its second record at 8 while the
    // first runs to 15. In the last row the zero byte stands before the end-of-file record, so a
    // reader that stops at it never sees the end.
    const Case cases[] = {
        {"wrong checksum", join({ela, badSum, ":00000001FF"})},
        {"non-hex character", join({ela, badChar, ":00000001FF"})},
        {"count disagrees with the line", join({ela, shortCount, ":00000001FF"})},
        {"odd number of digits", join({ela, rec(0, 0, d16) + "0", ":00000001FF"})},
        {"line without a colon", join({ela, "garbage", rec(0, 0, d16), ":00000001FF"})},
        {"record too short", join({ela, ":0000", ":00000001FF"})},
        {"unknown record type", join({ela, rec(6, 0, d16), ":00000001FF"})},
        {"segment record with a value, after the data", join({ela, rec(0, 0, d16), rec(2, 0, QByteArray::fromHex("0800")),
                                                              rec(0, 0x10, d16), ":00000001FF"})},
        {"start linear address record of 3 bytes", join({ela, rec(0, 0, d16), rec(5, 0, QByteArray::fromHex("080001")),
                                                         ":00000001FF"})},
        {"start segment address record of 16 bytes", join({ela, rec(0, 0, d16), rec(3, 0, d16), ":00000001FF"})},
        {"address record of the wrong length", join({rec(4, 0, QByteArray::fromHex("080000")), rec(0, 0, d16),
                                                     ":00000001FF"})},
        {"no extended linear address record", join({rec(0, 0, d16), ":00000001FF"})},
        {"no data record", join({ela, ":00000001FF"})},
        {"no end-of-file record", join({ela, rec(0, 0, d16)})},
        {"segment record raises the start above the data",
         join({ela, rec(2, 0, QByteArray::fromHex("1000")), rec(0, 0, d16), ":00000001FF"})},
        {"data below the first linear base",
         join({rec(0, 0, d16), ela, rec(0, 0x10, d16), ":00000001FF"})},
        {"records in descending order", join({ela, rec(0, 0x20, d16), rec(0, 0x00, d16), ":00000001FF"})},
        {"overlapping records", join({ela, rec(0, 0x00, d16), rec(0, 0x08, d16), ":00000001FF"})},
        {"span too large", join({ela, rec(0, 0, d16), rec(4, 0, QByteArray::fromHex("9000")), rec(0, 0, d16),
                                 ":00000001FF"})},
        {"record past 4 GB", join({rec(4, 0, QByteArray::fromHex("FFFF")), rec(0, 0xFFF8, d16), ":00000001FF"})},
        {"empty text", QByteArray()},
        {"zero byte inside", join({ela, rec(0, 0, d16)}) + QByteArray(1, '\0') + ":00000001FF\r\n"},
    };
    for (const Case& c : cases) {
        HexImage img;
        // Set to null first so that the check after the call has a known value to compare with: a
        // refused file must leave no image behind.
        img.data = nullptr;
        QString error;
        EXPECT_EQ(readHexFile(c.text, &img, &error), -1) << c.what;
        EXPECT_EQ(img.data, nullptr) << c.what;
        // A refusal has to say why, since the error text is what the user gets to see.
        EXPECT_FALSE(error.isEmpty()) << c.what;
        uint start = 0, base = 0;
        // This function takes a zero-terminated string and cannot see past an inner zero byte, so
        // the row with one is left out. The empty text stays in and must be refused.
        if (!c.text.contains('\0')) {
            EXPECT_EQ(getHexStartAddress(c.text.constData(), &start, &base), -1) << c.what;
        }
    }
    // The zero-terminated form refuses too.
    HexImage img;
    EXPECT_EQ(readHexFile(cases[0].text.constData(), &img), -1);
    // The cast picks the overload taking a C string; a null pointer there has to come back as -1
    // and not be read.
    EXPECT_EQ(readHexFile(static_cast<const char*>(nullptr), &img), -1);
}

// The small parsers below the reader, one at a time. parseHexRecord takes one line and returns 0
// or -1; hexByte and keepDigits have no way to report an error.
TEST(IntelHexRead, RecordHelpers)
{
    HexRecord r;
    // The bytes 02 00 00 04 08 00 F2 add up to 0x100, so the low byte is 0 and the record holds.
    // The line end after the checksum is allowed.
    EXPECT_EQ(parseHexRecord(":020000040800F2\r\n", &r), 0);
    EXPECT_EQ(r.type, 4);
    EXPECT_EQ(r.length, 2);
    EXPECT_EQ(r.data[0], 0x08);
    // One more in the checksum makes the sum 0x101, which is refused; in the next call only the
    // colon is missing.
    EXPECT_EQ(parseHexRecord(":020000040800F3", &r), -1);
    EXPECT_EQ(parseHexRecord("020000040800F2", &r), -1);
    EXPECT_EQ(hexByte("aF"), 0xAF);
    EXPECT_EQ(hexByte("0a"), 0x0A);
    // Characters that are no hex digits give 0, the same as "00", so a caller that must tell them
    // apart has to check the digits itself.
    EXPECT_EQ(hexByte("zz"), 0);

    // keepDigits keeps digits and dots and drops everything else, wherever it stands. "v1.2-rc3"
    // loses 'v', '-', 'r' and 'c', and what is left closes up to "1.23", so the digits of a suffix
    // run on from the number.
    const std::pair<const char*, const char*> digits[] = {
        {"3.3V", "3.3"}, {"400kHZ", "400"}, {"", ""}, {"1,000,000 bps", "1000000"}, {"v1.2-rc3", "1.23"}};
    for (const auto& d : digits)
        EXPECT_EQ(keepDigits(d.first), QString(d.second)) << d.first;
}

// The line walker, the record finder and the running addresses, over a few
// records with mixed line ends.
TEST(IntelHexRead, LineRecordAndAddressHelpers)
{
    // The first line has no colon and must be passed over, and the last record has no line end.
    // Two type 4 records let the tests below see which one is found and when the base changes.
    const char text[] = "junk before\n"
                        ":020000040800F2\r\n"
                        ":10000000000102030405060708090A0B0C0D0E0F78\n"
                        ":020000040801F1\r\n"
                        ":04001000DEADBEEFB4\r\n"
                        ":00000001FF";
    // getHexLine: from the next ':' to past CR LF (else LF, else the end).
    const struct {
        // from is where the search begins, while length is counted from the colon and includes the
        // line end. From the top of text the answer is 17, 15 characters plus CR LF, without the
        // junk line before it.
        const char* from;
        int length;
        const char* line;
    } lines[] = {
        {text, 17, ":020000040800F2\r\n"},
        {std::strstr(text, ":1000"), 44, ":10000000000102030405060708090A0B0C0D0E0F78\n"},
        {std::strstr(text, ":00000001"), 11, ":00000001FF"},
        {"no record here\n", -1, ""},
        {"", -1, ""},
    };
    for (const auto& l : lines) {
        char line[kHexLineMax];
        EXPECT_EQ(getHexLine(l.from, line), l.length) << l.line;
        // With no colon left the result is -1 and the buffer has to hold an empty string, so the
        // caller never compares or parses what was there before.
        EXPECT_STREQ(line, l.line);
    }
    // A line longer than the buffer is cut there but its whole length is told.
    const QByteArray longLine = ":" + QByteArray(300, 'A') + "\n:00000001FF";
    char line[kHexLineMax];
    EXPECT_EQ(getHexLine(longLine.constData(), line), 302);
    // One place of the buffer goes to the terminating zero.
    EXPECT_EQ(std::strlen(line), size_t(kHexLineMax - 1));

    // findHexRecord: the first record of a type.
    HexRecord rec;
    // The text has two records of type 4, for 0x0800 and 0x0801. Data bytes 08 00 show that the
    // first one was taken.
    ASSERT_EQ(findHexRecord(text, 4, &rec), 0);
    EXPECT_EQ(rec.data[0], 0x08);
    EXPECT_EQ(rec.data[1], 0x00);
    ASSERT_EQ(findHexRecord(text, 0, &rec), 0);
    EXPECT_EQ(rec.length, 16);
    ASSERT_EQ(findHexRecord(text, 1, &rec), 0);
    EXPECT_EQ(findHexRecord(text, 2, &rec), -1);
    EXPECT_EQ(findHexRecord("", 0, &rec), -1);
    EXPECT_EQ(findHexRecord(":0400100ZZZ\n", 0, &rec), -1) << "a malformed line is no record";

    // hexRecordAddress: walk the text applying each record.
    uint base = 0, address = 0;
    std::vector<std::pair<uint, uint>> seen;
    for (const char* p = text;;) {
        const int n = hexRecordAddress(p, &base, &address);
        // Has to come before the step below, because with no record left strchr could return null.
        if (n < 0)
            break;
        seen.emplace_back(base, address);
        // n is counted from the colon and not from p, so the colon is looked up first. On the
        // first pass p still points at the junk line, and adding n to it would stop inside the
        // first record.
        p = std::strchr(p, ':') + n;
    }
    // Pairs of base and address after each record. A type 4 record changes the base and leaves the
    // address alone, so the third pair has the new base 0x08010000 beside the old address
    // 0x08000000. The data record at 0x0010 then gives 0x08010010, and the end-of-file record
    // changes neither.
    const std::vector<std::pair<uint, uint>> expected = {
        {0x08000000u, 0u}, {0x08000000u, 0x08000000u}, {0x08010000u, 0x08000000u}, {0x08010000u, 0x08010010u},
        {0x08010000u, 0x08010010u}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(hexRecordAddress("nothing", &base, &address), -1);
}

// Pins down the text to the letter, including which lines are in upper and which in lower case.
// Splitting at the line feed leaves the CR on each piece, which is why the expected lines end in
// \r.
TEST(IntelHexWrite, ExactRecords)
{
    const QByteArray k1 = TestTools::randomBytes(0x400, 21);
    const QList<QByteArray> l1 = hexText(u(k1), k1.size(), {{0x08000000u, 0x400}}).split('\n');
    // 0x400 bytes at 16 a line give 64 data lines, between one address record and the end-of-file
    // record.
    ASSERT_EQ(l1.size(), 1 + 64 + 1 + 1);  // + the empty piece after the last line end
    // Letter case differs by kind of line: address records are in lower case, full 16-byte data
    // lines and the end-of-file record in upper case.
    EXPECT_EQ(l1[0], QByteArray(":020000040800f2\r"));
    EXPECT_TRUE(l1[1].startsWith(":10000000"));
    EXPECT_EQ(l1[1], l1[1].toUpper());
    // The 64th data line starts at 63 * 16 = 0x3F0.
    EXPECT_TRUE(l1[64].startsWith(":1003F000"));
    EXPECT_EQ(l1[65], QByteArray(":00000001FF\r"));

    const QByteArray b40 = TestTools::randomBytes(40, 22);
    const QList<QByteArray> l2 = hexText(u(b40), b40.size(), {{0x08000000u, 40}}).split('\n');
    // 40 bytes split into 16, 16 and 8, at offsets 0x00, 0x10 and 0x20. With the address record,
    // the end-of-file record and the empty piece that makes 6.
    ASSERT_EQ(l2.size(), 6);
    EXPECT_TRUE(l2[1].startsWith(":10000000"));
    EXPECT_TRUE(l2[2].startsWith(":10001000"));
    EXPECT_TRUE(l2[3].startsWith(":08002000"));
    // A data line shorter than 16 bytes is written in lower case, unlike the full lines before it.
    EXPECT_EQ(l2[3], l2[3].toLower());
    // The last three characters, the checksum and the CR, are taken from the line itself, so this
    // compares the header and data; the checksum's value is covered by the tests that read the
    // text back.
    EXPECT_EQ(l2[3], ":08002000" + b40.mid(32).toHex() + l2[3].right(3).toLower());

    const QByteArray k64 = TestTools::randomBytes(0x10000, 23);
    const QList<QByteArray> l3 = hexText(u(k64), k64.size(), {{0x08000000u, 0x10000}}).split('\n');
    // Guards the indexes counted from the end below.
    ASSERT_GE(l3.size(), 4);
    EXPECT_TRUE(l3[l3.size() - 4].startsWith(":10FFF000"));
    // The segment ends exactly at 0x08010000, and the address record for the next 64 KB is written
    // even though no data follows it. Counted from the end, the pieces are the empty one, the
    // end-of-file record, this record and the last data line at 0xFFF0.
    EXPECT_EQ(l3[l3.size() - 3], QByteArray(":020000040801f1\r"));

    // A segment of length 0 still gets its address record, followed by the end-of-file record. No
    // data pointer is needed for it.
    const QList<QByteArray> l4 = hexText(nullptr, 0, {{0x08000000u, 0}}).split('\n');
    ASSERT_EQ(l4.size(), 3);
    EXPECT_EQ(l4[0], QByteArray(":020000040800f2\r"));

    // Segments needing more bytes than given, or running past 4 GB, give nothing.
    EXPECT_TRUE(hexText(u(b40), 39, {{0x08000000u, 40}}).isEmpty());
    EXPECT_TRUE(hexText(u(b40), 40, {{0xFFFFFFF0u, 40}}).isEmpty());
}

// The segments take their bytes from data one after another without gaps, while their addresses
// lie apart. Reading back therefore has to find each slice at its address minus 0x08000000.
TEST(IntelHexWrite, RoundTripThroughOurReader)
{
    // Pages back to back, one not on a 16-byte boundary across a 64 KB line.
    const QByteArray data = TestTools::randomBytes(0x800 + 40 + 100, 31);
    // The second segment has 8 bytes below 0x08010000 and 32 above it, so the writer has to break
    // a line there and write a new address record between the two parts.
    const QList<HexSegment> segs{{0x08000000u, 0x800}, {0x0800FFF8u, 40}, {0x08020000u, 100}};
    const QByteArray text = hexText(u(data), data.size(), segs);
    const Decoded d = decode(text);
    ASSERT_EQ(d.rc, 0) << d.error.toStdString();
    EXPECT_EQ(d.start, 0x08000000u);
    // From 0x08000000 to the end of the last segment at 0x08020000 + 100, gaps included.
    EXPECT_EQ(d.bytes.size(), 0x20000 + 100);
    EXPECT_EQ(d.bytes.left(0x800), data.left(0x800));
    EXPECT_EQ(d.bytes.mid(0xFFF8, 40), data.mid(0x800, 40));
    EXPECT_EQ(d.bytes.mid(0x20000), data.mid(0x800 + 40));
    // The reader fills what no segment covers with 0xFF; this is the stretch between the first and
    // second segment.
    EXPECT_EQ(d.bytes.mid(0x800, 0xFFF8 - 0x800), QByteArray(0xFFF8 - 0x800, char(0xFF)));
}

// Shared ground for the tests that call the outside converters. Google Test makes a new object for
// each test, so every one gets its own temporary directory, removed with the object, and file
// names can be used again between tests.
class IntelHexTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty path means the tool was not found. That is no failure here: the tests look for
        // it and skip themselves.
        objcopy = TestTools::tool("objcopy");
        srecCat = TestTools::tool("srec_cat");
        ASSERT_TRUE(dir.isValid());
    }
    QString path(const char* name) const { return dir.filePath(name); }
    QString objcopy, srecCat;
    QTemporaryDir dir;
};

// Takes the converters as the measure: they write HEX from known bytes, and the reader has to give
// the same bytes as objcopy gets from the same file.
TEST_F(IntelHexTools, FilesFromObjcopyAndSrecCatReadAsTheirBinary)
{
    if (objcopy.isEmpty() || srecCat.isEmpty())
        GTEST_SKIP() << "objcopy or srec_cat is not installed";
    // 5000 bytes starting 2 KB below a 64 KB line.
    const QByteArray bin = TestTools::randomBytes(5000, 41);
    ASSERT_TRUE(TestTools::writeAll(path("in.bin"), bin));
    const uint start = 0x0800F800u;
    // Gives "0x800f800", in the form both tools take on their command line.
    const QString startText = QString("0x%1").arg(start, 0, 16);
    QByteArray err;

    ASSERT_TRUE(TestTools::run(objcopy, {"-I", "binary", "-O", "ihex", "--change-addresses", startText,
                                         path("in.bin"), path("objcopy.hex")},
                               nullptr, &err))
        << err.constData();
    ASSERT_TRUE(TestTools::run(srecCat, {path("in.bin"), "-binary", "-offset", startText, "-o",
                                         path("srec.hex"), "-Intel"},
                               nullptr, &err))
        << err.constData();
    // Two blobs with a gap, as srec_cat joins them.
    const QByteArray second = TestTools::randomBytes(300, 42);
    ASSERT_TRUE(TestTools::writeAll(path("second.bin"), second));
    // The first blob ends at 0x0800F800 + 5000 = 0x08010B88 and the second starts at 0x08012000,
    // which leaves 0x1478 bytes that no record covers.
    ASSERT_TRUE(TestTools::run(srecCat, {path("in.bin"), "-binary", "-offset", startText, path("second.bin"),
                                         "-binary", "-offset", "0x08012000", "-o", path("gap.hex"), "-Intel"},
                               nullptr, &err))
        << err.constData();

    for (const char* name : {"objcopy.hex", "srec.hex", "gap.hex"}) {
        const QByteArray text = TestTools::readAll(path(name));
        // An empty text would mean the converter wrote nothing, and the comparison below would say
        // little.
        ASSERT_FALSE(text.isEmpty()) << name;
        // The tools' own binary of the same file, gaps filled with 0xFF.
        ASSERT_TRUE(TestTools::run(objcopy, {"-I", "ihex", "-O", "binary", "--gap-fill", "0xFF", path(name),
                                             path("tool.bin")},
                                   nullptr, &err))
            << err.constData();
        // tool.bin is written again on each pass, so it has to be read before the next file's
        // turn.
        const QByteArray toolBin = TestTools::readAll(path("tool.bin"));
        const Decoded d = decode(text);
        ASSERT_EQ(d.rc, 0) << name << ": " << d.error.toStdString();
        EXPECT_EQ(d.start, start) << name;
        EXPECT_EQ(d.bytes.size(), toolBin.size()) << name;
        // Compared inside EXPECT_TRUE so that a failure prints the file's name and not thousands
        // of bytes.
        EXPECT_TRUE(d.bytes == toolBin) << name;
        // The quick start lookup has to agree with the full reader on files from other programs
        // too.
        uint s = 0, base = 0;
        EXPECT_EQ(getHexStartAddress(text.constData(), &s, &base), 0) << name;
        EXPECT_EQ(s, start) << name;
    }
    const Decoded gap = decode(TestTools::readAll(path("gap.hex")));
    EXPECT_EQ(gap.bytes.left(5000), bin);
    // The second blob begins at offset 0x2800 of the image, counted from the first blob's start
    // and not from the linear base.
    EXPECT_EQ(gap.bytes.mid(0x08012000 - start), second);
}

namespace {

// The line of text (counted from 1) that starts with prefix; 0 when none.
int lineStarting(const QByteArray& text, const QByteArray& prefix)
{
    // The first match wins, and the comparison minds letter case. Lines keep their CR, which does
    // not matter for a prefix.
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].startsWith(prefix))
            return i + 1;
    return 0;
}

// The record on the given line (from 1) with its type byte replaced and its
// checksum made right again, as a damaged type byte would read.
QByteArray retyped(const QByteArray& text, int line, int type)
{
    // line has to be the number of a real record, so the callers make sure that lineStarting did
    // not return 0 before they pass its result here.
    QList<QByteArray> lines = text.split('\n');
    // Strips the CR and the colon and turns the digits into bytes. The last byte, the old
    // checksum, is then taken off so that it does not enter the new sum.
    QByteArray raw = QByteArray::fromHex(lines[line - 1].trimmed().mid(1));
    raw.chop(1);
    // The type is the fourth byte, after the count and two address bytes.
    raw[3] = char(type);
    uint8_t sum = 0;
    for (char c : raw)
        sum = uint8_t(sum + uint8_t(c));
    raw.append(char(uint8_t(0x100 - sum)));
    // The CR goes back on, since the split removed only the line feed and the join puts only that
    // back. The other lines stay byte for byte as they were, so line numbers do not shift.
    lines[line - 1] = ":" + raw.toHex().toUpper() + "\r";
    return lines.join('\n');
}

} // namespace

// Files as the converters write them, and the same with one record damaged:
// segment records of value 0 and well-formed start-address records read as
// the converters read them; a segment record that would move the data, a
// start-address record of the wrong length and an unknown type are refused
// with their line, never read to another address.
TEST_F(IntelHexTools, SegmentAndStartRecordsOfTheConvertersAreReadAsMeantOrRefusedByLine)
{
    if (objcopy.isEmpty() || srecCat.isEmpty())
        GTEST_SKIP() << "objcopy or srec_cat is not installed";
    // Different sizes and contents, so that finding one blob in the other's place would show.
    const QByteArray low = TestTools::randomBytes(40, 61), high = TestTools::randomBytes(24, 62);
    ASSERT_TRUE(TestTools::writeAll(path("low.bin"), low));
    ASSERT_TRUE(TestTools::writeAll(path("high.bin"), high));
    QByteArray err;
    // 20-bit segmented form: a segment record of 0 before the low blob, one
    // of 0x1000 before the blob at 0x18010.
    ASSERT_TRUE(TestTools::run(srecCat, {path("low.bin"), "-binary", "-offset", "0x100", "-o", path("seg0.hex"), "-Intel",
                                         "--address-length=3"},
                               nullptr, &err))
        << err.constData();
    ASSERT_TRUE(TestTools::run(srecCat, {path("low.bin"), "-binary", "-offset", "0x100", path("high.bin"), "-binary",
                                         "-offset", "0x18010", "-o", path("seg.hex"), "-Intel", "--address-length=3"},
                               nullptr, &err))
        << err.constData();
    // objcopy below 1 MB, with a start segment address record (03).
    ASSERT_TRUE(TestTools::run(objcopy, {"-I", "binary", "-O", "ihex", "--change-addresses", "0x100", "--set-start",
                                         "0x104", path("low.bin"), path("objcopy.hex")},
                               nullptr, &err))
        << err.constData();
    // 32-bit form with a start linear address record (05).
    ASSERT_TRUE(TestTools::run(srecCat, {path("low.bin"), "-binary", "-offset", "0x08000100", "-o", path("start.hex"),
                                         "-Intel", "-execution-start-address=0x08000101"},
                               nullptr, &err))
        << err.constData();
    // This reader wants an extended linear address record; one of 0 changes
    // nothing for the converters.
    const QByteArray zeroBase = ":020000040000FA\r\n";
    // The srec_cat and objcopy files below 1 MB get the zero base in front, which moves each of
    // their lines down by one; the line numbers are therefore looked up in the joined text.
    // start.hex already has a type 4 record for 0x0800.
    const QByteArray seg0 = zeroBase + TestTools::readAll(path("seg0.hex"));
    const QByteArray seg = zeroBase + TestTools::readAll(path("seg.hex"));
    const QByteArray objcopyText = zeroBase + TestTools::readAll(path("objcopy.hex"));
    const QByteArray start = TestTools::readAll(path("start.hex"));
    // These checks make sure the converters wrote the kinds of record the rows are about. Without
    // them a tool that chose another form would leave the rows testing something else.
    ASSERT_GT(lineStarting(seg0, ":020000020000"), 0) << seg0.constData();
    ASSERT_GT(lineStarting(objcopyText, ":04000003"), 0) << objcopyText.constData();
    // A segment value counts in units of 16 bytes: 0x1000 stands for 0x10000, and with the
    // record's own 0x8010 the blob lands at 0x18010.
    const int segLine = lineStarting(seg, ":020000021000");
    ASSERT_GT(segLine, 0) << seg.constData();
    const int startLine = lineStarting(start, ":04000005");
    ASSERT_GT(startLine, 0) << start.constData();
    // srec_cat puts 32 bytes (0x20) on a data line and objcopy 16 (0x10), both at address 0x0100;
    // hence the two different prefixes.
    const int dataLine = lineStarting(start, ":20010000");
    ASSERT_GT(dataLine, 0) << start.constData();
    const int objcopyDataLine = lineStarting(objcopyText, ":10010000");
    ASSERT_GT(objcopyDataLine, 0) << objcopyText.constData();

    // The converters themselves put the second blob of seg.hex at 0x18010.
    ASSERT_TRUE(TestTools::writeAll(path("seg.based.hex"), seg));
    ASSERT_TRUE(TestTools::run(objcopy, {"-I", "ihex", "-O", "binary", "--gap-fill", "0xFF", path("seg.based.hex"),
                                         path("seg.bin")},
                               nullptr, &err))
        << err.constData();
    // objcopy's binary starts at the lowest address, 0x100, so its size is the distance to the
    // second blob plus that blob's 24 bytes. This shows what the segment record means to the
    // converters.
    ASSERT_EQ(TestTools::readAll(path("seg.bin")).size(), 0x18010 - 0x100 + high.size());
    EXPECT_EQ(TestTools::readAll(path("seg.bin")).right(high.size()), high);

    QList<QByteArray> startLines = start.split('\n');
    // A well-formed record with a right checksum but 3 data bytes where the type needs 4, so that
    // only its length can be the cause of the refusal.
    startLines[startLine - 1] = rec(5, 0, QByteArray::fromHex("080001")) + "\r";
    const QByteArray shortStart = startLines.join('\n');

    struct Case {
        const char* what;
        QByteArray text;
        int line;            // 0: read; else refused, naming this line
        uint32_t start;      // when read
        const char* reason;  // when refused
    };
    // The retyped data rows keep their data: 32 bytes under type 05 and 16 under type 03, where 4
    // are due, so the length gives them away. Type 80 has its top bit set and must still be named
    // as 80, whatever the sign of char.
    const Case cases[] = {
        {"srec_cat, segment record of 0", seg0, 0, 0x100, nullptr},
        {"objcopy, start segment address record", objcopyText, 0, 0x100, nullptr},
        {"srec_cat, start linear address record", start, 0, 0x08000100, nullptr},
        {"srec_cat, segment record of 0x1000", seg, segLine, 0, "extended segment address record"},
        {"start linear address record of 3 bytes", shortStart, startLine, 0, "start address record"},
        {"data record retyped 05", retyped(start, dataLine, 5), dataLine, 0, "start address record"},
        {"data record retyped 03", retyped(objcopyText, objcopyDataLine, 3), objcopyDataLine, 0, "start address record"},
        {"data record retyped 06", retyped(start, dataLine, 6), dataLine, 0, "unknown record type 06"},
        {"data record retyped 80", retyped(start, dataLine, 0x80), dataLine, 0, "unknown record type 80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = decode(c.text);
        uint s = 0, base = 0;
        // Runs on the accepted and the refused rows alike: both entry points must come to the same
        // verdict, or a caller could show a start address for a file that then cannot be read.
        const int startRc = getHexStartAddress(c.text.constData(), &s, &base);
        if (c.line == 0) {
            ASSERT_EQ(d.rc, 0) << d.error.toStdString() << "\n" << c.text.constData();
            EXPECT_EQ(d.start, c.start);
            // The rows that are read hold only the low blob, so its 40 bytes are the whole image.
            EXPECT_EQ(d.bytes, low);
            EXPECT_EQ(startRc, 0);
            EXPECT_EQ(s, c.start);
            continue;
        }
        EXPECT_EQ(d.rc, -1) << c.text.constData();
        EXPECT_TRUE(d.error.startsWith(QStringLiteral("Line %1 ").arg(c.line))) << d.error.toStdString();
        EXPECT_TRUE(d.error.contains(QLatin1String(c.reason))) << d.error.toStdString();
        EXPECT_EQ(startRc, -1);
    }
}

// The other direction: files from writeHexFile are read by the converters, which have to get back
// the bytes that went in.
TEST_F(IntelHexTools, OurFilesReadBackByObjcopyAndSrecCat)
{
    if (objcopy.isEmpty() || srecCat.isEmpty())
        GTEST_SKIP() << "objcopy or srec_cat is not installed";
    const QByteArray data = TestTools::randomBytes(0x10000 + 0x400 + 40, 51);
    // The three segments touch each other, so there is no gap to fill and the tools' binary must
    // equal data as it stands. The border between the first two lies exactly on a 64 KB line.
    const QList<HexSegment> segs{{0x08000000u, 0x10000}, {0x08010000u, 0x400}, {0x08010400u, 40}};
    QString error;
    ASSERT_TRUE(writeHexFile(u(data), data.size(), path("ours.hex"), segs, &error)) << error.toStdString();
    QByteArray err;

    ASSERT_TRUE(TestTools::run(objcopy, {"-I", "ihex", "-O", "binary", path("ours.hex"), path("objcopy.bin")},
                               nullptr, &err))
        << err.constData();
    EXPECT_TRUE(TestTools::readAll(path("objcopy.bin")) == data);

    // srec_cat places binary output by address counted from 0. Moving the data down by 0x08000000
    // avoids 128 MiB of filling in front of it.
    ASSERT_TRUE(TestTools::run(srecCat, {path("ours.hex"), "-Intel", "-offset", "-0x08000000", "-o",
                                         path("srec.bin"), "-binary"},
                               nullptr, &err))
        << err.constData();
    EXPECT_TRUE(TestTools::readAll(path("srec.bin")) == data);

    // Pages with a gap and a page off the 16-byte grid across a 64 KB line.
    const QByteArray d2 = TestTools::randomBytes(0x100 + 40, 52);
    // The first segment ends exactly at 0x08010000. The second has 8 bytes below 0x08020000 and 32
    // above.
    const QList<HexSegment> segs2{{0x0800FF00u, 0x100}, {0x0801FFF8u, 40}};
    ASSERT_TRUE(writeHexFile(u(d2), d2.size(), path("gap.hex"), segs2, &error));
    ASSERT_TRUE(TestTools::run(objcopy, {"-I", "ihex", "-O", "binary", "--gap-fill", "0xFF", path("gap.hex"),
                                         path("gap.bin")},
                               nullptr, &err))
        << err.constData();
    const QByteArray gapBin = TestTools::readAll(path("gap.bin"));
    // The distance between the two starts is 0x100F8, and the last 40 bytes come on top; the
    // stretch between them is filled by objcopy.
    ASSERT_EQ(gapBin.size(), 0x0801FFF8 - 0x0800FF00 + 40);
    EXPECT_EQ(gapBin.left(0x100), d2.left(0x100));
    EXPECT_EQ(gapBin.right(40), d2.right(40));
    // Here the point is only whether srec_cat accepts the file; what it writes is not looked at.
    ASSERT_TRUE(TestTools::run(srecCat, {path("gap.hex"), "-Intel", "-o", path("gap.srec.hex"), "-Intel"}, nullptr,
                               &err))
        << "srec_cat refuses our file: " << err.constData();
}

// A save replaces the contents as a whole, and a save that fails leaves the path as it was.
TEST(FileHelpers, WritesReplaceWholeAndFailuresKeepTheOldFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString p = dir.filePath("out.bin");
    ASSERT_TRUE(writeFile(p, "0123456789", 10));
    // Shorter than the first write on purpose: if the old tail stayed, the file would read
    // "abc3456789".
    ASSERT_TRUE(writeFile(p, "abc", 3));
    EXPECT_EQ(TestTools::readAll(p), QByteArray("abc"));
    // Zero bytes is a valid save and gives an empty file, unlike a null pointer with a length,
    // which is refused below.
    ASSERT_TRUE(writeFile(p, "", 0));
    EXPECT_EQ(TestTools::readAll(p), QByteArray());

    QString error;
    // Missing folders are not created; the save fails and says why.
    EXPECT_FALSE(writeFile(dir.filePath("no/such/dir/x.bin"), "abc", 3, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(writeFile(QString(), "abc", 3));
    EXPECT_FALSE(writeFile(p, nullptr, 3));

    // A writer that cannot produce its file leaves the old one alone.
    ASSERT_TRUE(writeFile(p, "keep", 4));
    const QByteArray b = TestTools::randomBytes(16, 1);
    // The segment wants 32 bytes and 16 are given, so no text can be made. That has to be found
    // out before the old file is touched.
    EXPECT_FALSE(writeHexFile(u(b), 16, p, {{0x08000000u, 32}}, &error));
    EXPECT_EQ(TestTools::readAll(p), QByteArray("keep"));
    // A directory in the way of the file: refused, nothing lost.
    EXPECT_FALSE(writeFile(dir.path(), "abc", 3));
    EXPECT_TRUE(QFileInfo(dir.path()).isDir());
}

// A pipe whose reader goes away mid-write: the write fails with the cause and
// the program lives on (no SIGPIPE); the pipe stays a pipe.
TEST(FileHelpers, PipeClosedByItsReaderFailsWithTheCause)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    // Opened without blocking, since a plain open for reading would wait for a writer. The reader
    // also has to be there before the write side is opened, because a pipe without one makes that
    // open wait or fail.
    const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    OutputFile out;
    QString error;
    ASSERT_TRUE(out.open(path, &error)) << error.toStdString();
    ::close(reader);
    // The only reader is closed by now. Writing to such a pipe raises SIGPIPE, which ends the
    // process by default, so coming past the next call at all is part of what is tested.
    const QByteArray bytes(4096, 'x');
    EXPECT_FALSE(out.write(bytes.constData(), bytes.size(), &error));
    EXPECT_TRUE(error.contains("the program reading the pipe has closed it")) << error.toStdString();
    struct stat st {};
    // lstat looks at the path itself and does not follow a link. It would show if the save had put
    // a regular file in the pipe's place.
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A file with other names is written over in place: every name sees the new
// bytes, nothing is cut before the first write, and a write that runs out of
// room names the cause.
TEST(FileHelpers, FilesWithOtherNamesAreWrittenInPlaceWithEveryByteChecked)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("named.bin");
    const QString other = dir.filePath("other.bin");
    const QByteArray old(4096, 'o');
    ASSERT_TRUE(TestTools::writeAll(path, old));
    // A hard link: both names now stand for one file. Saving by renaming a new file over one name
    // would leave the other with the old bytes.
    ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(other).constData()), 0);

    // Opening alone must not empty the file; if it did, a cancelled save would already have lost
    // the contents.
    OutputFile dropped;
    ASSERT_TRUE(dropped.open(path));
    dropped.cancel();
    EXPECT_EQ(TestTools::readAll(path), old) << "emptied before anything was written";

    // 3 bytes over 4096: written in place, the file also has to be cut to its new length, but only
    // once there is something to put there.
    ASSERT_TRUE(writeUserFile(path, QByteArray("new")));
    EXPECT_EQ(TestTools::readAll(path), QByteArray("new"));
    EXPECT_EQ(TestTools::readAll(other), QByteArray("new"));
    // Hidden files are listed too, so a temporary file left in the folder would be seen.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"named.bin", "other.bin"}));

    // The process's file-size limit stands in for a full disk.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with EFBIG so that the error can be checked.
    const sighandler_t handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lowered = before;
    // Only the soft limit is lowered. The hard one stays, so the old value can be set again
    // without special rights. 3000 bytes then run into a limit of 1000.
    lowered.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    QString error;
    const bool written = writeUserFile(path, QByteArray(3000, 'n'), &error);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, handler);
    // The limit and the signal handler are back in place before anything is checked, so a failing
    // check cannot carry them into later tests.
    EXPECT_FALSE(written);
    EXPECT_TRUE(error.contains(path)) << error.toStdString();
    EXPECT_TRUE(error.contains(fileErrorCause(EFBIG))) << error.toStdString();
}

// A new file gets the mode a plain new file gets; a replaced one keeps its own.
TEST(FileHelpers, ReplacedFilesKeepTheirModeAndNoTemporaryFileStays)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("kept.bin");
    ASSERT_TRUE(writeFile(path, "one", 3));
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    ASSERT_TRUE(writeUserFile(path, QByteArray("two")));
    // Qt keeps four groups of permission bits, one hex digit each, and 0x7777 takes all of them.
    // The user group describes the current user, who owns this file, so it repeats the owner's
    // bits although they were not set above.
    EXPECT_EQ(QFile::permissions(path) & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadUser |
                  QFileDevice::WriteUser);
    EXPECT_EQ(TestTools::readAll(path), QByteArray("two"));
    OutputFile dropped;
    ASSERT_TRUE(dropped.open(path));
    // Bytes handed over before cancel() must not reach the file, and the folder listing below
    // shows that they were not left under another name either.
    ASSERT_TRUE(dropped.write("three", 5));
    dropped.cancel();
    EXPECT_EQ(TestTools::readAll(path), QByteArray("two"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"kept.bin"});
    EXPECT_EQ(fileErrorCause(ENOSPC), QStringLiteral("no space left on the device"));
}

namespace {

// What a save runs into, each row in a child process of its own (a signal
// that would end the program shows as the child's death, and a small file
// system mounted for the row lives only in the child's mount namespace).
struct SaveRow {
    const char* name;
    bool fullDisk;     // the folder is a 64 KiB tmpfs, filled up before the save
    bool asUser;       // the save runs as the user nobody
    rlim_t sizeLimit;  // the process's file-size limit in bytes, 0 for none
    // Lays out the old files (as root) and gives the path saved to.
    std::function<QString(const QString& folder)> prepare;
    int newSize;        // bytes saved
    const char* cause;  // nullptr: the save succeeds
    // What is wrong on the disk afterwards (nothing when all is well).
    std::function<QStringList(const QString& folder, const QString& target)> check;
};

// Gives false when the owner could not be changed, which happens without root.
bool setOwner(const QString& path, uid_t uid, gid_t gid)
{
    return ::chown(QFile::encodeName(path).constData(), uid, gid) == 0;
}

// Follows links, and starts from a zeroed struct so that the fields have definite values even if
// the call fails.
struct stat statOf(const QString& path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st;
}

// Lists hidden and special entries as well, so that leftovers of every kind count; only "." and
// ".." are left out.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Collects failures as text. The checks run in a child process, where a Google Test failure would
// be noted only in the child's own copy of the test state and not reach the parent.
void expectTrue(QStringList* problems, bool ok, const QString& what)
{
    if (!ok)
        problems->append(what);
}

// Fills the file system of folder up to the last byte.
void fillUp(const QString& folder)
{
    // Whole blocks go first for speed, then single bytes until no more fit. If the file cannot be
    // opened, both loops are passed over. The filler stays on disk, since deleting it would free
    // the room again.
    const int fd = ::open(QFile::encodeName(folder + "/filler").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const QByteArray block(4096, 'f');
    while (fd >= 0 && ::write(fd, block.constData(), size_t(block.size())) > 0) {
    }
    while (fd >= 0 && ::write(fd, "f", 1) > 0) {
    }
    if (fd >= 0)
        ::close(fd);
}

// The save of one row, in the child. Empty when all went as the row says.
QString saveAsTheRowSays(const SaveRow& row, const QString& folder)
{
    // The order matters: mount the file system, lay out the old files, fill the rest, then give up
    // root and lower the limit, save, and undo both before looking at the disk.
    if (row.fullDisk) {
        // The mount namespace is split off first and its mounts made private, so that the tmpfs
        // does not spread back to the rest of the system. If one of the steps is not permitted,
        // the "skip: " in front tells the parent to skip the row and not to fail it.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("saves", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=64k,mode=0777") != 0)
            return QStringLiteral("skip: no small file system can be mounted here (%1)").arg(fileErrorCause(errno));
    }
    // Runs while still root, since it sets owners and modes, and before the filling, after which
    // there would be no room for the old files.
    const QString target = row.prepare(folder);
    if (row.fullDisk)
        fillUp(folder);
    ::signal(SIGXFSZ, SIG_DFL);
    // With SIGXFSZ at its default, a save that does not guard against the signal itself would end
    // this child, and the parent would see that.
    QString error;
    bool saved = false;
    {
        // Held by a pointer so that it exists only in the rows that ask for it. It goes away at
        // the end of this block, before the checks read files that the user might have no right
        // to.
        std::unique_ptr<WithoutRoot> user;
        if (row.asUser)
            user = std::make_unique<WithoutRoot>();
        struct rlimit before {};
        ::getrlimit(RLIMIT_FSIZE, &before);
        // Only the soft limit changes, so it can be raised again afterwards even without root. A
        // row with limit 0 sets the old values once more, which changes nothing.
        struct rlimit lowered = before;
        if (row.sizeLimit)
            lowered.rlim_cur = row.sizeLimit;
        if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0)
            return QStringLiteral("the size limit cannot be set");
        saved = writeUserFile(target, QByteArray(row.newSize, 'n'), &error);
        ::setrlimit(RLIMIT_FSIZE, &before);
    }
    QStringList problems;
    if (row.cause) {
        expectTrue(&problems, !saved, QStringLiteral("the save reported success"));
        // Both parts are needed: the path tells the user which file, the cause tells why.
        expectTrue(&problems, error.contains(target) && error.contains(QString::fromLatin1(row.cause)),
                   QStringLiteral("the failure does not name the file and \"%1\": %2").arg(row.cause, error));
    } else {
        expectTrue(&problems, saved, QStringLiteral("the save failed: ") + error);
        expectTrue(&problems, TestTools::readAll(target) == QByteArray(row.newSize, 'n'),
                   QStringLiteral("the file does not hold the new bytes"));
    }
    // Looks in the folder of the target and not in the row's folder, because one row saves into a
    // folder below it.
    for (const QString& name : entries(QFileInfo(target).absolutePath()))
        expectTrue(&problems, !name.endsWith(QLatin1String(".tmp")), QStringLiteral("left behind: ") + name);
    problems += row.check(folder, target);
    return problems.join(QStringLiteral("; "));
}

} // namespace

// Saves that cannot be completed (no space, size limit, a file we may not
// write) fail with the cause and keep the old file; the program lives on.
TEST(FileHelpers, SavesThatCannotCompleteKeepTheOldFileAsOneTable)
{
    // Mounting, giving files to other users and switching to another user all need root, so the
    // whole table is skipped without it.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the rows need root: a small file system, other users' files";
    const QByteArray old(3000, 'o');
    // Lays out one file under two names, so that the save has to write in place.
    const auto linkedPair = [old](const QString& folder) {
        const QString path = folder + "/named.bin";
        TestTools::writeAll(path, old);
        (void)::link(QFile::encodeName(path).constData(), QFile::encodeName(folder + "/other.bin").constData());
        return path;
    };
    // Besides the contents of both names it compares their inode numbers: equal bytes alone would
    // not show that the two still are one file.
    const auto bothNamesOld = [old](const QString& folder, const QString& target) {
        QStringList p;
        expectTrue(&p, TestTools::readAll(target) == old, QStringLiteral("the file lost its old contents"));
        expectTrue(&p, TestTools::readAll(folder + "/other.bin") == old,
                   QStringLiteral("the other name lost the old contents"));
        expectTrue(&p, statOf(target).st_ino == statOf(folder + "/other.bin").st_ino,
                   QStringLiteral("the names were parted"));
        return p;
    };
    // An existing file of the given owner and mode in a folder everyone writes.
    const auto ownedFile = [old](uid_t uid, mode_t mode) {
        // Gives back a function with owner and mode fixed, so that a row of the table can state
        // them in one line.
        return [old, uid, mode](const QString& folder) {
            const QString path = folder + "/up.bin";
            TestTools::writeAll(path, old);
            // The owner is changed before the mode, because on Linux a change of owner clears the
            // set-user-ID bit, and the row with mode 04555 depends on it.
            setOwner(path, uid, uid);
            ::chmod(QFile::encodeName(path).constData(), mode);
            return path;
        };
    };
    // The group is expected to have the same number as the user, as ownedFile sets both from one
    // value.
    const auto keptAs = [](const QByteArray& contents, uid_t uid, mode_t mode) {
        return [contents, uid, mode](const QString&, const QString& target) {
            QStringList p;
            const struct stat st = statOf(target);
            expectTrue(&p, TestTools::readAll(target) == contents, QStringLiteral("the contents are not as expected"));
            expectTrue(&p, st.st_uid == uid && st.st_gid == gid_t(uid),
                       QStringLiteral("owner %1:%2").arg(st.st_uid).arg(st.st_gid));
            // 07777 takes in the set-user-ID bit as well as the nine permission bits. The message
            // gives the mode in octal.
            expectTrue(&p, (st.st_mode & 07777) == mode, QStringLiteral("mode %1").arg(st.st_mode & 07777, 0, 8));
            return p;
        };
    };
    const uid_t nobody = 65534;
    // 12288 bytes. The old file of 3000 bytes takes one page of 4096, so even writing over it in
    // place needs two more pages, which the full disk does not have.
    const int pages = 3 * 4096;  // more than the old file's page and the room left
    // The size-limit rows save 20000 bytes against a limit of 16384. In the rows for the user
    // nobody, the folder is open to everyone, so a read-only file could be replaced by renaming;
    // it still has to be refused. Where the file belongs to root but may be written, the save
    // succeeds and root must stay its owner, which a new file made by nobody would not give. Root
    // may save over the read-only set-user-ID file, and owner and mode survive.
    const std::vector<SaveRow> rows = {
        {"full disk, file with another name", true, false, 0, linkedPair, pages, "no space left on the device",
         bothNamesOld},
        {"full disk, writable file in a folder that takes no file", true, true, 0,
         [old](const QString& folder) {
             // The file may be written by everyone, but the folder has mode 0555, so nobody can
             // create no second file beside it and the old one has to be written over where it is.
             const QString locked = folder + "/locked";
             QDir().mkpath(locked);
             TestTools::writeAll(locked + "/up.bin", old);
             ::chmod(QFile::encodeName(locked + "/up.bin").constData(), 0666);
             ::chmod(QFile::encodeName(locked).constData(), 0555);
             return locked + "/up.bin";
         },
         pages, "no space left on the device",
         [old](const QString&, const QString& target) {
             QStringList p;
             expectTrue(&p, TestTools::readAll(target) == old, QStringLiteral("the file lost its old contents"));
             // The filler lies one folder up, so only the saved file is expected here.
             expectTrue(&p, entries(QFileInfo(target).absolutePath()) == QStringList{"up.bin"},
                        QStringLiteral("the folder holds more than the file"));
             return p;
         }},
        {"size limit, new file", false, false, 16384, [](const QString& folder) { return folder + "/new.bin"; },
         20000, "size limit",
         [](const QString& folder, const QString&) {
             QStringList p;
             // There was no old file, so after the failure the folder has to be empty: no partly
             // written new.bin and no temporary file.
             expectTrue(&p, entries(folder).isEmpty(), QStringLiteral("left behind: ") + entries(folder).join(' '));
             return p;
         }},
        {"size limit, replaced file", false, false, 16384, ownedFile(0, 0644), 20000, "size limit",
         keptAs(old, 0, 0644)},
        {"size limit, file with another name", false, false, 16384, linkedPair, 20000, "size limit", bothNamesOld},
        {"read-only file of our own", false, true, 0, ownedFile(nobody, 0444), 100, "permission denied",
         keptAs(old, nobody, 0444)},
        {"another user's file", false, true, 0, ownedFile(0, 0644), 100, "permission denied", keptAs(old, 0, 0644)},
        {"another user's file that we may write", false, true, 0, ownedFile(0, 0666), 100, nullptr,
         keptAs(QByteArray(100, 'n'), 0, 0666)},
        {"another user's read-only set-user-ID file, saved by root", false, false, 0, ownedFile(nobody, 04555), 100,
         nullptr, keptAs(QByteArray(100, 'n'), nobody, 04555)},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A temporary directory is open only to its owner at first; the rows that save as nobody have
    // to be able to pass through it.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    QStringList skipped;
    for (size_t i = 0; i < rows.size(); ++i) {
        const SaveRow& row = rows[i];
        SCOPED_TRACE(row.name);
        // Each row has a folder of its own, so the files of one row cannot change the result of
        // another.
        const QString folder = dir.filePath(QString::number(i));
        ASSERT_TRUE(QDir().mkpath(folder));
        // Set explicitly, since the mode mkpath gives depends on the process's umask.
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
        const TestTools::ChildOutcome o = TestTools::runInChild([&] { return saveAsTheRowSays(row, folder); });
        // A child ended by a signal is reported with its number, and the loop goes on with the
        // next row.
        EXPECT_TRUE(o.ended) << "the save ended the program (signal " << o.signal << ")";
        // The prefix is 6 characters long, and what follows it is the reason. Other text is a list
        // of problems and fails the row.
        if (o.text.startsWith(QLatin1String("skip: ")))
            skipped << QStringLiteral("%1 (%2)").arg(row.name, o.text.mid(6));
        else
            EXPECT_TRUE(o.text.isEmpty()) << o.text.toStdString();
        ::chmod(QFile::encodeName(folder + "/locked").constData(), 0755);
    }
    // Comes after the loop so that the rows that can run have run. A failure in one of them still
    // counts as a failure of the test, not as a skip.
    if (!skipped.isEmpty())
        GTEST_SKIP() << skipped.join(QStringLiteral("; ")).toStdString();
}
