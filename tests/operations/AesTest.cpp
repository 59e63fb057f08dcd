/*
 * Pins AESEncrypt to a counter mode whose counter comes from the address of the 16-byte unit being
 * encrypted. The output of encrypt() is compared with images made by the openssl tool, which is
 * skipped when that tool is absent, while counterBlock() is checked directly. Whole units are
 * encrypted and a tail under 16 bytes stays plain, so the return value is the length rounded down
 * to a multiple of 16. The tests share one fixed key and nonce and encrypt in place unless they
 * check a separate output buffer.
 */
#include "TestTools.h"
#include "operations/AESEncrypt.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>


namespace {

const QByteArray kKey = QByteArray::fromHex("00112233445566778899aabbccddeeff");
// Goes into the counter block in reverse: 0xab, the last byte, becomes block[0] and 0xa0 becomes
// block[11].
const QByteArray kNonce = QByteArray::fromHex("a0a1a2a3a4a5a6a7a8a9aaab");

const uchar* u(const QByteArray& b) { return reinterpret_cast<const uchar*>(b.constData()); }

} // namespace

TEST(AESEncrypt, MatchesOpensslForEveryLayout)
{
    const QString openssl = TestTools::tool("openssl");
    if (openssl.isEmpty())
        GTEST_SKIP() << "openssl is not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    struct Case {
        uint start;
        int length;
        const char* what;
    };
    // The 160 bytes at 0x08FFFFC0 take counters 0xFFFFC to 0xFFFFF for four units, then start
    // again at 0 from 0x09000000. At 0xFFFFFFE0 the address itself wraps to 0 after two units.
    const Case cases[] = {
        {0x08000000u, 64, "aligned"},
        {0x08000000u, 4096 + 16, "several pages"},
        {0x08001238u, 48, "address not on a unit"},
        {0x08000000u, 20, "tail under 16 bytes"},
        {0x20000000u, 16 * 7 + 5, "units and a tail"},
        {0x08FFFFC0u, 160, "across the 16 MB counter wrap"},
        {0xFFFFFFE0u, 64, "across the top of the address space"},
    };
    int seed = 1;
    for (const Case& c : cases) {
        const QByteArray plain = TestTools::randomBytes(c.length, unsigned(seed++));
        QByteArray expected;
        QString error;
        ASSERT_TRUE(TestTools::opensslImage(openssl, dir.path(), plain, c.start, kKey, kNonce, &expected, &error))
            << c.what << error.toStdString();

        QByteArray buf = plain;
        AESEncrypt aes;
        const int n = aes.encrypt(u(buf), buf.size(), u(kKey), u(kNonce), c.start,
                                  reinterpret_cast<uchar*>(buf.data()));
        // A length of 16 * 7 + 5 = 117 gives 112, and 20 gives 16.
        EXPECT_EQ(n, c.length / 16 * 16) << c.what;
        EXPECT_EQ(buf.toHex(), expected.toHex()) << c.what;

        // Counter mode is its own inverse.
        aes.encrypt(u(buf), buf.size(), u(kKey), u(kNonce), c.start, reinterpret_cast<uchar*>(buf.data()));
        EXPECT_EQ(buf, plain) << c.what;
    }
}

TEST(AESEncrypt, CounterFollowsTheAddress)
{
    uchar block[16];
    struct Case {
        uint address;
        uint counter;
    };
    // The counter is the low 24 bits of the address divided by 16: 0x08001230 keeps 0x001230 and
    // gives 0x123. The top address byte has no part in it, so 0x09000000 is back at 0.
    const Case cases[] = {{0x08000000u, 0}, {0x08000010u, 1}, {0x08001230u, 0x123}, {0x08100000u, 0x10000},
                          {0x08FFFFF0u, 0xFFFFF}, {0x09000000u, 0}};
    for (const Case& c : cases) {
        AESEncrypt::counterBlock(u(kNonce), c.address, block);
        // The counter sits in the last four bytes, most significant byte first.
        const uint v = uint(block[12]) << 24 | uint(block[13]) << 16 | uint(block[14]) << 8 | block[15];
        EXPECT_EQ(v, c.counter) << std::hex << c.address;
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(block[i], uchar(kNonce[11 - i]));
    }
}

TEST(AESEncrypt, UnitsDependOnlyOnKeyNonceAddressAndText)
{
    AESEncrypt aes;
    const QByteArray unit = TestTools::randomBytes(16, 7);
    QByteArray a = unit, b = unit;
    aes.encrypt(u(a), 16, u(kKey), u(kNonce), 0x08000100u, reinterpret_cast<uchar*>(a.data()));
    aes.encrypt(u(b), 16, u(kKey), u(kNonce), 0x09000100u, reinterpret_cast<uchar*>(b.data()));
    // Both addresses give counter 0x10, so equal text under one key and nonce encrypts to equal
    // bytes.
    EXPECT_EQ(a, b) << "16 MB apart";
    EXPECT_NE(a, unit);

    // One key byte changes every unit; nonce byte 0 is counter byte 11.
    QByteArray key2 = kKey;
    key2[15] = char(key2[15] ^ 1);
    QByteArray plain = TestTools::randomBytes(64, 9);
    QByteArray c1 = plain, c2 = plain;
    aes.encrypt(u(c1), 64, u(kKey), u(kNonce), 0x08000000u, reinterpret_cast<uchar*>(c1.data()));
    aes.encrypt(u(c2), 64, u(key2), u(kNonce), 0x08000000u, reinterpret_cast<uchar*>(c2.data()));
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(c1.mid(i * 16, 16), c2.mid(i * 16, 16)) << "unit " << i;
    QByteArray nonce2 = kNonce;
    nonce2[0] = char(nonce2[0] ^ 0x80);
    uchar b1[16], b2[16];
    AESEncrypt::counterBlock(u(kNonce), 0, b1);
    AESEncrypt::counterBlock(u(nonce2), 0, b2);
    // Nonce byte 0 lands at index 11 - 0, so the two blocks must differ there and agree at the
    // other 15 indexes.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(b1[i] == b2[i], i != 11) << i;
}

TEST(AESEncrypt, ShortBuffersAndSeparateOutput)
{
    AESEncrypt aes;
    QByteArray small = TestTools::randomBytes(15, 3);
    const QByteArray before = small;
    EXPECT_EQ(aes.encrypt(u(small), small.size(), u(kKey), u(kNonce), 0, reinterpret_cast<uchar*>(small.data())), 0);
    EXPECT_EQ(small, before);

    // With a separate output buffer the input stays as it was.
    const QByteArray in = TestTools::randomBytes(40, 4);
    QByteArray inCopy = in;
    QByteArray out(40, '\0');
    // Of 40 bytes two units are encrypted; the last 8 are neither counted nor copied to the
    // output.
    EXPECT_EQ(aes.encrypt(u(inCopy), 40, u(kKey), u(kNonce), 0x08000000u, reinterpret_cast<uchar*>(out.data())), 32);
    EXPECT_EQ(inCopy, in);
    QByteArray inPlace = in;
    aes.encrypt(u(inPlace), 40, u(kKey), u(kNonce), 0x08000000u, reinterpret_cast<uchar*>(inPlace.data()));
    EXPECT_EQ(out.left(32), inPlace.left(32));
    EXPECT_EQ(out.mid(32), QByteArray(8, '\0')) << "the tail of out is not touched";
}
