/*
 * Checks that settings stored in INI files survive a write and a fresh read, and that failed
 * writes are reported without harm to the old file. The fixture points AppPaths at a temporary
 * directory, and ConfigInfo and Config objects built without a path then resolve their files
 * there. Tests usually write through one object and read back through a second one, or through a
 * raw QSettings, so the file itself is checked and not just an object's memory. The path overrides
 * are process-wide state, so they must be set before such an object is built and cleared
 * afterwards.
 */
#include "TestTools.h"
#include "operations/AppPaths.h"
#include "operations/Config.h"
#include "operations/ConfigInfo.h"

#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with its own empty
// directory, which QTemporaryDir deletes when the fixture is destroyed.
class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, so no test runs against an invalid
        // directory.
        ASSERT_TRUE(dir.isValid());
        AppPaths::setOverrides(dir.filePath("program"), dir.filePath("config"));
        // The program directory must exist: AppPaths falls back to the config directory when it is
        // missing, and iniPath() would then name the wrong file.
        QDir().mkpath(dir.filePath("program"));
    }
    // Empty strings switch the overrides off. Without this, later tests would still resolve paths
    // inside a deleted directory.
    void TearDown() override { AppPaths::setOverrides(QString(), QString()); }
    QString iniPath() const { return dir.filePath("program/ConfigInfo.ini"); }
    QTemporaryDir dir;
};

// Builds one distinct value per key, for example "COM-UART:PortName", so a value that lands under
// the wrong key or section shows up in a comparison.
QStringList valuesFor(const QStringList& keys, const QString& tag)
{
    QStringList v;
    for (const QString& k : keys)
        v << tag + ":" + k;
    return v;
}

} // namespace

TEST_F(SettingsStore, FreshDirectoryReadsEmptyAndFirstWriteCreatesTheFile)
{
    ConfigInfo cfg;
    EXPECT_EQ(cfg.path(), iniPath());
    EXPECT_TRUE(cfg.readSection("PROTOCOL").isEmpty());
    EXPECT_TRUE(cfg.readGroup(0, 0).isEmpty());
    EXPECT_TRUE(cfg.value("CONFIG", "JumpSleep").isEmpty());
    // Three reads have run by now, and none of them may leave a file behind.
    EXPECT_FALSE(QFileInfo::exists(iniPath()));
    ASSERT_TRUE(cfg.writeSection("PROTOCOL", {"UART", "COM"}));
    EXPECT_TRUE(QFileInfo::exists(iniPath()));
    EXPECT_EQ(cfg.readSection("PROTOCOL"), QStringList({"UART", "COM"}));
}

TEST_F(SettingsStore, EverySectionAndKeyRoundTrips)
{
    // Section names are matched exactly. "MUlTIPLE" has a lowercase l here, and the spelling
    // "MULTIPLE" yields no keys in the next test, so do not tidy it.
    const QStringList sections{"PROTOCOL",       "COM-UART",      "COM-I2C",       "COM-LIN",
                               "ISPBRIDGE-UART", "ISPBRIDGE-I2C", "ISPBRIDGE-CAN", "ISPBRIDGE-SPI",
                               "DOWNLOAD",       "MUlTIPLE",      "SUPERBATCH"};
    {
        ConfigInfo cfg;
        for (const QString& s : sections) {
            const QStringList keys = cfg.keyList(s);
            ASSERT_FALSE(keys.isEmpty()) << s.toStdString();
            ASSERT_TRUE(cfg.writeSection(s, valuesFor(keys, s))) << cfg.lastError().toStdString();
        }
        ASSERT_TRUE(cfg.setValue("OSPIX_PIN_CONFIG", "CLK", "PA3"));
        ASSERT_TRUE(cfg.setValue("OSPIX_PIN_CONFIG", "CS", "PB1"));
        // Texts with commas, blanks, quotes and non-ASCII letters come back as they were.
        ASSERT_TRUE(cfg.setValue("DOWNLOAD", "PartNo", "Vexa, \"A\" µ 1"));
    }
    ConfigInfo again;  // a new instance reads the file
    for (const QString& s : sections) {
        QStringList expected = valuesFor(again.keyList(s), s);
        // PartNo is the third DOWNLOAD key, after EraseNum and Jump, so index 2 holds the text
        // that setValue() wrote over the generated one.
        if (s == "DOWNLOAD")
            expected[2] = "Vexa, \"A\" µ 1";
        EXPECT_EQ(again.readSection(s), expected) << s.toStdString();
        const QStringList keys = again.keyList(s);
        for (int i = 0; i < keys.size(); ++i)
            EXPECT_EQ(again.value(s, keys[i]), expected[i]);
    }
    // These two were stored one at a time with setValue(), yet readSection() returns them as a
    // list with CLK before CS.
    EXPECT_EQ(again.readSection("OSPIX_PIN_CONFIG"), QStringList({"PA3", "PB1"}));

    // The key names in the file are the ones other tools see.
    QSettings raw(iniPath(), QSettings::IniFormat);
    EXPECT_EQ(raw.value("SUPERBATCH/RTSDTR").toString(), QString("SUPERBATCH:RTSDTR"));
    EXPECT_EQ(raw.value("COM-UART/PortName").toString(), QString("COM-UART:PortName"));
    const QStringList batch = again.readSection("SUPERBATCH");
    // Positions are part of the contract, as callers index the list. By character code 'T' (84)
    // comes before 'e' (101), so RTSDTR precedes ReadProtection; an order that ignores case would
    // swap them.
    EXPECT_EQ(batch[10], QString("SUPERBATCH:RTSDTR"));
    EXPECT_EQ(batch[11], QString("SUPERBATCH:ReadProtection"));
}

TEST_F(SettingsStore, GroupsAndKeyListsByName)
{
    ConfigInfo cfg;
    struct Case {
        int kind, link;
        const char* group;
    };
    // The last three rows are out of range: kinds 3 and -1 and link 10 have no group and give an
    // empty name.
    const Case cases[] = {{0, 0, "COM-UART"},       {0, 1, "COM-I2C"},        {0, 8, "COM-OSPI"},
                          {1, 2, "USB-DFU"},        {1, 3, "USB-DFU IAP Ex"}, {1, 4, "USB-HID IAP"},
                          {2, 0, "ISPBRIDGE-UART"}, {2, 1, "ISPBRIDGE-I2C"},  {2, 6, "ISPBRIDGE-LIN"},
                          {2, 5, "ISPBRIDGE-CAN"},  {2, 9, "ISPBRIDGE-SPI"},  {3, 0, ""},
                          {-1, 0, ""},              {0, 10, ""}};
    for (const Case& c : cases)
        EXPECT_EQ(cfg.groupName(c.kind, c.link), QString(c.group)) << c.kind << "/" << c.link;

    const QStringList com{"BaudRate", "DataBits", "OldIIC", "Parity", "PortName", "StopBits", "TimeOut"};
    EXPECT_EQ(cfg.keyList("COM-I2C"), com);
    // An unknown name that begins with "COM" still gets the serial keys, while the lowercase
    // "com-UART" below gets none.
    EXPECT_EQ(cfg.keyList("COMX"), com);
    EXPECT_TRUE(cfg.keyList("com-UART").isEmpty());
    EXPECT_EQ(cfg.keyList("ISPBRIDGE-CAN"), QStringList({"BaudRate", "Clock", "Voltage"}));
    EXPECT_EQ(cfg.keyList("DOWNLOAD"), QStringList({"EraseNum", "Jump", "PartNo", "StartAddr", "Verify"}));
    EXPECT_TRUE(cfg.keyList("MULTIPLE").isEmpty());
    EXPECT_EQ(cfg.keyList("SUPERBATCH").size(), 18);

    // Every link keeps its own group: adapter LIN does not overwrite adapter
    // I2C, serial OSPI overwrites no other serial link; the USB groups store nothing.
    ASSERT_TRUE(cfg.writeGroup(2, 1, {"", "400kHZ", "3.3V"}));
    ASSERT_TRUE(cfg.writeGroup(2, 6, {"19200", "", "3.3V"}));
    EXPECT_EQ(cfg.readGroup(2, 1), QStringList({"", "400kHZ", "3.3V"}));
    EXPECT_EQ(cfg.readGroup(2, 6), QStringList({"19200", "", "3.3V"}));
    QStringList uart = com;
    // Index 4 is PortName in the serial key order. The other positions simply store their own key
    // name as the value.
    uart[4] = "ttyUSB0";
    ASSERT_TRUE(cfg.writeGroup(0, 0, uart));
    ASSERT_TRUE(cfg.writeGroup(0, 1, com));
    QStringList ospi = com;
    ospi[4] = "ttyUSB7";
    ASSERT_TRUE(cfg.writeGroup(0, 8, ospi));
    EXPECT_EQ(cfg.readSection("COM-OSPI"), ospi);
    EXPECT_EQ(cfg.readGroup(0, 0), uart);
    EXPECT_EQ(cfg.readGroup(0, 1), com);
    // Compares each pair of links 0 to 9 within a kind, 45 pairs for each of 3 kinds. A name
    // shared by two links, even an empty one, fails here.
    for (int link = 0; link <= 9; ++link)
        for (int other = 0; other < link; ++other)
            for (int kind = 0; kind <= 2; ++kind)
                EXPECT_NE(cfg.groupName(kind, link), cfg.groupName(kind, other)) << kind << ":" << link << "/" << other;
    // The write returns true although nothing is kept, so success here does not mean that the
    // values can be read back.
    ASSERT_TRUE(cfg.writeGroup(1, 2, {"a", "b"}));
    EXPECT_TRUE(cfg.readGroup(1, 2).isEmpty());

    // A fourth value for the three ISPBRIDGE keys is dropped.
    ASSERT_TRUE(cfg.writeGroup(2, 0, {"115200", "100kHz", "5.0V", "extra"}));
    EXPECT_EQ(cfg.readGroup(2, 0), QStringList({"115200", "100kHz", "5.0V"}));

    // Only the exact texts "1" and "2" count. "01" gives 0, which shows that the text is compared
    // and not parsed as a number.
    const std::pair<const char*, int> tri[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"3", 0}, {"", 0}, {"01", 0}};
    for (const auto& t : tri)
        EXPECT_EQ(ConfigInfo::triState(t.first), t.second) << t.first;
    EXPECT_TRUE(ConfigInfo::isOne("1"));
    EXPECT_FALSE(ConfigInfo::isOne("01"));
    EXPECT_FALSE(ConfigInfo::isOne(""));
}

TEST_F(SettingsStore, MissingKeysNeverShiftTheValuesAfterThem)
{
    {
        ConfigInfo cfg;
        ASSERT_TRUE(cfg.writeSection("DOWNLOAD", {"1", "1", "VexaA100", "08000000", "0"}));
    }
    {
        QSettings raw(iniPath(), QSettings::IniFormat);
        raw.remove("DOWNLOAD/Jump");
        raw.setValue("DOWNLOAD/Extra", "x");  // a key the store does not know
        // Flushes the edit to disk before the next ConfigInfo is built and reads the file.
        raw.sync();
    }
    ConfigInfo cfg;
    const QStringList v = cfg.readSection("DOWNLOAD");
    // The list keeps one slot per known key. The removed Jump leaves an empty text at index 1 and
    // Extra is ignored, so PartNo stays at index 2 instead of sliding forward.
    ASSERT_EQ(v.size(), 5);
    EXPECT_EQ(v[0], QString("1"));
    EXPECT_EQ(v[1], QString());
    EXPECT_EQ(v[2], QString("VexaA100"));
    EXPECT_EQ(v[3], QString("08000000"));

    // A short list stores the positions it has and leaves the others.
    ASSERT_TRUE(cfg.writeSection("DOWNLOAD", {"2", "0"}));
    // The two values go to EraseNum and Jump, so the key removed above is back, and positions 2 to
    // 4 keep what the first write stored.
    EXPECT_EQ(cfg.readSection("DOWNLOAD"), QStringList({"2", "0", "VexaA100", "08000000", "0"}));

    // A hand-written value with a comma is one text.
    {
        // The block ends the life of the QFile, which closes and flushes it before the new
        // ConfigInfo reads the file.
        QFile f(iniPath());
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("\n[CONFIG]\nJumpSleep=250\nNote=a, b\n");
    }
    ConfigInfo reread;
    EXPECT_EQ(reread.value("CONFIG", "JumpSleep"), QString("250"));
    // QSettings parses an unquoted comma as a string list, and toString() on a list of two is
    // empty, so the store has to put the parts together again.
    EXPECT_EQ(reread.value("CONFIG", "Note"), QString("a, b"));
}

TEST_F(SettingsStore, FailedWritesAreReported)
{
    // A regular file where the settings file's folder would be.
    const QString blocker = dir.filePath("blocker");
    ASSERT_TRUE(TestTools::writeAll(blocker, "x"));
    ConfigInfo cfg(blocker + "/ConfigInfo.ini");
    EXPECT_FALSE(cfg.writeSection("PROTOCOL", {"UART", "COM"}));
    EXPECT_FALSE(cfg.lastError().isEmpty());
    EXPECT_FALSE(cfg.setValue("OSPIX_PIN_CONFIG", "CLK", "PA3"));
    EXPECT_FALSE(cfg.setValue("", "CLK", "PA3"));

    // A good write afterwards on a good store reports success again.
    ConfigInfo good;
    EXPECT_TRUE(good.setValue("OSPIX_PIN_CONFIG", "CLK", "PA3"));
    EXPECT_TRUE(good.lastError().isEmpty());
}

TEST(AppPaths, ProgramDirectoryWhenWritableElseUserConfig)
{
    // This test does not use the fixture, so it sets and clears the overrides itself.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    AppPaths::setOverrides(dir.path(), dir.filePath("cfg"));
    EXPECT_EQ(AppPaths::filePath("ConfigInfo.ini"), dir.filePath("ConfigInfo.ini"));
    // "missing" is never created, so the program directory cannot be written to and the lookup
    // moves to the user directory.
    AppPaths::setOverrides(dir.filePath("missing"), dir.filePath("cfg"));
    EXPECT_EQ(AppPaths::filePath("ConfigInfo.ini"), dir.filePath("cfg/ConfigInfo.ini"));
    // The test never makes this folder; AppPaths has to create it so that a file can be written
    // there.
    EXPECT_TRUE(QFileInfo(dir.filePath("cfg")).isDir());
    AppPaths::setOverrides(QString(), QString());
    EXPECT_FALSE(AppPaths::programDir().isEmpty());
    EXPECT_TRUE(AppPaths::userConfigDir().endsWith("/VexaMarrowProgrammer"));
}

TEST_F(SettingsStore, ExtendConfigurationFileRoundTrip)
{
    const QString path = dir.filePath("program/QzExtendConfig.ini");
    {
        Config fresh;
        EXPECT_EQ(fresh.fileName(), path);
        EXPECT_TRUE(fresh.sendData.isEmpty());
        EXPECT_TRUE(fresh.receiveData.isEmpty());
        EXPECT_TRUE(fresh.waitTime.isEmpty());
        EXPECT_FALSE(Config::fileExists(path)) << "loading creates no file";
        fresh.sendData = "7F 01";
        fresh.receiveData = "79 1F, 79 00";
        fresh.waitTime = "200";
        ASSERT_TRUE(fresh.saveExtendConfig()) << fresh.lastError().toStdString();
    }
    EXPECT_TRUE(Config::fileExists(path));
    {
        QSettings raw(path, QSettings::IniFormat);
        EXPECT_EQ(raw.value("ExtendConfig/SendData").toString(), QString("7F 01"));
        // Adds a foreign section, which the later save must leave in place.
        raw.setValue("Other/Keep", "me");
        raw.sync();
    }
    Config loaded;
    EXPECT_EQ(loaded.sendData, QString("7F 01"));
    EXPECT_EQ(loaded.receiveData, QString("79 1F, 79 00"));
    EXPECT_EQ(loaded.waitTime, QString("200"));

    loaded.sendData = QString(1500, QChar('A'));
    ASSERT_TRUE(loaded.saveExtendConfig());
    Config cut;
    // Of the 1500 characters saved, 1023 come back, so longer data is cut without an error: the
    // save above returned true.
    EXPECT_EQ(cut.sendData, QString(1023, QChar('A')));
    QSettings raw(path, QSettings::IniFormat);
    EXPECT_EQ(raw.value("Other/Keep").toString(), QString("me")) << "other sections stay";

    // A hand-made file reads as written, commas and all.
    const QString hand = dir.filePath("hand.ini");
    ASSERT_TRUE(TestTools::writeAll(hand, "[ExtendConfig]\r\nSendData=7F\r\nReceiveData=79,1F\r\nWaitTime=10\r\n"));
    Config handMade(hand);
    EXPECT_EQ(handMade.sendData, QString("7F"));
    // The file holds "79,1F" and the loaded text has a blank after the comma, so spacing around
    // commas is normalised rather than kept.
    EXPECT_EQ(handMade.receiveData, QString("79, 1F"));
    EXPECT_EQ(handMade.waitTime, QString("10"));

    // A save that cannot write says so.
    const QString blocker = dir.filePath("blocker");
    ASSERT_TRUE(TestTools::writeAll(blocker, "x"));
    Config broken(blocker + "/QzExtendConfig.ini");
    broken.sendData = "7F";
    EXPECT_FALSE(broken.saveExtendConfig());
    EXPECT_FALSE(broken.lastError().isEmpty());
}

// Past the process's file-size limit a settings write fails and says so; the
// program lives on (SIGXFSZ would end it) and the old file stays.
TEST_F(SettingsStore, WritesPastTheSizeLimitAreReportedAndKeepTheOldFile)
{
    ConfigInfo first;
    ASSERT_TRUE(first.writeSection("PROTOCOL", {"UART", "COM"})) << first.lastError().toStdString();
    Config extend;
    extend.sendData = "7F";
    ASSERT_TRUE(extend.saveExtendConfig()) << extend.lastError().toStdString();
    const QString extendPath = dir.filePath("program/QzExtendConfig.ini");
    // Byte copies taken before the failing writes, so that even a partial rewrite would be noticed
    // at the end.
    const QByteArray oldSettings = TestTools::readAll(iniPath());
    const QByteArray oldExtend = TestTools::readAll(extendPath);

    // The lowered limit holds for a whole process, so it is set in a child and the test program
    // stays unaffected. The child returns its findings as text, and an empty text means no
    // problem.
    const TestTools::ChildOutcome o = TestTools::runInChild([&] {
        ::signal(SIGXFSZ, SIG_DFL);
        struct rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        // Only the soft limit is lowered, to 512 bytes, which needs no privilege.
        limit.rlim_cur = 512;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return QStringLiteral("the size limit cannot be set");
        QStringList problems;
        ConfigInfo cfg;
        // The 2000 characters alone exceed 512 bytes, so the write cannot fit. It must return
        // false and also set an error text.
        if (cfg.writeSection("PROTOCOL", {QString(2000, 'U'), "COM"}) || cfg.lastError().isEmpty())
            problems << QStringLiteral("the settings write reported success");
        // The same object is asked again: after a failed write it must return the old values, not
        // the rejected ones.
        if (cfg.readSection("PROTOCOL") != QStringList({"UART", "COM"}))
            problems << QStringLiteral("the store reads what was not saved");
        Config big;
        // 1000 characters stay below the 1023 that a Config keeps, so they are not cut, yet they
        // are well past the 512-byte limit.
        big.sendData = QString(1000, 'A');
        if (big.saveExtendConfig() || big.lastError().isEmpty())
            problems << QStringLiteral("the extend configuration save reported success");
        return problems.join(QStringLiteral("; "));
    });
    EXPECT_TRUE(o.ended) << "the write ended the program (signal " << o.signal << ")";
    EXPECT_TRUE(o.text.isEmpty()) << o.text.toStdString();
    EXPECT_EQ(TestTools::readAll(iniPath()), oldSettings);
    EXPECT_EQ(TestTools::readAll(extendPath), oldExtend);
}
