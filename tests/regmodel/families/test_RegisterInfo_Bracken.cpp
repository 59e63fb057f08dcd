// The Bracken register model (series 38): layouts by flash plus CNVM size,
// region bases, per-region DCRP and secure areas with their OTP copies, the
// selection between main area and copy, and the whole-region predicates.
#include "../Fixture.h"
#include "regmodel/families/RegisterInfo_Bracken.h"

#include <climits>
#include <memory>
#include <vector>

namespace {

// Decodes hand-made images with the Bracken model and checks what it derives from them: region
// bases and layout from the two memory sizes, then areas, selections and range answers from the
// register words. Words holds the register values, imageOf spreads them over the blocks the loaded
// model reports, and decoded runs construction, parameters, load and decode in that order. The
// table tests then only read the finished model.
constexpr quint32 kOption = 0x5200201Cu;
constexpr quint32 kOtpCopy = 0x5200220Cu;
constexpr quint32 kOptsr = 0x0000AAD0u;
// The start lies above the end, which makes the range empty, and with no enable bit it belongs to
// no region either.
constexpr quint32 kAreaOff = 0x000001FFu;  // start unit 0x1FF, end unit 0, no enable
constexpr quint32 kCnvmEn = 1u << 28, kBank0En = 1u << 29, kBank1En = 1u << 30;
constexpr quint32 kScr = 1u << 20, kScrEffctl = 1u << 22, kDcrpEffctl = 1u << 23;

void putWord(QByteArray& bytes, int offset, quint32 word)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = char(quint8(word >> (8 * i)));
}

// Nothing is masked, so the units must fit their fields: an end of 0x1000 or more would spill into
// the enable bits from 28 up. area(2, 5, kBank0En) gives 0x20050002.
quint32 area(quint32 start, quint32 end, quint32 enables) { return start | (end << 16) | enables; }

QString hex(quint32 v) { return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0')); }

McuParams params(int flashKB, int rramKB)
{
    McuParams p = paramsFor(38, flashKB, QStringLiteral("VexaC5"));
    p.rramSize = rramKB;
    return p;
}

// The defaults describe a device with nothing protected: main areas off and OTP copies all zero.
// Cases fill the members by position, so their order matters to the tables below.
struct Words {
    quint32 optsr = kOptsr, dcrpr = kAreaOff, scrr = kAreaOff, otpDcrpr = 0, otpScrr = 0;
};

OPBMap imageOf(const RegisterInfo& m, const Words& w)
{
    OPBMap image;
    // The block list comes from the model, so loadXml has to run first. Blocks other than the two
    // handled here stay at 0xFF.
    for (const MemoryBlockInfo& b : m.memoryBlocks()) {
        QByteArray bytes(int(b.length), char(0xFF));
        if (b.baseAddress == kOption) {
            putWord(bytes, 0, w.optsr);
            putWord(bytes, 4, w.dcrpr);
            putWord(bytes, 8, w.scrr);
            putWord(bytes, 12, 0xFFFFFFFFu);
        } else if (b.baseAddress == kOtpCopy) {
            // The OTP copy starts from zeros rather than ones, so its words read as unused unless
            // a case sets them.
            bytes.fill(char(0));
            putWord(bytes, 0, w.otpDcrpr);
            putWord(bytes, 4, w.otpScrr);
        }
        image.insert(b.baseAddress, rawBlock(b.baseAddress, bytes));
    }
    return image;
}

class BrackenModel : public ::testing::Test {
protected:
    void SetUp() override { DataPath::setRoot(QStringLiteral(VEXA_SOURCE_DATA_DIR)); }
    void TearDown() override { DataPath::setRoot(QString()); }
    static std::unique_ptr<RegisterInfo_Bracken> decoded(const Words& w, int flashKB = 4096, int rramKB = 512)
    {
        auto m = std::make_unique<RegisterInfo_Bracken>(params(flashKB, rramKB));
        // The constructor takes the same parameters but leaves the region bases at 0; without this
        // call the areas would have no base to start from.
        m->setMcuParams(params(flashKB, rramKB));
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns one. A failed load is reported, and the decode still runs.
        EXPECT_EQ(m->loadXml(), 1) << m->lastError().toStdString();
        EXPECT_EQ(m->decodeOptionBytes(imageOf(*m, w)), 1) << m->lastError().toStdString();
        return m;
    }
};

} // namespace

TEST_F(BrackenModel, SizesChooseBasesAndLayouts)
{
    struct Case {
        int flashKB, rramKB;
        quint32 cnvm, bank0, bank1;
        int layout;
    };
    // Bases and layout are looked up independently: 9216 + 512 KB has all three bases but layout
    // 255, meaning none, while 1024 + 128 KB has layout 2 and no bases. A base of 0 means the
    // region does not exist.
    const std::vector<Case> cases = {
        {1536, 128, 0x08000000u, 0, 0, 6},  // the sum of VexaC566RKT6
        {4096, 512, 0x08000000u, 0x08400000u, 0x08300000u, 4},
        {5120, 512, 0x08000000u, 0x08700000u, 0, 5},
        {9216, 512, 0x08000000u, 0x08700000u, 0x08500000u, 255},
        {1024, 128, 0, 0, 0, 2},  // a size the table lacks: no region yet
        {512, 64, 0, 0, 0, 1},
        {INT_MAX, INT_MAX, 0, 0, 0, 255},  // sizes the database refuses: no region, no layout, no overflow
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flashKB);
        RegisterInfo_Bracken m(params(c.flashKB, c.rramKB));
        ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
        EXPECT_EQ(m.regionBase(RegisterInfo_Bracken::Cnvm), 0u) << "no base before the parameters are set";
        EXPECT_EQ(m.setMcuParams(params(c.flashKB, c.rramKB)), 1);
        EXPECT_EQ(hex(m.regionBase(RegisterInfo_Bracken::Cnvm)), hex(c.cnvm));
        EXPECT_EQ(hex(m.regionBase(RegisterInfo_Bracken::Bank0)), hex(c.bank0));
        EXPECT_EQ(hex(m.regionBase(RegisterInfo_Bracken::Bank1)), hex(c.bank1));
        // An empty image is enough, because the layout follows from the sizes and not from the
        // option bytes.
        EXPECT_EQ(int(m.selectArchitecture(OPBMap())), c.layout);
    }
    // An unknown size keeps the bases it had.
    RegisterInfo_Bracken m(params(4096, 512));
    m.setMcuParams(params(4096, 512));
    // The zero bases for unlisted sizes in the table above hold only because those models were
    // new. Here the bases of 4096 + 512 KB are already in place and must survive.
    m.setMcuParams(params(1000, 1));
    EXPECT_EQ(hex(m.regionBase(RegisterInfo_Bracken::Bank1)), hex(0x08300000u));
}

TEST_F(BrackenModel, ImageToAreasSelectionsAndAnswers)
{
    using R = RegisterInfo_Bracken;
    struct Query {
        R::Region region;
        bool scr;
        quint32 start, end;
        int outside;
    };
    // A selection is 0 for no area, 1 for the main area and 2 for the OTP copy. The arrays run in
    // the order Cnvm, Bank0, Bank1, and outside is 0 when the queried range lies in the selected
    // area.
    struct Case {
        const char* what;
        Words w;
        int dcrpSel[3], scrSel[3];
        int wholeDcrp[3], wholeScr[3];
        int anyScr;
        std::vector<Query> queries;
    };
    // Units are 4 KB and the end is inclusive, so units 2 to 5 on bank 0 cover 0x08402000 to
    // 0x08405FFF. Equal start and end fields mark the whole region instead, yet the range query
    // still answers 1 there, so the whole-region predicate has to be asked as well. The EFFCTL
    // bits decide only when both main area and copy are present: the copy of unit 7 is selected
    // with DCRP_EFFCTL at 0. Secure areas count only once SCR is set, whatever their enable bits
    // say.
    const std::vector<Case> cases = {
        {"erased", Words{}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0,
         {{R::Cnvm, false, 0x08000000u, 0x08003FFFu, 1}, {R::Bank0, true, 0x08400000u, 0x0840FFFFu, 1}}},
        {"DCRP units 2 to 5 on bank 0", {kOptsr, area(2, 5, kBank0En)}, {0, 1, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0,
         {{R::Bank0, false, 0x08403000u, 0x08403FFFu, 0},
          {R::Bank0, false, 0x08406000u, 0x08406FFFu, 1},
          {R::Bank0, false, 0x08401000u, 0x08401FFFu, 1},
          {R::Cnvm, false, 0x08003000u, 0x08003FFFu, 1}}},
        {"equal DCRP fields mark bank 0 whole", {kOptsr, area(3, 3, kBank0En)}, {0, 1, 0}, {0, 0, 0}, {0, 1, 0},
         {0, 0, 0}, 0, {{R::Bank0, false, 0x08403000u, 0x08403FFFu, 1}}},
        {"an OTP copy of zeros never counts", {kOptsr, kAreaOff, kAreaOff, area(0, 0, kCnvmEn)}, {0, 0, 0},
         {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, {{R::Cnvm, false, 0x08000000u, 0x08000FFFu, 1}}},
        {"main and copy: DCRP_EFFCTL 0 takes the main area", {kOptsr, area(2, 5, kCnvmEn), kAreaOff,
         area(8, 9, kCnvmEn)}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0,
         {{R::Cnvm, false, 0x08002000u, 0x08002FFFu, 0}, {R::Cnvm, false, 0x08008000u, 0x08008FFFu, 1}}},
        {"main and copy: DCRP_EFFCTL 1 takes the copy", {kOptsr | kDcrpEffctl, area(2, 5, kCnvmEn), kAreaOff,
         area(8, 9, kCnvmEn)}, {2, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0,
         {{R::Cnvm, false, 0x08002000u, 0x08002FFFu, 1}, {R::Cnvm, false, 0x08008000u, 0x08008FFFu, 0}}},
        {"an OTP copy of one unit marks the region whole", {kOptsr, kAreaOff, kAreaOff, area(7, 7, kBank1En)},
         {0, 0, 2}, {0, 0, 0}, {0, 0, 1}, {0, 0, 0}, 0, {}},
        {"secure area without SCR_MDF and SCR", {kOptsr, kAreaOff, area(4, 4, kCnvmEn | kBank0En | kBank1En)},
         {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, {{R::Bank1, true, 0x08304000u, 0x08304FFFu, 1}}},
        {"secure area with SCR on bank 1", {kOptsr | kScr, kAreaOff, area(2, 5, kBank1En)}, {0, 0, 0},
         {0, 0, 1}, {0, 0, 0}, {0, 0, 0}, 1,
         {{R::Bank1, true, 0x08304000u, 0x08304FFFu, 0}, {R::Bank0, true, 0x08404000u, 0x08404FFFu, 1}}},
        {"secure area whole, OTP copy selected", {kOptsr | kScr | kScrEffctl, kAreaOff, area(1, 4, kCnvmEn), 0,
         area(6, 6, kCnvmEn)}, {0, 0, 0}, {2, 0, 0}, {0, 0, 0}, {1, 0, 0}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<R> m = decoded(c.w);
        for (int r = 0; r < 3; ++r) {
            SCOPED_TRACE(r);
            EXPECT_EQ(m->selectDcrpArea(R::Region(r)), c.dcrpSel[r]);
        }
        // The extra parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        EXPECT_EQ((std::vector<int>{m->selectCnvmScrArea(), m->selectBank0ScrArea(), m->selectBank1ScrArea()}),
                  (std::vector<int>{c.scrSel[0], c.scrSel[1], c.scrSel[2]}));
        EXPECT_EQ((std::vector<int>{m->isCnvmWholeDcrp(), m->isBank0WholeDcrp(), m->isBank1WholeDcrp()}),
                  (std::vector<int>{c.wholeDcrp[0], c.wholeDcrp[1], c.wholeDcrp[2]}));
        EXPECT_EQ((std::vector<int>{m->isCnvmWholeScr(), m->isBank0WholeScr(), m->isBank1WholeScr()}),
                  (std::vector<int>{c.wholeScr[0], c.wholeScr[1], c.wholeScr[2]}));
        EXPECT_EQ(m->isAnyScrAreaInEffect(), c.anyScr);
        for (const Query& q : c.queries) {
            int got = 0;
            // Each region has its own pair of query methods, so the table's region and scr flag
            // are turned into a call here.
            switch (q.region) {
            case R::Cnvm: got = q.scr ? m->isOutsideCnvmScrArea(q.start, q.end) : m->isOutsideCnvmDcrpArea(q.start, q.end); break;
            case R::Bank0: got = q.scr ? m->isOutsideBank0ScrArea(q.start, q.end) : m->isOutsideBank0DcrpArea(q.start, q.end); break;
            case R::Bank1: got = q.scr ? m->isOutsideBank1ScrArea(q.start, q.end) : m->isOutsideBank1DcrpArea(q.start, q.end); break;
            }
            EXPECT_EQ(got, q.outside) << hex(q.start).toStdString();
        }
    }
}

TEST_F(BrackenModel, AreasFollowTheRegionBasesAndBitsAreDecoded)
{
    Words w;
    w.optsr = kOptsr | 0x70000u;  // SPC_H, SPC_L, DIEEN
    w.dcrpr = area(2, 5, kBank0En);
    std::unique_ptr<RegisterInfo_Bracken> m = decoded(w);
    using R = RegisterInfo_Bracken;
    // One register holds a single start and end for all three regions. Only bank 0 is enabled, yet
    // the same units 2 to 5 are laid over each region's base; the enable bits affect the
    // selection, not the addresses.
    EXPECT_EQ(hex(m->area(R::Bank0, false, false).startAddress), hex(0x08402000u));
    EXPECT_EQ(hex(m->area(R::Bank0, false, false).endAddress), hex(0x08405FFFu));
    EXPECT_EQ(hex(m->area(R::Cnvm, false, false).startAddress), hex(0x08002000u));
    EXPECT_EQ(hex(m->area(R::Bank1, false, false).endAddress), hex(0x08305FFFu));
    EXPECT_EQ(m->spcH(), 1);
    EXPECT_EQ(m->spcL(), 1);
    EXPECT_EQ(m->dieen(), 1);
    EXPECT_EQ(m->trackedNames().size(), 27);

    // Bank 1 does not exist at 5632 KB: its secure area is never in effect.
    Words scr;
    scr.optsr = kOptsr | kScr;
    scr.scrr = area(2, 5, kBank1En);
    std::unique_ptr<RegisterInfo_Bracken> big = decoded(scr, 5120, 512);
    // The selection looks at the register bits alone and still names the main area. The answer
    // about effect also needs a region base, and bank 1 has none at this size.
    EXPECT_EQ(big->selectBank1ScrArea(), 1);
    EXPECT_EQ(big->isAnyScrAreaInEffect(), 0);
}
