// The VexaMCU_* interface over the shipped database and over small fixture files.
#include "platform/DataPath.h"
#include "platform/chipdb/ChipDatabase.h"
#include "platform/chipdb/VexaMCU_DLL.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The build must define this macro as a string literal naming the folder that holds the shipped
// database.
const std::string kDataDir = VEXA_SOURCE_DATA_DIR;

std::string shippedPath() { return kDataDir + "/VexaMCUDatabase.xml"; }

// Writes a fixture file into its own temporary folder.
class Fixture {
public:
    // The file is closed when f goes out of scope, so the text is on disk before the caller gets
    // the path. The folder is deleted together with the Fixture, which therefore has to outlive
    // every load from it. Writing a name again replaces the old text.
    std::string write(const std::string& name, const std::string& text)
    {
        const QString path = m_dir.filePath(QString::fromStdString(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.data(), static_cast<qint64>(text.size()));
        return path.toStdString();
    }
    std::string path(const std::string& name) const { return m_dir.filePath(QString::fromStdString(name)).toStdString(); }

private:
    QTemporaryDir m_dir;
};

// TestA takes Core and Base from its series, while TestB overrides both. Their IDs share the first
// three bytes and part at the fourth, 44 against 45, and TestB's has only four bytes, written with
// 0x. No series has code 0, so a lookup of series 0 must come back empty.
const char* kSmall = R"(<?xml version="1.0"?>
<VexaMCUDatabase version="1">
  <Series code="3" name="Small" Core="1" Base="0x08000000 0x20000000">
    <MCU PartNo="TestA" ID="11 22 33 44 55 66 77 88" FlashSize="64" DFlashSize="0" RRamSize="0"
         PageSize="1024" PagePerSector="4" PageNumber="64" SRAMSize="8" Bank1PageNumber="64" Bank2PageNumber="0"/>
    <MCU PartNo="TestB" ID="0x11 0x22 0x33 0x45" Core="7" Base="0x00000000 0x24000000 0x30000000"
         FlashSize="0" DFlashSize="4" RRamSize="16" PageSize="4096" PagePerSector="1" PageNumber="0"
         SRAMSize="65535" Bank1PageNumber="0" Bank2PageNumber="0"/>
  </Series>
  <Series code="9" Core="0" Base="0x08000000">
    <MCU PartNo="TestC" ID="A0 B0 C0 D0 E0 F0 01 02" FlashSize="128" DFlashSize="0" RRamSize="0"
         PageSize="2048" PagePerSector="2" PageNumber="64" SRAMSize="20" Bank1PageNumber="32" Bank2PageNumber="32"/>
  </Series>
</VexaMCUDatabase>
)";

// The caller supplies the array, sized by the count call, and the library fills in pointers to its
// own texts, which are copied here and not freed. A slot left null becomes "<null>", because
// building a std::string from a null pointer is undefined.
std::vector<std::string> partList()
{
    std::vector<char*> raw(static_cast<size_t>(VexaMCU_GetMCUMapSize()), nullptr);
    const int n = VexaMCU_GetPartNoList(raw.data());
    EXPECT_EQ(n, static_cast<int>(raw.size()));
    std::vector<std::string> out;
    for (char* p : raw)
        out.push_back(p ? p : "<null>");
    return out;
}

// Works like partList() for one series. A series without parts gives an empty array, for which a
// returned count of 0 is right.
std::vector<std::string> seriesList(int series)
{
    std::vector<char*> raw(static_cast<size_t>(VexaMCU_GetSeriePartListSize(series)), nullptr);
    const int n = VexaMCU_GetSeriePartNoList(raw.data(), series);
    EXPECT_EQ(n, static_cast<int>(raw.size()));
    std::vector<std::string> out;
    for (char* p : raw)
        out.push_back(p ? p : "<null>");
    return out;
}

TEST(ChipDbApi, InitFindsTheShippedFileThroughTheDataPath)
{
    DataPath::setRoot(QString::fromStdString(kDataDir));
    const int ok = VexaMCU_DLL_Init();
    // The root is shared by the whole process, so it is put back before the assertion; a failing
    // ASSERT would leave the test and carry the changed root into later ones.
    DataPath::setRoot(QString());
    ASSERT_EQ(ok, 1);

    std::vector<chipdb::ChipEntry> parsed;
    std::string error;
    ASSERT_TRUE(chipdb::parseFile(shippedPath(), &parsed, &error)) << error;
    // Fatal on purpose: the loop below indexes list by parsed's size. It also requires the table
    // to keep the order of the file.
    ASSERT_EQ(VexaMCU_GetMCUMapSize(), static_cast<int>(parsed.size()));
    const std::vector<std::string> list = partList();
    for (size_t i = 0; i < parsed.size(); ++i)
        EXPECT_EQ(list[i], parsed[i].partNo);

    // The batch page reads series 0 only.
    const std::vector<std::string> zero = seriesList(0);
    EXPECT_FALSE(zero.empty());
    for (const std::string& p : zero) {
        // The series getter also reads 0 when nothing is selected, so the check after this one
        // means something only if the selection succeeded.
        ASSERT_EQ(VexaMCU_InitParaByPartNo(p.c_str()), 1) << p;
        EXPECT_EQ(VexaMCU_GetMCUSeries(), 0) << p;
    }
}

TEST(ChipDbApi, InitFailsWhenTheFileIsMissing)
{
    QTemporaryDir empty;
    DataPath::setRoot(empty.path());
    EXPECT_EQ(VexaMCU_DLL_Init(), 0);
    DataPath::setRoot(QString());
}

// The data files come from the program's folder only: a database in the
// working folder is never read, whether or not the program's folder has one.
TEST(ChipDbApi, DataFilesAreNotTakenFromTheWorkingFolder)
{
    QTemporaryDir cwd;
    QTemporaryDir program;
    ASSERT_TRUE(cwd.isValid() && program.isValid());
    ASSERT_TRUE(QFile::copy(QString::fromStdString(shippedPath()), cwd.filePath("VexaMCUDatabase.xml")));
    const QString before = QDir::currentPath();
    // Puts back the working folder and the root, both process-wide, even when an ASSERT leaves the
    // test early. It is declared after the temporary folders and so destroyed before them, which
    // moves the process out of cwd before that folder is removed.
    struct Restore {
        QString dir;
        ~Restore()
        {
            QDir::setCurrent(dir);
            DataPath::setRoot(QString());
        }
    } restore{before};
    ASSERT_TRUE(QDir::setCurrent(cwd.path()));

    DataPath::setRoot(QString());
    EXPECT_NE(DataPath::root(), cwd.path());
    // QFileInfo resolves a relative path against the working folder, so an answer of just the bare
    // file name is caught here as well.
    EXPECT_NE(QFileInfo(DataPath::find("VexaMCUDatabase.xml")).absolutePath(), QFileInfo(cwd.path()).absoluteFilePath());

    DataPath::setRoot(program.path());  // the program's folder, without a database
    // find() names the place in the program's folder even though no such file exists there; the
    // failure is left to the load.
    EXPECT_EQ(DataPath::find("VexaMCUDatabase.xml"), program.filePath("VexaMCUDatabase.xml"));
    EXPECT_EQ(VexaMCU_DLL_Init(), 0) << "the working folder's copy was taken";
}

// Selecting by ID and by part number fills every getter the same way.
TEST(ChipDbApi, ShippedEntriesSelectByIdAndByPartNumber)
{
    ASSERT_TRUE(chipdb::loadFile(shippedPath()));
    const std::vector<chipdb::ChipEntry> all = chipdb::entries();
    ASSERT_FALSE(all.empty());
    for (const chipdb::ChipEntry& e : all) {
        // The part number goes first, then the ID. The second pass would find the right values
        // still in place from the first, so only the asserted return value shows that the ID
        // lookup itself worked.
        for (int byId = 0; byId < 2; ++byId) {
            SCOPED_TRACE(e.partNo + (byId ? " by ID" : " by part number"));
            ASSERT_EQ(byId ? VexaMCU_InitParaByMCUID(e.id.data()) : VexaMCU_InitParaByPartNo(e.partNo.c_str()), 1);
            EXPECT_EQ(VexaMCU_GetMCUSeries(), e.series);
            EXPECT_EQ(VexaMCU_GetMCUCore(), e.core);
            // Fatal because the memcmp below reads this many bytes from both sides.
            ASSERT_EQ(VexaMCU_GetMCUIDSize(), e.idSize);
            EXPECT_EQ(std::memcmp(VexaMCU_GetMCUID(), e.id.data(), static_cast<size_t>(e.idSize)), 0);
            EXPECT_STREQ(VexaMCU_GetMCUPartNo(), e.partNo.c_str());
            EXPECT_EQ(VexaMCU_GetFlashSize(), e.flashSizeKB);
            EXPECT_EQ(VexaMCU_GetDFlashSize(), e.dataFlashSizeKB);
            EXPECT_EQ(VexaMCU_GetRRamSize(), e.rramSizeKB);
            EXPECT_EQ(VexaMCU_GetPagePerSector(), e.pagesPerSector);
            EXPECT_EQ(VexaMCU_GetPageSize(), e.pageSize);
            EXPECT_EQ(VexaMCU_GetPageNumber(), e.pageCount);
            EXPECT_EQ(VexaMCU_GetSRAMSize(), e.sramSizeKB);
            EXPECT_EQ(VexaMCU_GetBase(0), e.base(0));
            EXPECT_EQ(VexaMCU_GetBank1PageNumber(), e.bank1PageCount);
            EXPECT_EQ(VexaMCU_GetBank2PageNumber(), e.bank2PageCount);
        }
    }
}

// A few shipped values spelled out, so a slip in the reader cannot hide
// behind comparing the reader with itself.
TEST(ChipDbApi, ShippedValuesReadAsWritten)
{
    ASSERT_TRUE(chipdb::loadFile(shippedPath()));
    ASSERT_EQ(VexaMCU_InitParaByPartNo("VexaStilt429ZIT6"), 1);
    EXPECT_EQ(VexaMCU_GetMCUSeries(), 7);
    EXPECT_EQ(VexaMCU_GetMCUCore(), 4);
    // The getters hand out the listed fields and derive none from another: 24 pages of 16384 bytes
    // are 384 KB, not the 2048 KB given here, so code that multiplies page count by page size gets
    // a different figure.
    EXPECT_EQ(VexaMCU_GetFlashSize(), 2048);
    EXPECT_EQ(VexaMCU_GetPageSize(), 16384);
    EXPECT_EQ(VexaMCU_GetPageNumber(), 24);
    EXPECT_EQ(VexaMCU_GetSRAMSize(), 256);
    EXPECT_EQ(VexaMCU_GetBank1PageNumber(), 12);
    EXPECT_EQ(VexaMCU_GetBank2PageNumber(), 12);
    EXPECT_EQ(VexaMCU_GetBase(0), 0x08000000u);
    EXPECT_EQ(VexaMCU_GetBase(1), 0x20000000u);

    ASSERT_EQ(VexaMCU_InitParaByPartNo("VexaC581VGT6"), 1);
    EXPECT_EQ(VexaMCU_GetMCUSeries(), 38);
    EXPECT_EQ(VexaMCU_GetRRamSize(), 128);
    EXPECT_EQ(VexaMCU_GetBase(1), 0x24000000u);

    const unsigned char id[8] = {0x56, 0x04, 0x15, 0x02, 0x00, 0x64, 0x00, 0x21};
    ASSERT_EQ(VexaMCU_InitParaByMCUID(id), 1);
    EXPECT_STREQ(VexaMCU_GetMCUPartNo(), "VexaM421V0T6");
    // A flash size of 0 is a valid entry, so callers must judge a selection by the return value
    // and not by a size.
    EXPECT_EQ(VexaMCU_GetFlashSize(), 0);
    EXPECT_EQ(VexaMCU_GetPageSize(), 4096);
}

TEST(ChipDbApi, FixtureValuesAndInheritance)
{
    Fixture fx;
    std::string error;
    ASSERT_TRUE(chipdb::loadFile(fx.write("db.xml", kSmall), &error)) << error;
    EXPECT_EQ(VexaMCU_GetMCUMapSize(), 3);
    EXPECT_EQ(partList(), (std::vector<std::string>{"TestA", "TestB", "TestC"}));
    EXPECT_EQ(seriesList(3), (std::vector<std::string>{"TestA", "TestB"}));
    EXPECT_EQ(seriesList(9), (std::vector<std::string>{"TestC"}));
    EXPECT_EQ(VexaMCU_GetSeriePartListSize(0), 0);
    // A null array gives 0, although series 3 has two parts.
    EXPECT_EQ(VexaMCU_GetSeriePartNoList(nullptr, 3), 0);
    EXPECT_EQ(VexaMCU_GetPartNoList(nullptr), 0);

    // Core and Base come from the series unless the MCU gives its own.
    ASSERT_EQ(VexaMCU_InitParaByPartNo("TestA"), 1);
    EXPECT_EQ(VexaMCU_GetMCUCore(), 1);
    EXPECT_EQ(VexaMCU_GetBase(0), 0x08000000u);
    EXPECT_EQ(VexaMCU_GetBase(1), 0x20000000u);
    // TestA has two bases; an index past them or below zero reads as 0. TestB's first base is
    // itself 0, so a result of 0 does not tell a missing base from one at address 0.
    EXPECT_EQ(VexaMCU_GetBase(2), 0u);
    EXPECT_EQ(VexaMCU_GetBase(-1), 0u);
    ASSERT_EQ(VexaMCU_InitParaByPartNo("TestB"), 1);
    EXPECT_EQ(VexaMCU_GetMCUCore(), 7);
    EXPECT_EQ(VexaMCU_GetBase(0), 0u);
    EXPECT_EQ(VexaMCU_GetBase(1), 0x24000000u);
    EXPECT_EQ(VexaMCU_GetBase(2), 0x30000000u);
    // The largest value accepted; MalformedFilesFailCleanly has 65536 refused.
    EXPECT_EQ(VexaMCU_GetSRAMSize(), 65535);
    EXPECT_EQ(VexaMCU_GetDFlashSize(), 4);
    EXPECT_EQ(VexaMCU_GetRRamSize(), 16);
    EXPECT_EQ(VexaMCU_GetMCUIDSize(), 4);
}

TEST(ChipDbApi, UnknownIdsAndPartNumbersKeepTheSelection)
{
    Fixture fx;
    ASSERT_TRUE(chipdb::loadFile(fx.write("db.xml", kSmall)));
    // Selected first, so that the failed lookups below have a selection they could damage. The ID
    // after it differs from TestC's in the last byte only.
    ASSERT_EQ(VexaMCU_InitParaByPartNo("TestC"), 1);

    const unsigned char lastByteOff[8] = {0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x01, 0x03};
    const unsigned char erased[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(VexaMCU_InitParaByMCUID(lastByteOff), 0);
    EXPECT_EQ(VexaMCU_InitParaByMCUID(erased), 0);
    EXPECT_EQ(VexaMCU_InitParaByMCUID(nullptr), 0);
    // Part numbers match exactly: other case, a trailing blank, a shorter start and a longer name
    // are all refused.
    for (const char* partNo : {"", "testc", "TestC ", "Test", "TestCC"})
        EXPECT_EQ(VexaMCU_InitParaByPartNo(partNo), 0) << '"' << partNo << '"';
    EXPECT_EQ(VexaMCU_InitParaByPartNo(nullptr), 0);
    EXPECT_STREQ(VexaMCU_GetMCUPartNo(), "TestC");
    EXPECT_EQ(VexaMCU_GetFlashSize(), 128);

    // A 4-byte ID matches on its own bytes, whatever the reader left after them.
    const unsigned char shortId[8] = {0x11, 0x22, 0x33, 0x45, 0x00, 0x12, 0xFF, 0x7E};
    // The fourth byte decides: 0x45 is TestB, where TestA has 0x44. The last four bytes belong to
    // no ID in the table and must be ignored.
    ASSERT_EQ(VexaMCU_InitParaByMCUID(shortId), 1);
    EXPECT_STREQ(VexaMCU_GetMCUPartNo(), "TestB");
}

TEST(ChipDbApi, NothingSelectedReadsAsZero)
{
    Fixture fx;
    ASSERT_TRUE(chipdb::loadFile(fx.write("db.xml", kSmall)));
    ASSERT_EQ(VexaMCU_InitParaByPartNo("TestA"), 1);
    // A fresh thread has selected nothing, whatever this one did.
    std::thread([] {
        EXPECT_EQ(VexaMCU_GetMCUSeries(), 0);
        EXPECT_EQ(VexaMCU_GetFlashSize(), 0);
        EXPECT_EQ(VexaMCU_GetMCUIDSize(), 0);
        // Callers may use both pointers without a null check even before any selection. A failing
        // ASSERT leaves only the lambda, and the join below still runs.
        ASSERT_NE(VexaMCU_GetMCUID(), nullptr);
        ASSERT_NE(VexaMCU_GetMCUPartNo(), nullptr);
        EXPECT_STREQ(VexaMCU_GetMCUPartNo(), "");
        EXPECT_EQ(VexaMCU_GetBase(0), 0u);
    }).join();
}

// Batch ports identify their chips at the same time on their own threads.
TEST(ChipDbApi, EachThreadReadsBackItsOwnSelection)
{
    ASSERT_TRUE(chipdb::loadFile(shippedPath()));
    const std::vector<chipdb::ChipEntry> all = chipdb::entries();
    ASSERT_GE(all.size(), 4u);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the counters need no lock, and they are read
    // only after all threads have been joined.
    std::vector<int> mismatches(4, 0);
    for (size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2000; ++round) {
                // In any one round the four threads pick four different entries, which is why at
                // least four are required above. A selection shared between threads would soon
                // return another thread's chip.
                const chipdb::ChipEntry& e = all[(t + static_cast<size_t>(round)) % all.size()];
                if (VexaMCU_InitParaByMCUID(e.id.data()) != 1 || VexaMCU_GetMCUPartNo() != e.partNo
                    || VexaMCU_GetFlashSize() != e.flashSizeKB || VexaMCU_GetMCUSeries() != e.series)
                    ++mismatches[t];
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Texts handed out stay readable after another file replaces the table.
TEST(ChipDbApi, HandedOutTextsOutliveAReload)
{
    Fixture fx;
    ASSERT_TRUE(chipdb::loadFile(fx.write("db.xml", kSmall)));
    std::vector<char*> list(3, nullptr);
    ASSERT_EQ(VexaMCU_GetPartNoList(list.data()), 3);
    ASSERT_EQ(VexaMCU_InitParaByPartNo("TestB"), 1);
    // Raw pointers are kept on purpose, since a copy would survive the reload whatever the library
    // did with its own storage.
    const char* selectedName = VexaMCU_GetMCUPartNo();
    const unsigned char* selectedId = VexaMCU_GetMCUID();

    ASSERT_TRUE(chipdb::loadFile(shippedPath()));
    EXPECT_STREQ(list[0], "TestA");
    EXPECT_STREQ(list[2], "TestC");
    EXPECT_STREQ(selectedName, "TestB");
    EXPECT_EQ(selectedId[3], 0x45);
    // TestA is gone from the table, which proves the reload took effect while the old texts stayed
    // readable.
    EXPECT_EQ(VexaMCU_InitParaByPartNo("TestA"), 0);
}

struct BadFile {
    const char* name;
    std::string text;
    const char* errorPart;  // a piece of the error text that names the fault
};

// Wraps one MCU in a complete file. Passing the second argument replaces all the series
// attributes, so a case can drop or spoil one of them.
std::string oneMcu(const std::string& mcuAttributes, const std::string& seriesAttributes = "code=\"1\" Core=\"0\" Base=\"0x08000000\"")
{
    return "<VexaMCUDatabase><Series " + seriesAttributes + "><MCU " + mcuAttributes + "/></Series></VexaMCUDatabase>";
}

const std::string kGood =
    "PartNo=\"P1\" ID=\"01 02 03 04 05 06 07 08\" FlashSize=\"64\" DFlashSize=\"0\" RRamSize=\"0\" PageSize=\"1024\" "
    "PagePerSector=\"4\" PageNumber=\"64\" SRAMSize=\"8\" Bank1PageNumber=\"64\" Bank2PageNumber=\"0\"";

// Returns kGood with one attribute changed, or removed when the value is empty; a blank as value
// keeps the attribute, so a missing ID and an empty ID are separate cases. The attribute must
// occur in kGood. The search takes the first hit, and "FlashSize" is also the tail of
// "DFlashSize", so FlashSize has to stay ahead of DFlashSize there, just as PageNumber has to stay
// ahead of the bank counts.
std::string with(const std::string& attribute, const std::string& value)
{
    std::string text = kGood;
    const std::string key = attribute + "=\"";
    const size_t at = text.find(key);
    if (value.empty() && at != std::string::npos) {
        // Erases from the name through the closing quote, hence the + 1; the replacement below
        // leaves both quotes standing.
        const size_t end = text.find('"', at + key.size());
        return text.erase(at, end - at + 1);
    }
    const size_t end = text.find('"', at + key.size());
    return text.replace(at + key.size(), end - at - key.size(), value);
}

// A malformed file is refused as a whole, says why, and the table loaded
// before stays in service.
TEST(ChipDbApi, MalformedFilesFailCleanly)
{
    // Ends inside the second MCU tag, so each case adds that tag's attributes and the closing tags
    // itself.
    const std::string twoMcus = "<VexaMCUDatabase><Series code=\"1\" Core=\"0\" Base=\"0x08000000\"><MCU " + kGood
        + "/><MCU ";
    // Each case breaks one thing, so its error text can be tied to that fault. The size limit of
    // 4194304 KB is 4 GB, the whole 32-bit address space. In the last case the offset found in
    // kGood still fits because "P2" is as long as "P1", and 23 is eight two-digit bytes plus seven
    // blanks. A four-byte ID that starts a longer one is refused because a chip with the longer ID
    // would match both.
    const std::vector<BadFile> cases = {
        {"not xml", "<VexaMCUDatabase><Series code=\"1\">", "cannot read"},
        {"empty file", "", "cannot read"},
        {"wrong root", "<ChipList/>", "root element"},
        {"unknown element", "<VexaMCUDatabase><Chip/></VexaMCUDatabase>", "unexpected element"},
        {"unknown child", "<VexaMCUDatabase><Series code=\"1\"><Part/></Series></VexaMCUDatabase>", "unexpected element"},
        {"series without code", oneMcu(kGood, "Core=\"0\" Base=\"0x08000000\""), "code"},
        {"missing part number", oneMcu(with("PartNo", "")), "PartNo"},
        {"part number with a blank", oneMcu(with("PartNo", "Vexa A1")), "not allowed"},
        {"part number with a slash", oneMcu(with("PartNo", "../VexaA1")), "not allowed"},
        {"missing ID", oneMcu(with("ID", "")), "ID"},
        {"empty ID", oneMcu(with("ID", " ")), "ID is empty"},
        {"nine ID bytes", oneMcu(with("ID", "01 02 03 04 05 06 07 08 09")), "more than 8"},
        {"ID byte too big", oneMcu(with("ID", "01 102")), "hexadecimal byte"},
        {"ID byte not hex", oneMcu(with("ID", "01 0G")), "hexadecimal byte"},
        {"missing flash size", oneMcu(with("FlashSize", "")), "FlashSize"},
        {"negative flash size", oneMcu(with("FlashSize", "-64")), "FlashSize"},
        {"flash size with a unit", oneMcu(with("FlashSize", "64K")), "FlashSize"},
        {"flash size beyond int", oneMcu(with("FlashSize", "4294967296")), "FlashSize"},
        {"SRAM beyond 16 bits", oneMcu(with("SRAMSize", "65536")), "SRAMSize"},
        // Sizes beyond a 32-bit address space: their sums would overflow later.
        {"flash size of 2147483647 KB", oneMcu(with("FlashSize", "2147483647")), "\"FlashSize\" is not a number from 0 to 4194304"},
        {"RRAM size of 2147483647 KB", oneMcu(with("RRamSize", "2147483647")), "\"RRamSize\" is not a number from 0 to 4194304"},
        {"data flash past 4 GB", oneMcu(with("DFlashSize", "4194305")), "\"DFlashSize\" is not a number from 0 to 4194304"},
        {"page size 0", oneMcu(with("PageSize", "0")), "PageSize"},
        {"missing core", oneMcu(kGood, "code=\"1\" Base=\"0x08000000\""), "Core"},
        {"missing base", oneMcu(kGood, "code=\"1\" Core=\"0\""), "Base"},
        {"base beyond 32 bits", oneMcu(kGood, "code=\"1\" Core=\"0\" Base=\"0x108000000\""), "base address"},
        {"repeated part number", twoMcus + with("ID", "01 02 03 04 05 06 07 09") + "/></Series></VexaMCUDatabase>",
         "listed twice"},
        {"repeated ID", twoMcus + with("PartNo", "P2") + "/></Series></VexaMCUDatabase>", "told apart"},
        {"ID the start of another", twoMcus + with("PartNo", "P2").replace(kGood.find("ID=\"") + 4, 23, "01 02 03 04")
                                      + "/></Series></VexaMCUDatabase>",
         "told apart"},
    };

    Fixture fx;
    ASSERT_TRUE(chipdb::loadFile(fx.write("good.xml", kSmall)));
    int n = 0;
    for (const BadFile& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = fx.write("bad" + std::to_string(n++) + ".xml", c.text);
        std::string error;
        // Starts with one element, so a failed parse that cleared or extended the output would be
        // noticed.
        std::vector<chipdb::ChipEntry> untouched(1);
        EXPECT_FALSE(chipdb::parseFile(path, &untouched, &error));
        EXPECT_EQ(untouched.size(), 1u);
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        // Cleared so that loadFile() has to supply a text of its own and cannot pass on the one
        // from parseFile().
        error.clear();
        EXPECT_FALSE(chipdb::loadFile(path, &error));
        EXPECT_FALSE(error.empty());
        // Three entries and a selectable TestC mean that the table from good.xml is still in
        // service after each refused file.
        EXPECT_EQ(VexaMCU_GetMCUMapSize(), 3);
        EXPECT_EQ(VexaMCU_InitParaByPartNo("TestC"), 1);
    }
    std::string error;
    // path() only builds the name and creates nothing. A missing file gets the same "cannot read"
    // as one that is not XML.
    EXPECT_FALSE(chipdb::loadFile(fx.path("absent.xml"), &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;

    // The good template itself loads, so each case above fails for its own fault.
    std::vector<chipdb::ChipEntry> one;
    ASSERT_TRUE(chipdb::parseFile(fx.write("template.xml", oneMcu(kGood)), &one, &error)) << error;
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].partNo, "P1");
    // 4 GB is still a size.
    std::string whole = with("FlashSize", "4194304");
    // with() starts from kGood each time and cannot be chained, so the second attribute is
    // replaced by hand.
    whole.replace(whole.find("RRamSize=\""), std::string("RRamSize=\"0\"").size(), "RRamSize=\"4194304\"");
    ASSERT_TRUE(chipdb::parseFile(fx.write("whole.xml", oneMcu(whole)), &one, &error)) << error;
    // one still held the template's entry, with 64 KB, so this also shows that a successful parse
    // does not leave the old entry in front.
    EXPECT_EQ(one[0].flashSizeKB, 4194304);
    EXPECT_EQ(one[0].rramSizeKB, 4194304);
}

} // namespace
