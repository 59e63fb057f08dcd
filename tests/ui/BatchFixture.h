/*
 * Gives each batch test a fresh page and as many simulated chips as it asks for, and drives the
 * page through its widgets as a user would. A test adds chips, writes an image into the temporary
 * directory, names it in the page and clicks start, then waits for each port's remark and compares
 * the chip's flash with the image. The path overrides, the sleep hook and the logger are shared by
 * the whole process, so TearDown puts them back for the next test. The page is destroyed before
 * the chips whose ports it uses.
 */
#pragma once
// The batch page against several simulated chips, each on its own
// pseudo-terminal with its line paced at 115200 baud.
#include "SimParts.h"
#include "TestSupport.h"
#include "operations/AppPaths.h"
#include "platform/Log.h"
#include "platform/Sleep.h"
#include "tests/common/DataCopy.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"
#include "ui/batch/Skylark_TabDlg.h"
#include "ui/LogWidget.h"
#include "ui/batch/serialportHelper.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QRadioButton>
#include <QProgressBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace batchtest {

constexpr uint32_t kFlashBase = 0x08000000u;
constexpr int kPacedBaud = 115200;
// The pause between handshake attempts for tests where every attempt of a
// port fails: the count of attempts, not their pace, is what is checked.
constexpr int kRetryPeriodMs = 50;

using testsupport::b103Config;

// The boot loader is constructed from target, so target has to stay declared before it: members
// are built in declaration order and destroyed in reverse.
struct SimChip {
    explicit SimChip(const SimChipConfig& cfg = b103Config()) : target(cfg), bootLoader(target) {}
    // Pacing is applied only after a successful start. On failure the error text is dropped and
    // the caller sees just false.
    bool start()
    {
        std::string error;
        if (!bootLoader.start(&error))
            return false;
        bootLoader.setBaudRate(kPacedBaud);
        return true;
    }
    QString path() const { return QString::fromStdString(bootLoader.slavePath()); }
    std::vector<uint8_t> flash(size_t n) const { return target.peek(kFlashBase, n); }
    SimTarget target;
    SimSerialBootloader bootLoader;
};

// The same seed gives the same bytes on every run, so a failure can be repeated. Different seeds
// let a test tell which chip received which image.
inline std::vector<uint8_t> randomImage(size_t n, unsigned seed)
{
    std::vector<uint8_t> image(n);
    std::mt19937 gen(seed);
    for (auto& b : image)
        b = uint8_t(gen());
    return image;
}

class BatchFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        AppPaths::setOverrides(dir.path(), dir.path());
        // The paths and the empty sleep hook are in place before the page is constructed, so its
        // constructor already runs with them.
        Sleep::setHook([](int) {});
        page = std::make_unique<Skylark_TabDlg>();
    }
    void TearDown() override
    {
        page.reset();
        chips.clear();
        Sleep::setHook({});
        AppPaths::setOverrides(QString(), QString());
        dropKeptLogLines();
    }
    // The ports' protocol lines are kept for a log pane that may come later;
    // they are this test's, so no later test's pane receives them.
    static void dropKeptLogLines()
    {
        LogWidget sink;
        Logger::instance().installLogWriter(&sink, SLOT(onLogWrite(int, LogContext, QString)));
        Logger::instance().loggerStart();
        // sink is a local object, so the logger must let go of it before this function returns.
        Logger::instance().installLogWriter(nullptr, nullptr);
    }

    // Each chip lives in its own allocation, so the returned reference stays valid while later
    // chips make the vector grow, until TearDown clears it. A failed start or registration is
    // recorded without stopping the test, because a function that returns a reference cannot use
    // ASSERT.
    SimChip& addChip(const SimChipConfig& cfg = b103Config())
    {
        chips.push_back(std::make_unique<SimChip>(cfg));
        SimChip& chip = *chips.back();
        EXPECT_TRUE(chip.start());
        EXPECT_TRUE(page->addPortPath(chip.path()));
        return chip;
    }
    // The file is closed when f goes out of scope, so the contents are written out before a caller
    // uses the path. Opening truncates, so two calls with the default name leave only the second
    // image.
    QString writeImage(const std::vector<uint8_t>& image, const QString& name = QStringLiteral("image.bin"))
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(image.data()), qint64(image.size()));
        return path;
    }
    QString writeText(const QByteArray& text, const QString& name)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return path;
    }
    // Looks through the page's whole widget tree by object name and type. A miss is recorded as a
    // failure but still returns null, and the helpers below use the result directly, so the name
    // must exist.
    template <class T>
    T* child(const char* name) const
    {
        T* w = page->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    void setFile(const QString& path) { child<QLineEdit>("EditFilePath")->setText(path); }
    void check(const char* name, bool on) { child<QAbstractButton>(name)->setChecked(on); }
    void clickStart() { child<QAbstractButton>("btnSkylark")->click(); }
    QString buttonText() const { return page->findChild<QAbstractButton*>("btnSkylark")->text(); }
    // Only the start of the remark is compared, so text after the prefix does not matter, while an
    // empty prefix matches at once. Returns false when the limit passes.
    bool waitRemark(const QString& port, const QString& prefix, int limitMs = 60000)
    {
        return testsupport::waitFor([&] { return page->remark(port).startsWith(prefix); }, limitMs);
    }
    // The port's progress bar value, -1 without a row.
    int barValue(const QString& port) const
    {
        const int row = page->findRow(port);
        auto* table = page->findChild<QTableWidget*>("tableWidget");
        // A missing table, an empty cell or another kind of widget also ends as null and gives -1.
        // A new QProgressBar reports -1 too until a value is set.
        auto* bar = row >= 0 && table ? qobject_cast<QProgressBar*>(table->cellWidget(row, 2)) : nullptr;
        return bar ? bar->value() : -1;
    }

    // Destruction runs from the bottom up, so even without TearDown the page goes before the
    // chips, and the directory goes last.
    QTemporaryDir dir;
    testsupport::ScopedPrompts prompts;
    std::vector<std::unique_ptr<SimChip>> chips;
    std::unique_ptr<Skylark_TabDlg> page;
};

} // namespace batchtest
