// The serial link page and its extend-configuration dialog.
#include "TestSupport.h"
#include "operations/AppPaths.h"
#include "operations/Config.h"
#include "ui/COM_Tab.h"
#include "ui/ExtendConfigDlg.h"
#include "ui/serialPortList.h"

#include <QScopeGuard>
#include <atomic>
#include <QCheckBox>
#include <QKeyEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using testsupport::ScopedPrompts;
using testsupport::waitFor;

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

TEST(ComTabTest, ParseHexBytes)
{
    const struct {
        const char* text;
        QByteArray expected;
    } table[] = {
        {"AA 55 1", bytes({0xAA, 0x55, 0x01})},
        {"AA 123 BB", bytes({0xAA, 0xBB})},
        {"  7f   80 ", bytes({0x7F, 0x80})},
        {"zz 01", bytes({0x00, 0x01})},
        {"", QByteArray()},
        {"abc def", QByteArray()},
        // Line breaks and tabs of the multi-line reply field separate bytes too.
        {"79\n1F\t7A\r\n", bytes({0x79, 0x1F, 0x7A})},
    };
    for (const auto& t : table)
        EXPECT_EQ(COM_Tab::parseHexBytes(QString::fromLatin1(t.text)), t.expected) << t.text;

    // Never writes past the caller's room.
    unsigned char out[3] = {0, 0, 0xEE};
    EXPECT_EQ(COM_Tab::parseHexBytes("01 02 03 04", out, 2), 2);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x02);
    EXPECT_EQ(out[2], 0xEE);
    // More parts than the exchange carries are cut at its limit.
    QString many;
    for (int i = 0; i < COM_Tab::kMaxExchangeBytes + 10; ++i)
        many += QStringLiteral("5A ");
    EXPECT_EQ(COM_Tab::parseHexBytes(many).size(), COM_Tab::kMaxExchangeBytes);
}

TEST(ComTabTest, RepliesMatchAndShowInTheLabel)
{
    COM_Tab page;
    page.GetConfigData("7F", "79, 1F 79");
    EXPECT_EQ(page.sendData(), bytes({0x7F}));
    EXPECT_EQ(page.expectedReplies(), QList<QByteArray>({bytes({0x79}), bytes({0x1F, 0x79})}));
    EXPECT_EQ(page.longestReplyLength(), 2);

    const struct {
        QByteArray reply;
        int matched;
        const char* shown;
    } table[] = {
        {bytes({0x79}), 1, "Rec:79 "},
        {bytes({0x1F, 0x79}), 1, "Rec:1F 79 "},
        {bytes({0x79, 0x1F}), 0, "Rec:79 1F "},
        {bytes({0x1F}), 0, "Rec:1F "},
        {QByteArray(), 0, "timeout"},
    };
    for (const auto& t : table) {
        EXPECT_EQ(page.matchReply(reinterpret_cast<const unsigned char*>(t.reply.constData()), t.reply.size()),
                  t.matched)
            << t.shown;
        EXPECT_EQ(page.recText(), QString::fromLatin1(t.shown));
    }

    // A reply list typed with line breaks, as the multi-line field invites.
    page.GetConfigData("7F", "79,\n1F 79\n");
    EXPECT_EQ(page.expectedReplies(), QList<QByteArray>({bytes({0x79}), bytes({0x1F, 0x79})}));

    // New data replace the old ones entirely.
    page.GetConfigData("01 02", "AA");
    EXPECT_EQ(page.sendData(), bytes({0x01, 0x02}));
    EXPECT_EQ(page.expectedReplies(), QList<QByteArray>({bytes({0xAA})}));
    EXPECT_EQ(page.longestReplyLength(), 1);
    unsigned char buffer[1] = {0};
    int sent = -1, longest = -1, wait = -1;
    page.getExtendConfig(buffer, 1, sent, longest, wait);
    EXPECT_EQ(sent, 1) << "copy bounded by the caller's buffer";
    EXPECT_EQ(buffer[0], 0x01);
}

TEST(ComTabTest, SerialParamsAndSettingsList)
{
    COM_Tab page;
    page.onNewPortList({"COM12", "ttyUSB0"});
    auto* baud = page.findChild<QComboBox*>("ComboBox_BaudRate");
    auto* timeout = page.findChild<QComboBox*>("ComboBox_Timeout");
    auto* parity = page.findChild<QComboBox*>("ComboBox_Parity");
    ASSERT_TRUE(baud && timeout && parity);
    // Defaults: 57600 baud, even parity, 5 s.
    EXPECT_EQ(page.getSettingsList(), QStringList({"57600", "8", "0", "EVEN", "COM12", "1", "5"}));
    EXPECT_EQ(page.getBootOption(), 0);

    int port = -1, rate = -1, bits = -1, par = -1, tmo = -1, dl = -1;
    double stop = -1;
    page.getSerialParams(port, rate, bits, par, stop, tmo, dl);
    EXPECT_EQ(port, 12);
    EXPECT_EQ(rate, 57600);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(par, 2);
    EXPECT_DOUBLE_EQ(stop, 1.0);
    EXPECT_EQ(tmo, 5000);
    EXPECT_EQ(dl, 16);

    baud->setCurrentText("250000");
    QString name;
    page.getSerialParamsByName(name, rate, bits, par, stop, tmo, dl);
    EXPECT_EQ(rate, 250000);
    baud->setCurrentText("abc");
    page.getSerialParamsByName(name, rate, bits, par, stop, tmo, dl);
    EXPECT_EQ(rate, 0);

    // Only a list of exactly seven entries applies.
    const QStringList before = page.getSettingsList();
    page.setSettingsList({"115200", "8", "1", "ODD", "ttyUSB0", "1.5"});
    page.setSettingsList({"115200", "8", "1", "ODD", "ttyUSB0", "1.5", "10", "x"});
    EXPECT_EQ(page.getSettingsList(), before);
    page.setSettingsList({"115200", "8", "1", "ODD", "ttyUSB0", "1.5", "10"});
    EXPECT_EQ(page.getSettingsList(), QStringList({"115200", "8", "1", "ODD", "ttyUSB0", "1.5", "10"}));
    EXPECT_EQ(page.oldIIC(), 1);
    page.getSerialParamsByName(name, rate, bits, par, stop, tmo, dl);
    EXPECT_EQ(name, QStringLiteral("ttyUSB0"));
    EXPECT_DOUBLE_EQ(stop, 1.5);
    EXPECT_EQ(tmo, 10000);
    page.setSettingsList({"115200", "8", "0", "ODD", "gone", "2", "120"});
    EXPECT_EQ(page.oldIIC(), 0);
    page.getSerialParamsByName(name, rate, bits, par, stop, tmo, dl);
    EXPECT_EQ(name, QStringLiteral("ttyUSB0")) << "a port that is not present leaves the selection";
    EXPECT_EQ(tmo, 120000);
}

TEST(ComTabTest, PortListTogglesAndKeepsATypedPath)
{
    COM_Tab page;
    auto* ports = page.findChild<QComboBox*>("ComboBox_PortName");
    ASSERT_NE(ports, nullptr);
    QString name;
    int rate, bits, par, tmo, dl, number;
    double stop;
    page.getSerialParams(number, rate, bits, par, stop, tmo, dl);
    EXPECT_EQ(number, 0) << "no port: number 0";
    page.getSerialParamsByName(name, rate, bits, par, stop, tmo, dl);
    EXPECT_TRUE(name.isEmpty());

    page.onNewPortList({"ttyS0", "ttyS1"});
    ports->setCurrentIndex(1);
    page.onNewPortList({"ttyS1"}); // ttyS1 went away
    EXPECT_EQ(page.knownPorts(), QStringList({"ttyS0"}));
    EXPECT_EQ(ports->currentText(), QStringLiteral("ttyS0"));
    page.onNewPortList({"ttyS1"}); // and came back: appended at the end
    EXPECT_EQ(page.knownPorts(), QStringList({"ttyS0", "ttyS1"}));

    // A typed pseudo-terminal path survives a list update.
    ports->setEditText("/dev/pts/7");
    page.onNewPortList({"ttyUSB3"});
    page.getSerialParamsByName(name, rate, bits, par, stop, tmo, dl);
    EXPECT_EQ(name, QStringLiteral("/dev/pts/7"));
    EXPECT_EQ(ports->count(), 3);
}

// The page is a QDialog only by descent: Escape in one of its boxes must not
// reject it, which would hide the whole page inside its tab.
TEST(ComTabTest, EscapeDoesNotHideThePage)
{
    QTabWidget tabs; // hosted as the single-device page hosts it
    auto* page = new COM_Tab;
    tabs.addTab(page, QStringLiteral("COM"));
    tabs.show();
    ASSERT_FALSE(page->isHidden());
    for (const char* name : {"ComboBox_PortName", "ComboBox_Parity", "ComboBox_BootOption"}) {
        auto* box = page->findChild<QComboBox*>(name);
        ASSERT_NE(box, nullptr) << name;
        QWidget* target = box->lineEdit() ? static_cast<QWidget*>(box->lineEdit()) : box;
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &escape);
        EXPECT_FALSE(page->isHidden()) << name;
        EXPECT_EQ(page->result(), 0) << name;
    }
}

TEST(ComTabTest, PortListFollowsTheWatcher)
{
    // The shared watcher reports changes against the last list it saw, which a
    // repeated run may have left holding this test's names: each run has its own.
    static int run = 0;
    ++run;
    const QString fake0 = QStringLiteral("ttyFAKE%1_0").arg(run);
    const QString fake1 = QStringLiteral("ttyFAKE%1_1").arg(run);
    const QString fake2 = QStringLiteral("ttyFAKE%1_2").arg(run);
    QStringList present = {fake0, fake1};
    QMutex mutex;
    serialPortList* watcher = serialPortList::instance(200);
    // The shared watcher outlives this test: whatever fails below, it must
    // not go on calling into this test's stack.
    const auto restore = qScopeGuard([watcher] {
        watcher->stop();
        watcher->setPortSource({});
    });
    // The shared watcher remembers the last list it saw (an earlier run of
    // this test leaves one): start it from an empty bus, two scans deep.
    std::atomic<int> emptyScans{0};
    watcher->setPortSource([&emptyScans] {
        ++emptyScans;
        return QStringList();
    });
    watcher->start();
    ASSERT_TRUE(waitFor([&] { return emptyScans.load() >= 2; }));
    watcher->stop();
    watcher->setPortSource([&] {
        QMutexLocker lock(&mutex);
        return present;
    });
    COM_Tab page;
    watcher->start();
    // Names the watcher reported before (another receiver's) may come along; ours must.
    ASSERT_TRUE(waitFor([&] {
        return page.knownPorts().contains(fake0) && page.knownPorts().contains(fake1);
    }));
    {
        QMutexLocker lock(&mutex);
        present = QStringList{fake1, fake2};
    }
    ASSERT_TRUE(waitFor([&] { return page.knownPorts().contains(fake2); }));
    EXPECT_FALSE(page.knownPorts().contains(fake0));
    EXPECT_TRUE(page.knownPorts().contains(fake1));
    EXPECT_EQ(page.knownPorts().indexOf(fake2), page.knownPorts().size() - 1) << "arrivals go to the end";
}

// Extend-configuration dialog, driven through the dialog seam.
class ExtendConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        AppPaths::setOverrides(dir.path(), dir.path());
    }
    void TearDown() override { AppPaths::setOverrides(QString(), QString()); }

    // Fills the dialog's fields, then presses OK or the close button.
    static int fill(QDialog* dlg, const QString& send, const QString& receive, const QString& wait, bool ok)
    {
        dlg->findChild<QLineEdit*>("lEdit_SendData")->setText(send);
        dlg->findChild<QPlainTextEdit*>("lEdit_ReceiveData")->setPlainText(receive);
        dlg->findChild<QLineEdit*>("lEdit_WaitTime")->setText(wait);
        dlg->findChild<QPushButton*>(ok ? "Btn_OK" : "btnMenu_Close")->click();
        return dlg->result();
    }

    QTemporaryDir dir;
};

TEST_F(ExtendConfigTest, AcceptedDataReachThePageAndPersist)
{
    ScopedPrompts prompts;
    COM_Tab page;
    auto* box = page.findChild<QCheckBox*>("checkBox_ExtendConfig");
    prompts.onDialog([](QDialog* d) { return fill(d, "5A A5", "79, 1F 79", "250", true); });
    box->click();
    EXPECT_TRUE(page.isExtendConfigChecked());
    EXPECT_EQ(page.sendData(), bytes({0x5A, 0xA5}));
    EXPECT_EQ(page.longestReplyLength(), 2);
    EXPECT_EQ(page.waitTime(), 250);
    EXPECT_TRUE(prompts.messages.empty());

    Config stored;
    EXPECT_EQ(stored.sendData, QStringLiteral("5A A5"));
    EXPECT_EQ(stored.receiveData, QStringLiteral("79, 1F 79"));
    EXPECT_EQ(stored.waitTime, QStringLiteral("250"));

    // Reopening shows the last texts; a bad wait time reads as 0.
    box->click(); // unchecking does nothing else
    QString shownSend;
    prompts.onDialog([&](QDialog* d) {
        shownSend = d->findChild<QLineEdit*>("lEdit_SendData")->text();
        return fill(d, "01", "02", "abc", true);
    });
    box->click();
    EXPECT_EQ(shownSend, QStringLiteral("5A A5"));
    EXPECT_EQ(page.waitTime(), 0);
    EXPECT_EQ(page.sendData(), bytes({0x01}));
}

TEST_F(ExtendConfigTest, RefusedOrClosedDialogUnchecksButSavesTheTexts)
{
    ScopedPrompts prompts;
    COM_Tab page;
    auto* box = page.findChild<QCheckBox*>("checkBox_ExtendConfig");
    EXPECT_FALSE(Config::fileExists(dir.filePath(Config::kFileName)));

    // Empty reply: refused, dialog stays open; then closed by the title button.
    prompts.onDialog([](QDialog* d) {
        fill(d, "7F", "", "10", true);
        if (d->result() == QDialog::Accepted)
            return int(QDialog::Accepted);
        return fill(d, "7F", "", "10", false);
    });
    box->click();
    EXPECT_EQ(prompts.texts(), QStringList({"Please input valid data!"}));
    EXPECT_EQ(prompts.messages.front().title, QStringLiteral("Tips"));
    EXPECT_FALSE(page.isExtendConfigChecked());
    EXPECT_TRUE(page.sendData().isEmpty());
    EXPECT_EQ(page.waitTime(), 10) << "the wait time is taken before the check";

    Config stored;
    EXPECT_EQ(stored.sendData, QStringLiteral("7F"));
    EXPECT_TRUE(stored.receiveData.isEmpty());
}

} // namespace
