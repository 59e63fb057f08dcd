// The Mavis register model over its child and the shipped Zosterops
// description: option-byte images to DCRP, WP and secure areas and to the
// answers of the three range queries.
#include "../Fixture.h"
#include "regmodel/families/RegisterInfoChildren.h"
#include "regmodel/families/RegisterInfo_Mavis.h"

#include <memory>

namespace {

constexpr quint32 kBlock = 0x40022020u;
constexpr quint32 kFlash = 0x08000000u;

// Start and end unit of one area register (fields at bits 0 and 16).
constexpr quint32 area(quint32 start, quint32 end) { return start | (end << 16); }
// Switched off by order: the start is the highest unit and the end is 0, and an area whose end
// lies below its start does not count.
constexpr quint32 kDcrpOff = area(0x7F, 0);
constexpr quint32 kWpOff = area(0x3F, 0);

// The defaults are the state with nothing protected, so a case sets just the words it is about.
// For scr that state is 0, a count of no secure pages.
struct Words {
    quint32 dcrp0 = kDcrpOff, dcrp1 = kDcrpOff, wp0 = kWpOff, wp1 = kWpOff, scr = 0;
};

// Lays six words at offsets 0 to 20, lowest byte first, with 0xA5 as the very first byte. Bytes 24
// to 31 keep the 0xFF fill.
OPBMap image(const Words& w)
{
    QByteArray b(32, char(0xFF));
    const quint32 words[] = {0xFFFFFFA5u, w.dcrp0, w.dcrp1, w.wp0, w.wp1, w.scr};
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 4; ++k)
            b[4 * i + k] = char(quint8(words[i] >> (8 * k)));
    return OPBMap{{kBlock, rawBlock(kBlock, b)}};
}

// EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value. After a
// failed load the caller still gets the model and its own checks go on.
std::unique_ptr<RegisterInfo_Mavis> loaded()
{
    auto m = std::make_unique<RegisterInfo_Mavis>(
        new RegisterInfoChild_Mavis(paramsFor(30, 128, QStringLiteral("VexaN071CBT6"))));
    EXPECT_EQ(m->loadXml(), 1) << m->lastError().toStdString();
    return m;
}

// Eight padded digits, so that a failed comparison shows addresses rather than decimal numbers.
QString hex(quint32 v) { return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0')); }

class MavisModel : public ::testing::Test {
protected:
    void SetUp() override { DataPath::setRoot(QStringLiteral(VEXA_SOURCE_DATA_DIR)); }
    void TearDown() override { DataPath::setRoot(QString()); }
};

} // namespace

TEST_F(MavisModel, ImagesToAreasAndAnswers)
{
    // An answer of 1 means the range is outside the areas, 0 that it is caught by one. Both ends
    // are inclusive.
    struct Query {
        quint32 start, end;
        int dcrp, wp, secure;  // the three answers
    };
    // Each pair is a start and an inclusive end. DCRP1 and WP0 have no expected bounds here; their
    // effect shows through the queries alone.
    struct Case {
        const char* what;
        Words words;
        quint32 dcrp0[2], wp1[2], secure[2];  // areas after the decode
        std::vector<Query> queries;
    };
    // Applies a change to a fresh default Words and returns it, so a case can be written inline
    // and name just the words that differ.
    auto w = [](auto f) {
        Words x;
        f(x);
        return x;
    };
    // DCRP units are 512 bytes, WP and secure pages 1 KB, and the end unit is included: DCRP units
    // 3 to 3 give 3 * 512 = 0x600 up to 4 * 512 - 1 = 0x7FF. A count of 0 secure pages ends at
    // kFlash - 1, below its start, and so is empty. The queries differ in kind: DCRP and secure
    // answer 0 as soon as the range overlaps an area, WP just when one area contains the whole
    // range. Hence 0x1400 to 0x1BFF is outside WP pages 4 to 5, which end at 0x17FF.
    const std::vector<Case> cases = {
        {"option bytes as shipped: nothing counts", Words{},
         {kFlash + 0x7F * 512, kFlash + 512 - 1}, {kFlash + 0x3F * 1024, kFlash + 1024 - 1}, {kFlash, kFlash - 1},
         {{kFlash, kFlash + 0x7FF, 1, 1, 1}, {kFlash + 0xFC00, kFlash + 0xFFFF, 1, 1, 1}}},
        {"DCRP0 units 3 to 3", w([](Words& x) { x.dcrp0 = area(3, 3); }),
         {kFlash + 1536, kFlash + 2047}, {kFlash + 0x3F * 1024, kFlash + 1023}, {kFlash, kFlash - 1},
         {{kFlash + 1024, kFlash + 2047, 0, 1, 1},   // a 1 KB page that overlaps it
          {kFlash + 2048, kFlash + 4095, 1, 1, 1},
          {kFlash + 1800, kFlash + 3000, 0, 1, 1}}},  // straddles its end: still touched
        {"WP1 pages 4 to 5, WP0 end below start", w([](Words& x) { x.wp1 = area(4, 5); x.wp0 = area(2, 1); }),
         {kFlash + 0x7F * 512, kFlash + 511}, {kFlash + 0x1000, kFlash + 0x17FF}, {kFlash, kFlash - 1},
         {{kFlash + 0x1000, kFlash + 0x17FF, 1, 0, 1},
          {kFlash + 0x1400, kFlash + 0x17FF, 1, 0, 1},
          {kFlash + 0x1400, kFlash + 0x1BFF, 1, 1, 1},  // crosses the end of a WP area: outside
          {kFlash + 0x0800, kFlash + 0x0BFF, 1, 1, 1}}},  // inside WP0's would-be range, which does not count
        {"one secure page", w([](Words& x) { x.scr = 1; }),
         {kFlash + 0x7F * 512, kFlash + 511}, {kFlash + 0x3F * 1024, kFlash + 1023}, {kFlash, kFlash + 1023},
         {{kFlash, kFlash + 0x7FF, 1, 1, 0}, {kFlash + 0x3FF, kFlash + 0x3FF, 1, 1, 0}, {kFlash + 0x400, kFlash + 0x7FF, 1, 1, 1}}},
        {"everything at once, high units", w([](Words& x) { x.dcrp1 = area(0x7E, 0x7F); x.wp0 = area(0, 0x3F); x.scr = 0x7F; }),
         {kFlash + 0x7F * 512, kFlash + 511}, {kFlash + 0x3F * 1024, kFlash + 1023}, {kFlash, kFlash + 0x7F * 1024 - 1},
         {{kFlash + 0xFC00, kFlash + 0xFFFF, 0, 0, 0},
          {kFlash + 0x10000, kFlash + 0x103FF, 1, 1, 0},
          {kFlash + 0x1FC00, kFlash + 0x1FFFF, 1, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Loaded anew for each case because areas survive a decode that does not supply them, as
        // the next test shows.
        auto m = loaded();
        ASSERT_EQ(m->decodeOptionBytes(image(c.words)), 1);
        // Bounds are checked even for areas that are off: the model still computes them, and it is
        // the queries that must disregard such an area.
        EXPECT_EQ(hex(m->dcrpArea(0).startAddress), hex(c.dcrp0[0]));
        EXPECT_EQ(hex(m->dcrpArea(0).endAddress), hex(c.dcrp0[1]));
        EXPECT_EQ(hex(m->wpArea(1).startAddress), hex(c.wp1[0]));
        EXPECT_EQ(hex(m->wpArea(1).endAddress), hex(c.wp1[1]));
        EXPECT_EQ(hex(m->secureArea().startAddress), hex(c.secure[0]));
        EXPECT_EQ(hex(m->secureArea().endAddress), hex(c.secure[1]));
        for (const Query& q : c.queries) {
            SCOPED_TRACE(hex(q.start).toStdString() + ".." + hex(q.end).toStdString());
            EXPECT_EQ(m->isOutsideDcrpAreas(q.start, q.end, 0), q.dcrp);
            EXPECT_EQ(m->isOutsideWpAreas(q.start, q.end), q.wp);
            EXPECT_EQ(m->isOutsideSecureArea(q.start, q.end), q.secure);
        }
    }
}

TEST_F(MavisModel, EmptyBeforeTheFirstDecodeAndKeptWhenABlockIsMissing)
{
    auto m = loaded();
    // Address 0 is the telling one: a start that no decode has set is still 0, yet such an area
    // must not catch the range.
    EXPECT_EQ(m->isOutsideDcrpAreas(0, 0, 0), 1);
    EXPECT_EQ(m->isOutsideWpAreas(0, 0), 1);
    EXPECT_EQ(m->isOutsideSecureArea(0, 0), 1);
    EXPECT_EQ(m->hasRegionType(2), 1) << "the OTP layer marks the region";

    Words w;
    // WP pages 1 to 2 are 0x400 to 0xBFF, exactly the range queried below.
    w.wp0 = area(1, 2);
    ASSERT_EQ(m->decodeOptionBytes(image(w)), 1);
    ASSERT_EQ(m->isOutsideWpAreas(kFlash + 0x400, kFlash + 0xBFF), 0);
    // This image has a block at another address and none at kBlock. The decode still returns 1, so
    // that result does not tell a caller that the areas were refreshed.
    ASSERT_EQ(m->decodeOptionBytes(OPBMap{{0x1FFFF800u, rawBlock(0x1FFFF800u, QByteArray(16, 0))}}), 1);
    EXPECT_EQ(m->isOutsideWpAreas(kFlash + 0x400, kFlash + 0xBFF), 0) << "areas keep their last bounds";
    EXPECT_EQ(m->wpArea(0).startAddress, kFlash + 0x400);
}

// A field the description names otherwise (here in another case) never
// reaches the model: its bound keeps the value it had.
TEST_F(MavisModel, ABoundWhoseFieldIsMissingKeepsItsValue)
{
    // The description must be on disk before loadXml runs. It puts WP0R at offset C, where image()
    // stores wp0, and misspells just the start field, so one bound can be updated and the other
    // cannot.
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaZosterops.xml"),
              "<MemoryBlocks><B baseAddress=\"40022020\" length=\"32\" RegType=\"OptionBytes\"/></MemoryBlocks>\n"
              "<OPBytes baseAddress=\"40022020\" length=\"20\" RegType=\"OptionBytes\">"
              "<R><name>WP0R</name><addressOffset>C</addressOffset><size>20</size><complement>FFFF</complement>"
              "<fields><f><name>wp0_saddr[5:0]</name><bitOffset>0</bitOffset><bitWidth>6</bitWidth></f>"
              "<f><name>WP0_EADDR[5:0]</name><bitOffset>16</bitOffset><bitWidth>6</bitWidth></f></fields></R></OPBytes>\n");
    RegisterInfo_Mavis m(new RegisterInfoChild_Mavis(paramsFor(30, 128)));
    ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
    Words w;
    w.wp0 = area(1, 2);
    ASSERT_EQ(m.decodeOptionBytes(image(w)), 1);
    // The start unit 1 in the image would give kFlash + 0x400, but it is never found and the
    // initial 0 remains. The end is handled on its own: unit 2 gives (2 + 1) * 1024 - 1.
    EXPECT_EQ(m.wpArea(0).startAddress, 0u);
    EXPECT_EQ(m.wpArea(0).endAddress, kFlash + 3 * 1024 - 1);
}
