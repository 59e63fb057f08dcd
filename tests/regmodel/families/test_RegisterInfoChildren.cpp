// The field-tracking children: which fields become placeholder protect areas
// while a description is read, what the decoder leaves in them, and the
// Garnet child's widened start~end rule.
#include "../Fixture.h"
#include "regmodel/families/RegisterInfoChildren.h"

#include <functional>
#include <memory>

namespace {

// Has to equal the base address written as text in describe(), or a decoded image would not match
// the described block.
constexpr quint32 kBlock = 0x40022020u;

// One register per entry: fields named as given, each 8 bits wide, 4 to a
// 32-bit register; a field's brief is "" unless given after a '|'.
QByteArray describe(const std::vector<std::pair<QString, QStringList>>& registers)
{
    // The two length attributes use different bases: 64 in MemoryBlocks is decimal, 40 in OPBytes
    // is hexadecimal, and both mean 64 bytes. That leaves room for 16 registers of 4 bytes.
    QByteArray x = "<MemoryBlocks><B baseAddress=\"40022020\" length=\"64\" RegType=\"OptionBytes\"/></MemoryBlocks>\n"
                   "<OPBytes baseAddress=\"40022020\" length=\"40\" RegType=\"OptionBytes\">";
    int offset = 0;
    for (const auto& [name, fields] : registers) {
        // Offset and size are hexadecimal text too: the fourth register gets offset c, and size 20
        // means 32 bits.
        x += "<R><name>" + name.toUtf8() + "</name><addressOffset>" + QByteArray::number(offset, 16) +
             "</addressOffset><size>20</size><complement>FFFF</complement><fields>";
        int bit = 0;
        for (const QString& f : fields) {
            const QStringList parts = f.split(QLatin1Char('|'));
            // value() yields an empty string past the end of the list, so an entry without '|'
            // gets an empty brief instead of an out-of-range access.
            x += "<f><name>" + parts.value(0).toUtf8() + "</name><brief>" + parts.value(1).toUtf8() +
                 "</brief><bitOffset>" + QByteArray::number(bit) + "</bitOffset><bitWidth>8</bitWidth></f>";
            // Fields are packed from bit 0 upwards, so the second one of a register is byte 1 of
            // that register in an image. A fifth field would start at bit 32, beyond the register.
            bit += 8;
        }
        x += "</fields></R>";
        offset += 4;
    }
    return x + "</OPBytes>\n";
}

using Make = std::function<std::unique_ptr<RegisterInfoTrackingChild>(McuParams)>;

// Wraps the construction of one concrete child behind the common Make signature, so that a table
// can hold different types and build a new model whenever it needs one.
template <class T>
Make maker()
{
    return [](McuParams p) { return std::make_unique<T>(p); };
}

class Children : public ::testing::Test {
protected:
    DescriptionDir dir;  // series 0 reads VexaAuklet.xml from here
};

} // namespace

TEST_F(Children, TrackedListsInOrder)
{
    const McuParams p = paramsFor(0);
    // List equality also compares order, which differs between children: Mavis names the start of
    // a pair before its end, Quarry the end before the start.
    EXPECT_EQ(RegisterInfoChild_Mavis(p).trackedNames(),
              (QStringList{"DCRP0_SADDR[6:0]", "DCRP0_EADDR[6:0]", "WP0_SADDR[5:0]", "WP0_EADDR[5:0]", "WP1_SADDR[5:0]",
                           "WP1_EADDR[5:0]", "DCRP1_SADDR[6:0]", "DCRP1_EADDR[6:0]", "SCR_PAGE_CNT[6:0]"}));
    EXPECT_EQ(RegisterInfoChild_Quarry(p).trackedNames(),
              (QStringList{"WP0_EADDR[7:0]", "WP0_SADDR[7:0]", "WP1_EADDR[7:0]", "WP1_SADDR[7:0]", "WP2_EADDR[7:0]",
                           "WP2_SADDR[7:0]", "WP3_EADDR[7:0]", "WP3_SADDR[7:0]", "OTP_SCR_BLOCK_CNT[4:0]",
                           "SCRWLK[15:0]", "SCRREN[15:0]"}));
    EXPECT_EQ(RegisterInfoChild_Yarrow(p).trackedNames(),
              (QStringList{"WP0_SADDR[6:0]", "WP0_EADDR[6:0]", "WP1_SADDR[6:0]", "WP1_EADDR[6:0]"}));
    EXPECT_EQ(RegisterInfoChild_Orrin(p).trackedNames().size(), 8);
    EXPECT_EQ(RegisterInfoChild_Calder(p).trackedNames().size(), 15);
    EXPECT_EQ(RegisterInfoChild_Nolwen(p).trackedNames().size(), 10);
}

// Every name a child tracks is one a description can give: a register
// holding a field of each name gets a placeholder for each, under
// "register##field"; the key-shaped entry matches register FMC_OBCTL's DBS.
TEST_F(Children, EveryTrackedNameIsOneTheParserProduces)
{
    const std::vector<std::pair<const char*, Make>> children = {
        {"Mavis", maker<RegisterInfoChild_Mavis>()},   {"Nolwen", maker<RegisterInfoChild_Nolwen>()},
        {"Orrin", maker<RegisterInfoChild_Orrin>()},   {"Quarry", maker<RegisterInfoChild_Quarry>()},
        {"Yarrow", maker<RegisterInfoChild_Yarrow>()}, {"Calder", maker<RegisterInfoChild_Calder>()},
    };
    for (const auto& [what, make] : children) {
        SCOPED_TRACE(what);
        // The names are available from a model that has loaded nothing, which lets the description
        // be built from them before the model under test exists.
        const QStringList tracked = make(paramsFor(0))->trackedNames();
        std::vector<std::pair<QString, QStringList>> regs;
        QStringList expected;
        int n = 0;
        for (const QString& entry : tracked) {
            // An entry containing "##" already names its register: FMC_OBCTL##DBS becomes field
            // DBS in register FMC_OBCTL. A plain name goes into a register of its own, R0, R1 and
            // so on; n advances only for these, so the made-up names stay distinct.
            const bool key = entry.contains(QLatin1String("##"));
            const QString reg = key ? entry.section(QLatin1String("##"), 0, 0) : QStringLiteral("R%1").arg(n++);
            const QString field = key ? entry.section(QLatin1String("##"), 1) : entry;
            // One field per register keeps the longest list inside the block: Calder's 15 names
            // take 15 * 4 = 60 of the 64 bytes.
            regs.push_back({reg, {field}});
            expected << RegisterInfo::fieldKey(reg, field);
        }
        dir.write(QStringLiteral("VexaAuklet.xml"), describe(regs));
        std::unique_ptr<RegisterInfoTrackingChild> m = make(paramsFor(0));
        ASSERT_EQ(m->loadXml(), 1) << m->lastError().toStdString();
        // The map returns its keys in ascending text order, while expected follows the tracked
        // list. Text order also puts R10 before R2, so sorting is needed even for the numbered
        // registers.
        expected.sort();
        EXPECT_EQ(m->protectAreas().keys(), expected);
        for (const ProtectArea& a : m->protectAreas()) {
            EXPECT_EQ(a.startAddress, 0u);
            EXPECT_EQ(a.endAddress, 0u);
            EXPECT_EQ(a.value, 1) << "a placeholder before the first decode";
        }
    }
}

TEST_F(Children, OnlyExactNamesAreTrackedAndOtherWpRangesStayAreas)
{
    dir.write(QStringLiteral("VexaAuklet.xml"),
              describe({{"WP0R", {"WP0_SADDR[5:0]|8000000~80003FF", "wp0_eaddr[5:0]", "WP0_EADDR[5:0]"}},
                        {"WP1R", {"WP1_SADDR", "WP1_EADDR[4:0]", "WP_LOCK|08001000~08001FFF"}},
                        {"X", {"WP0_SADDR[5:0]", "DBS"}},
                        {"FMC_OBCTL", {"DBS"}}}));
    RegisterInfoChild_Mavis m(paramsFor(0));
    ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
    // The registers hold 3 + 3 + 2 + 1 = 9 fields, of which only four lead to areas. A different
    // case, a missing bracket part or another bit range in the name is enough to miss the tracked
    // entry, but the field itself remains.
    EXPECT_EQ(m.bitFields().size(), 9) << "no field is dropped";
    EXPECT_EQ(m.protectAreas().keys(),
              (QStringList{"WP0R##WP0_EADDR[5:0]", "WP0R##WP0_SADDR[5:0]", "WP1R##WP_LOCK", "X##WP0_SADDR[5:0]"}));
    ProtectArea a;
    ASSERT_TRUE(m.getProtectArea("WP0R##WP0_SADDR[5:0]", a));
    EXPECT_EQ(a.startAddress, 0u) << "a tracked field's range gives way to its placeholder";
    EXPECT_EQ(a.value, 1);
    ASSERT_TRUE(m.getProtectArea("WP1R##WP_LOCK", a));
    EXPECT_EQ(a.startAddress, 0x08001000u);
    EXPECT_EQ(a.endAddress, 0x08001FFFu);
    // An area made from a range starts at 0, unlike a placeholder, which starts at 1.
    EXPECT_EQ(a.value, 0);

    // Calder's dual-bank entry is a key: DBS elsewhere is not it.
    RegisterInfoChild_Calder c(paramsFor(0));
    // Calder reads the same description as Mavis above, so only the tracked list differs between
    // the two models.
    ASSERT_EQ(c.loadXml(), 1);
    EXPECT_TRUE(c.protectAreas().contains("FMC_OBCTL##DBS"));
    EXPECT_FALSE(c.protectAreas().contains("X##DBS"));
}

TEST_F(Children, DecodedValuesLandInThePlaceholders)
{
    dir.write(QStringLiteral("VexaAuklet.xml"),
              describe({{"WP0R", {"WP_DF[3:0]", "SCR_PAGE_CNT[6:0]"}}, {"WP1R", {"SCR_PAGE_CNT[6:0]"}}}));
    RegisterInfoChild_Nolwen m(paramsFor(0));
    ASSERT_EQ(m.loadXml(), 1);
    // Byte 0 is the first field of WP0R and byte 1 its second; byte 4 is the first field of WP1R,
    // whose register starts at offset 4. The same field name in both registers gets different
    // bytes, 0x21 and 0x07, so a mix-up of their keys would show.
    QByteArray bytes(64, char(0xFF));
    bytes[0] = char(0x05);
    bytes[1] = char(0x21);
    bytes[4] = char(0x07);
    ASSERT_EQ(m.decodeOptionBytes(OPBMap{{kBlock, rawBlock(kBlock, bytes)}}), 1);
    const QMap<QString, ProtectArea> areas = m.protectAreas();
    EXPECT_EQ(areas.value("WP0R##WP_DF[3:0]").value, 5);
    EXPECT_EQ(areas.value("WP0R##SCR_PAGE_CNT[6:0]").value, 0x21);
    EXPECT_EQ(areas.value("WP1R##SCR_PAGE_CNT[6:0]").value, 7) << "two registers, two placeholders";
    EXPECT_EQ(areas.value("WP0R##WP_DF[3:0]").name, QString("WP_DF[3:0]"));

    // An image without the block leaves the values as they were.
    ASSERT_EQ(m.decodeOptionBytes(OPBMap{{0x1FFFF800u, rawBlock(0x1FFFF800u, QByteArray(16, 0))}}), 1);
    // The decode reports 1 even though the image holds none of the described block, so success
    // alone does not mean that values were refreshed.
    EXPECT_EQ(m.protectAreas().value("WP0R##WP_DF[3:0]").value, 5);
}

TEST_F(Children, GarnetTurnsWpAndRpRangesIntoAreas)
{
    // The names and briefs cover each way in or out of the rule: WP or RP in upper or lower case
    // and in the middle of a name, a range without an end, a brief without '~', and a range whose
    // field name has neither WP nor RP.
    dir.write(QStringLiteral("VexaAuklet.xml"),
              describe({{"OB_WP", {"WP[0]|08000000~08001FFF", "nwp_top|0800E000~", "WP_NONE|no range"}},
                        {"OB_RP", {"DF_RP|08100000~08107FFF", "rp_low|1000~1FFF", "LOCK|08000000~08001FFF"}}}));
    // The flash size matters here: the open range 0800E000~ ends at flashEnd, which for 64 KB is
    // 0x0800FFFF.
    McuParams p = paramsFor(0, 64);
    RegisterInfoChild_Garnet m(p);
    ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
    struct Row {
        const char* key;
        quint32 start, end;
    };
    const std::vector<Row> rows = {{"OB_RP##DF_RP", 0x08100000u, 0x08107FFFu},
                                   {"OB_RP##rp_low", 0x1000u, 0x1FFFu},
                                   {"OB_WP##WP[0]", 0x08000000u, 0x08001FFFu},
                                   {"OB_WP##nwp_top", 0x0800E000u, 0x0800FFFFu}};
    const QMap<QString, ProtectArea> areas = m.protectAreas();
    ASSERT_EQ(areas.size(), int(rows.size())) << "no '~', or neither WP nor RP: no area";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        ASSERT_TRUE(areas.contains(r.key));
        EXPECT_EQ(areas.value(r.key).startAddress, r.start);
        EXPECT_EQ(areas.value(r.key).endAddress, r.end);
        EXPECT_EQ(areas.value(r.key).value, 0);
    }
    EXPECT_EQ(m.bitFields().size(), 6);
}

// The shipped Zosterops description gives every field the Mavis child tracks.
TEST(ChildrenShipped, MavisFindsAllItsFieldsInItsSeriesDescription)
{
    DataPath::setRoot(QStringLiteral(VEXA_SOURCE_DATA_DIR));
    // Clears the data root on every way out of the test, including the early return of a failed
    // ASSERT, so later tests do not inherit it.
    struct Reset {
        ~Reset() { DataPath::setRoot(QString()); }
    } reset;
    RegisterInfoChild_Mavis m(paramsFor(30, 128, QStringLiteral("VexaN071CBT6")));
    ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
    QStringList names;
    for (const ProtectArea& a : m.protectAreas())
        names << a.name;
    // Names are compared without their registers, so the description may place a field in any
    // register. Equal sorted lists also rule out extra areas and a name that occurs twice.
    QStringList tracked = m.trackedNames();
    tracked.sort();
    names.sort();
    EXPECT_EQ(names, tracked);
}
