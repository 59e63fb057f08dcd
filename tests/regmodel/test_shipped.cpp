// Checks of the description files that ship in data/OptionBytesXML.
#include "Fixture.h"

#include "regmodel/RegisterInfoOTP.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>

namespace {

constexpr quint32 kOB = 0x1FFFF800u;

QString sourceData() { return QStringLiteral(VEXA_SOURCE_DATA_DIR); }

class ShippedData : public ::testing::Test {
protected:
    void SetUp() override { DataPath::setRoot(sourceData()); }
    void TearDown() override { DataPath::setRoot(QString()); }

    static QStringList shippedFiles()
    {
        return QDir(sourceData() + QStringLiteral("/OptionBytesXML"))
            .entryList({QStringLiteral("*.xml")}, QDir::Files, QDir::Name);
    }
};

OPBMap erasedImage(const RegisterInfo& m)
{
    OPBMap image;
    for (const MemoryBlockInfo& b : m.memoryBlocks())
        image.insert(b.baseAddress, rawBlock(b.baseAddress, QByteArray(int(b.length), char(0xFF))));
    return image;
}

// Every shipped file loads, through the plain model and through the OTP
// decorator, and decodes an erased image.
TEST_F(ShippedData, EveryFileLoadsAndDecodesAnErasedImage)
{
    QSet<QString> reached;
    int checked = 0;
    for (int series = 0; series <= 49; ++series) {
        for (const QString& part : {QString(), QStringLiteral("VexaAvocet"), QStringLiteral("VexaHobby")}) {
            const QString name = RegisterInfo::descriptionFileName(series, part);
            if (name.isEmpty())
                continue;
            // Every file a series code chooses ships.
            ASSERT_TRUE(QFileInfo::exists(sourceData() + QStringLiteral("/OptionBytesXML/") + name))
                << "series " << series << ": " << name.toStdString() << " is missing";
            reached.insert(name);
            RegisterInfo plain(paramsFor(series, 64, part));
            ASSERT_EQ(plain.loadXml(), 1) << name.toStdString() << ": " << plain.lastError().toStdString();
            EXPECT_EQ(plain.decodeOptionBytes(erasedImage(plain)), 1) << name.toStdString();
            EXPECT_TRUE(plain.lastError().isEmpty()) << name.toStdString();

            RegisterInfoOTP otp(new RegisterInfo(paramsFor(series, 64, part)));
            ASSERT_EQ(otp.loadXml(), 1) << name.toStdString() << ": " << otp.lastError().toStdString();
            EXPECT_EQ(otp.decodeOptionBytes(erasedImage(otp)), 1) << name.toStdString();
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
    // No shipped file is left that no series would ever load.
    for (const QString& file : shippedFiles()) {
        // The option-byte editor's external-storage models live beside the descriptions.
        if (file == QLatin1String("ExternalStorage.xml"))
            continue;
        EXPECT_TRUE(reached.contains(file)) << file.toStdString() << " is chosen by no series code";
    }
}

// The series served by the plain model: SPC and its complement first, then
// USER, DATA0, DATA1 and the WRP bytes, each followed by its complement; every
// WRP bit guards one 4 KB group of flash, group n as field WP<n/8>[n%8].
class PlainSeriesFile : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { DataPath::setRoot(sourceData()); }
    void TearDown() override { DataPath::setRoot(QString()); }
};

TEST_P(PlainSeriesFile, FollowsTheUsualLayout)
{
    const int series = GetParam();
    const int flashKB = 512;
    RegisterInfo m(paramsFor(series, flashKB));
    ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
    const auto blocks = m.memoryBlocks();
    ASSERT_EQ(blocks.size(), 1);
    EXPECT_EQ(blocks.value(kOB).length, 16u);
    EXPECT_EQ(blocks.value(kOB).RegType, QStringLiteral("OptionBytes"));
    EXPECT_EQ(m.regionTypes(), 1);

    // Every register of 8 bits; each X at an even offset has X_N right after it.
    const OPBytesInfo group = m.groups().value(kOB);
    QMap<int, RegisterItem> byOffset;
    for (const RegisterItem& r : group.registers) {
        EXPECT_EQ(r.size, QStringLiteral("8")) << r.name.toStdString();
        byOffset.insert(int(RegNumber::hexU32(r.addressOffset)), r);
    }
    EXPECT_EQ(byOffset.value(0).name, QStringLiteral("SPC"));
    EXPECT_EQ(byOffset.value(2).name, QStringLiteral("USER"));
    EXPECT_EQ(byOffset.value(4).name, QStringLiteral("DATA0"));
    EXPECT_EQ(byOffset.value(6).name, QStringLiteral("DATA1"));
    EXPECT_EQ(byOffset.value(8).name, QStringLiteral("WRP0"));
    for (auto it = byOffset.cbegin(); it != byOffset.cend(); ++it) {
        if (it.key() % 2)
            continue;
        const RegisterItem& r = it.value();
        EXPECT_EQ(r.complementFlag, 0) << r.name.toStdString();
        EXPECT_TRUE(r.access.toUpper().contains(QStringLiteral("WRITE")));
        const RegisterItem c = byOffset.value(it.key() + 1);
        EXPECT_EQ(c.name, r.name + QStringLiteral("_N"));
        EXPECT_EQ(c.complementFlag, 1) << c.name.toStdString();
        EXPECT_EQ(c.reset, (~r.reset) & 0xFFu) << c.name.toStdString();
        // The editor finds the complement row by name: a one-bit field through
        // the register's complement, a wider field through its own.
        bool registerRowFound = false;
        for (const BitFieldItem& f : c.fields)
            registerRowFound |= f.name == c.name;
        EXPECT_TRUE(registerRowFound) << c.name.toStdString();
        for (const BitFieldItem& f : r.fields) {
            if (f.bitWidth.toInt() == 1 || f.name == r.name)
                continue;
            const QString compName = f.name.contains(QLatin1Char('['))
                                         ? QString(f.name).insert(f.name.indexOf(QLatin1Char('[')), QStringLiteral("_N"))
                                         : f.name + QStringLiteral("_N");
            BitFieldItem found;
            m.getBitField(RegisterInfo::fieldKey(c.name, compName), found);
            EXPECT_EQ(found.name, compName) << f.name.toStdString();
        }
    }

    // The read-protection field as the chip model looks it up.
    QString securityKey;
    for (auto it = m.bitFields().cbegin(); it != m.bitFields().cend(); ++it) {
        if (it->name.toUpper().contains(QStringLiteral("SPC")) && it->brief.toUpper().contains(QStringLiteral("SECURITY"))) {
            securityKey = it.key();
            break;
        }
    }
    EXPECT_EQ(securityKey, QStringLiteral("SPC##SPC"));
    EXPECT_EQ(m.getRegister(QStringLiteral("SPC")).reset, 0xA5u);

    // Write-protect areas: contiguous 4 KB groups from the flash start, the last open to the flash end.
    const auto areas = m.protectAreas();
    ASSERT_FALSE(areas.isEmpty());
    const QRegularExpression wpName(QStringLiteral("^WP(\\d)\\[(\\d)\\]$"));
    QMap<int, ProtectArea> byGroup;
    for (auto it = areas.cbegin(); it != areas.cend(); ++it) {
        const auto match = wpName.match(it->name);
        ASSERT_TRUE(match.hasMatch()) << it->name.toStdString();
        const int n = match.captured(1).toInt() * 8 + match.captured(2).toInt();
        EXPECT_EQ(it.key(), QStringLiteral("WRP%1##%2").arg(match.captured(1), it->name));
        byGroup.insert(n, it.value());
    }
    EXPECT_EQ(byGroup.size() % 8, 0);
    EXPECT_EQ(byGroup.lastKey() + 1, byGroup.size());
    for (auto it = byGroup.cbegin(); it != byGroup.cend(); ++it) {
        const quint32 start = 0x08000000u + quint32(it.key()) * 0x1000u;
        EXPECT_EQ(it->startAddress, start);
        const bool last = it.key() == byGroup.lastKey();
        EXPECT_EQ(it->endAddress, last ? paramsFor(series, flashKB).flashEnd : start + 0xFFFu);
    }

    // Decode what an unprotected chip holds, then protect group 1 and the last group.
    QByteArray bytes = QByteArray::fromHex("a55aff00ff00ff00ff00ff00ff00ff00");
    OPBMap image;
    image.insert(kOB, rawBlock(kOB, bytes));
    ASSERT_EQ(m.decodeOptionBytes(image), 1);
    BitFieldItem spc;
    m.getBitField(securityKey, spc);
    EXPECT_EQ(spc.value, 0xA5u);
    for (const ProtectArea& a : m.protectAreas())
        EXPECT_EQ(a.value, 1) << a.name.toStdString();
    EXPECT_EQ(m.protectValueForRange(0x08000000u, paramsFor(series, flashKB).flashEnd, 0), 1);

    const int lastGroup = byGroup.lastKey();
    bytes[8] = char(0xFD);                           // WP0[1]
    bytes[8 + 2 * (lastGroup / 8)] = char(bytes[8 + 2 * (lastGroup / 8)] & ~(1 << (lastGroup % 8)));
    image.insert(kOB, rawBlock(kOB, bytes));
    ASSERT_EQ(m.decodeOptionBytes(image), 1);
    EXPECT_EQ(m.protectValueForRange(0x08000000u, 0x08000FFFu, 0), 1);
    EXPECT_EQ(m.protectValueForRange(0x08001000u, 0x080013FFu, 0), 0);
    EXPECT_EQ(m.protectValueForRange(0x08002000u, 0x08002FFFu, 0), 1);
    const quint32 lastStart = 0x08000000u + quint32(lastGroup) * 0x1000u;
    EXPECT_EQ(m.protectValueForRange(lastStart, lastStart + 0x7FF, 0), 0);
    EXPECT_EQ(m.protectValueForRange(0x0807F800u, 0x0807FFFFu, 0), 0);  // open end reaches 512 KB
}

INSTANTIATE_TEST_SUITE_P(Series, PlainSeriesFile, ::testing::Values(0, 4, 5, 8, 11, 15, 18),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Series" + std::to_string(info.param);
                         });

} // namespace
