// Shipped data files with one part taken out: the connect fails and its
// message names the file and what is missing (the attribute or element and
// its line) instead of connecting with pages, option bytes or a database
// that no longer describe the chip. Nothing reaches the chip.
#include "FamilyEndToEnd.h"
#include "tests/common/DataCopy.h"

#include <QDir>

namespace {

using e2e::Report;
using family_e2e::FamilyEndToEnd;

enum class Cut {
    Element,         // the element named tag, with everything in it
    Attribute,       // the attribute name of the element tag
    EmptyAttribute,  // its value emptied
    SetAttribute,    // its value replaced by value
    EmptyText,       // the text of the element tag emptied
    Replace,         // the text at replaced by value (tag unused)
};

// One change to one file: the first element tag that starts at or after the
// unique text at is changed (or at itself, for Replace); %L in the expected texts stands for the line on
// which at begins.
struct Mutation {
    const char* file;
    const char* at;
    Cut cut;
    const char* tag;
    const char* name = "";
    const char* value = "";
};

QString cutElement(QByteArray* text, int at, const Mutation& m);

// Applies m to the file under root; the line of m.at in *line. An empty
// result when the change cannot be made as described.
QString mutate(const QString& root, const Mutation& m, int* line)
{
    QFile f(QDir(root).filePath(QString::fromLatin1(m.file)));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read ") + f.fileName();
    QByteArray text = f.readAll();
    f.close();
    const int at = text.indexOf(m.at);
    if (at < 0 || text.indexOf(m.at, at + 1) >= 0)
        return QStringLiteral("\"%1\" is not in the file once").arg(QString::fromLatin1(m.at));
    *line = text.left(at).count('\n') + 1;
    if (m.cut == Cut::Replace)
        text.replace(at, int(qstrlen(m.at)), m.value);
    else if (const QString notMade = cutElement(&text, at, m); !notMade.isEmpty())
        return notMade;
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        return QStringLiteral("cannot write ") + f.fileName();
    return QString();
}

// The change m to the first element m.tag at or after at in *text.
QString cutElement(QByteArray* textIn, int at, const Mutation& m)
{
    QByteArray& text = *textIn;
    const QByteArray open = QByteArray("<") + m.tag;
    int start = text.indexOf(open, at);
    while (start >= 0 && !QByteArray(" \t\r\n/>").contains(text.at(start + open.size())))
        start = text.indexOf(open, start + 1);
    const int tagEnd = start < 0 ? -1 : text.indexOf('>', start);
    if (tagEnd < 0)
        return QStringLiteral("no <%1> after the anchor").arg(QString::fromLatin1(m.tag));
    const QByteArray attr = QByteArray(" ") + m.name + "=\"";
    const int attrAt = text.mid(start, tagEnd - start).indexOf(attr);
    const int valueAt = attrAt < 0 ? -1 : start + attrAt + attr.size();
    const int valueEnd = valueAt < 0 ? -1 : text.indexOf('"', valueAt);
    switch (m.cut) {
    case Cut::Element: {
        const QByteArray close = QByteArray("</") + m.tag + ">";
        const int end = text.at(tagEnd - 1) == '/' ? tagEnd + 1 : text.indexOf(close, tagEnd) + close.size();
        if (end < tagEnd)
            return QStringLiteral("<%1> is not closed").arg(QString::fromLatin1(m.tag));
        text.remove(start, end - start);
        break;
    }
    case Cut::Attribute:
        if (valueEnd < 0)
            return QStringLiteral("no attribute %1").arg(QString::fromLatin1(m.name));
        text.remove(start + attrAt, valueEnd + 1 - (start + attrAt));
        break;
    case Cut::EmptyAttribute:
    case Cut::SetAttribute:
        if (valueEnd < 0)
            return QStringLiteral("no attribute %1").arg(QString::fromLatin1(m.name));
        text.replace(valueAt, valueEnd - valueAt, m.cut == Cut::SetAttribute ? QByteArray(m.value) : QByteArray());
        break;
    case Cut::EmptyText: {
        const int close = text.indexOf(QByteArray("</") + m.tag + ">", tagEnd);
        if (close < 0)
            return QStringLiteral("<%1> holds no text").arg(QString::fromLatin1(m.tag));
        text.remove(tagEnd + 1, close - tagEnd - 1);
        break;
    }
    case Cut::Replace:
        break;
    }
    return QString();
}

struct Row {
    const char* what;
    const char* partNo;
    Mutation change;
    const char* failure;                 // the fixed text of the connect's last report
    std::vector<const char*> named;      // what its cause line names
};

class DataFilesLackingAPart : public FamilyEndToEnd {};

TEST_F(DataFilesLackingAPart, ConnectFailsNamingTheFileAndWhatIsMissing)
{
    const char* layoutFailed = Msg::InitFlashFailed;
    const char* descriptionFailed = Msg::ParseXmlFailed;
    const Row rows[] = {
        {"region deleted, no page left", "VexaB103C8T6",
         {"VexaMCUFlashXML/VexaB103.xml", R"(<Region startIndex="0" endIndex="63")", Cut::Element, "Region"},
         layoutFailed, {"VexaB103.xml", "its regions give 0 of the layout's 64 pages"}},
        {"region deleted, pages left out", "VexaE010K6U6",
         {"VexaMCUFlashXML/VexaE010.xml", R"(<Region startIndex="256")", Cut::Element, "Region"},
         layoutFailed, {"VexaE010.xml", "its regions give 256 of the layout's 272 pages"}},
        {"negative end index", "VexaB103C8T6",
         {"VexaMCUFlashXML/VexaB103.xml", R"(<Region startIndex="0" endIndex="63")", Cut::SetAttribute, "Region",
          "endIndex", "-1"},
         layoutFailed, {"VexaB103.xml", R"(attribute "endIndex" of <Region> on line %L is negative)"}},
        {"negative bank", "VexaB103C8T6",
         {"VexaMCUFlashXML/VexaB103.xml", R"(<Region startIndex="0" endIndex="63")", Cut::SetAttribute, "Region",
          "bank", "-1"},
         layoutFailed, {"VexaB103.xml", R"(attribute "bank" of <Region> on line %L is negative)"}},
        {"region type emptied", "VexaG431CBT6",
         {"VexaMCUFlashXML/Garnet.xml", R"(<Region startIndex="64" endIndex="95")", Cut::EmptyAttribute, "Region",
          "type"},
         layoutFailed, {"Garnet.xml", R"(attribute "type" of <Region> on line %L is empty)"}},
        {"region type deleted", "VexaG431CBT6",
         {"VexaMCUFlashXML/Garnet.xml", R"(<Region startIndex="0" endIndex="63")", Cut::Attribute, "Region", "type"},
         layoutFailed, {"Garnet.xml", R"(attribute "type" of <Region> on line %L is missing)"}},
        {"group address deleted", "VexaG431CBT6",
         {"OptionBytesXML/Garnet.xml", "<OPBytes ", Cut::Attribute, "OPBytes", "baseAddress"},
         descriptionFailed, {"Garnet.xml", R"(attribute "baseAddress" of <OPBytes> on line %L is missing)"}},
        {"memory block type emptied", "VexaG431CBT6",
         {"OptionBytesXML/Garnet.xml", "<MemoryBlock ", Cut::EmptyAttribute, "MemoryBlock", "RegType"},
         descriptionFailed, {"Garnet.xml", R"(attribute "RegType" of <MemoryBlock> on line %L is empty)"}},
        {"bit width emptied", "VexaG431CBT6",
         {"OptionBytesXML/Garnet.xml", "<field>\n                <name>nRST_STOP</name>", Cut::EmptyText,
          "bitWidth"},
         descriptionFailed,
         {"Garnet.xml", "<bitWidth> of field nRST_STOP of register USER (line %L) is missing or empty"}},
        {"bit offset emptied", "VexaG431CBT6",
         {"OptionBytesXML/Garnet.xml", "<field>\n                <name>WDG_SW</name>", Cut::EmptyText, "bitOffset"},
         descriptionFailed,
         {"Garnet.xml", "<bitOffset> of field WDG_SW of register USER (line %L) is missing or empty"}},
        {"field deleted", "VexaG431CBT6",
         {"OptionBytesXML/Garnet.xml", "<Register>\n        <name>DATA0</name>", Cut::Element, "field"},
         descriptionFailed, {"Garnet.xml", "<fields> of register DATA0 (line %L) lists no field"}},
        // The layout agrees with itself, not with the chip: pages the
        // database says the chip has would be left out.
        {"main flash shortened with the page count", "VexaB103C8T6",
         {"VexaMCUFlashXML/VexaB103.xml",
          "<Layout pageNumber=\"64\">\n      <Region startIndex=\"0\" endIndex=\"63\" startAddress=\"0x08000000\" "
          "endAddress=\"0x0800FFFF\"",
          Cut::Replace, "", "",
          "<Layout pageNumber=\"32\">\n      <Region startIndex=\"0\" endIndex=\"31\" startAddress=\"0x08000000\" "
          "endAddress=\"0x08007FFF\""},
         layoutFailed, {"VexaB103.xml", R"(its "Flash" pages hold 32768 bytes, less than the chip's 64 KB)"}},
        {"data flash shortened with the page count", "VexaG431CBT6",
         {"VexaMCUFlashXML/Garnet.xml",
          "<Layout pageNumber=\"96\">\n      <Region startIndex=\"0\" endIndex=\"63\" startAddress=\"0x08000000\" "
          "endAddress=\"0x0801FFFF\" pageSize=\"2048\" bank=\"0\" type=\"Flash\"/>\n      "
          "<Region startIndex=\"64\" endIndex=\"95\" startAddress=\"0x08100000\" endAddress=\"0x08107FFF\"",
          Cut::Replace, "", "",
          "<Layout pageNumber=\"80\">\n      <Region startIndex=\"0\" endIndex=\"63\" startAddress=\"0x08000000\" "
          "endAddress=\"0x0801FFFF\" pageSize=\"2048\" bank=\"0\" type=\"Flash\"/>\n      "
          "<Region startIndex=\"64\" endIndex=\"79\" startAddress=\"0x08100000\" endAddress=\"0x08103FFF\""},
         layoutFailed, {"Garnet.xml", R"(its "DFlash" pages hold 16384 bytes, less than the chip's 32 KB)"}},
        {"CNVM shortened with the page count", "VexaC580RET6",
         {"VexaMCUFlashXML/VexaChiffchaff.xml",
          "<Layout pageNumber=\"96\">\n"
          "      <Region startIndex=\"0\" endIndex=\"31\" startAddress=\"0x08000000\" endAddress=\"0x0803FFFF\" pageSize=\"8192\" bank=\"0\" type=\"Flash\"/>\n"
          "      <Region startIndex=\"32\" endIndex=\"63\" startAddress=\"0x08040000\" endAddress=\"0x0807FFFF\" pageSize=\"8192\" bank=\"1\" type=\"Flash\"/>\n"
          "      <Region startIndex=\"64\" endIndex=\"95\" startAddress=\"0x08400000\" endAddress=\"0x0840FFFF\"",
          Cut::Replace, "", "",
          "<Layout pageNumber=\"80\">\n"
          "      <Region startIndex=\"0\" endIndex=\"31\" startAddress=\"0x08000000\" endAddress=\"0x0803FFFF\" pageSize=\"8192\" bank=\"0\" type=\"Flash\"/>\n"
          "      <Region startIndex=\"32\" endIndex=\"63\" startAddress=\"0x08040000\" endAddress=\"0x0807FFFF\" pageSize=\"8192\" bank=\"1\" type=\"Flash\"/>\n"
          "      <Region startIndex=\"64\" endIndex=\"79\" startAddress=\"0x08400000\" endAddress=\"0x08407FFF\""},
         layoutFailed, {"VexaChiffchaff.xml", R"(its "CNVM" pages hold 32768 bytes, less than the chip's 64 KB)"}},
        {"field name deleted", "VexaG431CBT6",
         {"OptionBytesXML/Garnet.xml", "<field>\n                <name>nRST_STOP</name>", Cut::Element, "name"},
         descriptionFailed, {"Garnet.xml", "<name> of a field of register USER (line %L) is missing or empty"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The simulated chip is the shipped part; only the program reads the changed files.
        ASSERT_NO_FATAL_FAILURE(startChip(row.partNo));
        QTemporaryDir data;
        ASSERT_TRUE(data.isValid());
        ASSERT_TRUE(testdata::copyTree(QStringLiteral(VEXA_TEST_DATA_DIR), data.path()));
        int line = 0;
        const QString notMade = mutate(data.path(), row.change, &line);
        ASSERT_TRUE(notMade.isEmpty()) << notMade.toStdString();
        const testdata::DataRoot root(data.path());
        ASSERT_NE(VexaMCU_DLL_Init(), 0);
        const std::vector<uint8_t> flashBefore = chip->flash();

        const std::vector<Report> r = connect();
        ASSERT_FALSE(r.empty());
        const Report& last = r.back();
        EXPECT_FALSE(last.ok) << last.message.toStdString();
        EXPECT_EQ(last.step, Step::OptionBytesXml) << last.message.toStdString();
        EXPECT_TRUE(last.message.startsWith(QString::fromUtf8(row.failure) + QLatin1Char('\n')))
            << last.message.toStdString();
        for (const char* part : row.named) {
            const QString wanted = QString::fromUtf8(part).replace(QLatin1String("%L"), QString::number(line));
            EXPECT_TRUE(last.message.contains(wanted)) << wanted.toStdString() << " in " << last.message.toStdString();
        }
        EXPECT_EQ(chip->flash(), flashBefore);
        bl->stop();
        bl.reset();
        chip.reset();
    }
}

// A chip database that cannot be read knows no chip, and none can be chosen
// from it: the connect and remove protection say why it could not be read.
TEST_F(DataFilesLackingAPart, UnreadableChipDatabaseIsNamedWhereTheChipIsIdentified)
{
    struct DbRow {
        const char* what;
        const char* before;  // empty: the file is removed
        const char* after;
        std::vector<const char*> named;
    };
    const DbRow rows[] = {
        {"database missing", "", "", {"VexaMCUDatabase.xml", "no such file"}},
        {"database not XML", R"(<MCU PartNo="VexaB103C8T6")", R"(<MCU PartNo="VexaB103C8T6" =")",
         {"VexaMCUDatabase.xml", "not well-formed XML (line %L"}},
    };
    for (const DbRow& row : rows) {
        SCOPED_TRACE(row.what);
        // The chip is known to the shipped database; its ID is not, so a table
        // read earlier cannot identify it either.
        SimChipConfig cfg;
        std::string error;
        ASSERT_TRUE(simConfigForPart("VexaB103C8T6", &cfg, &error)) << error;
        cfg.id = {0x56, 0x7E, 0x7E, 0x02, 0x00, 0x00, 0x00, 0x00};
        chip = std::make_unique<SimTarget>(cfg);
        bl = std::make_unique<SimSerialBootloader>(*chip);
        ASSERT_TRUE(bl->start(&error)) << error;

        QTemporaryDir data;
        ASSERT_TRUE(data.isValid());
        ASSERT_TRUE(testdata::copyTree(QStringLiteral(VEXA_TEST_DATA_DIR), data.path()));
        const QString dbPath = data.filePath(QStringLiteral("VexaMCUDatabase.xml"));
        int line = 0;
        if (!*row.before) {
            ASSERT_TRUE(QFile::remove(dbPath));
        } else {
            QFile f(dbPath);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            QByteArray text = f.readAll();
            f.close();
            const int at = text.indexOf(row.before);
            ASSERT_GE(at, 0);
            line = text.left(at).count('\n') + 1;
            text.replace(at, int(qstrlen(row.before)), row.after);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(f.write(text), text.size());
        }
        const testdata::DataRoot root(data.path());
        ASSERT_EQ(VexaMCU_DLL_Init(), 0);

        // The connect's identification, and the one after removing the
        // protection of the chip it left open, each say why.
        const auto expectNamed = [&](const std::vector<Report>& r, int task, const char* when) {
            SCOPED_TRACE(when);
            ASSERT_FALSE(r.empty());
            const Report& last = r.back();
            EXPECT_EQ(last.task, task);
            EXPECT_EQ(last.step, Step::Identify);
            EXPECT_FALSE(last.ok);
            EXPECT_TRUE(last.message.startsWith(QString::fromUtf8(Msg::ChipDatabaseUnreadable) + QLatin1Char('\n')))
                << last.message.toStdString();
            for (const char* part : row.named) {
                const QString wanted = QString::fromUtf8(part).replace(QLatin1String("%L"), QString::number(line));
                EXPECT_TRUE(last.message.contains(wanted))
                    << wanted.toStdString() << " in " << last.message.toStdString();
            }
        };
        expectNamed(connect(), Task::Connect, "connect");
        expectNamed(run([](CommunicationService& s) { s.requestRemoveProtection(); }), Task::RemoveProtection,
                    "remove protection");
        bl->stop();
        bl.reset();
        chip.reset();
    }
}

} // namespace
