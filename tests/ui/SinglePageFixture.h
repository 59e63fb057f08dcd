/*
 * Puts a real page in front of a service that carries nothing out, so a test drives the widgets
 * and reads back which requests they caused. A click runs through the page to a signal of the
 * service, and a slot connected in SetUp appends it to the shared request list before the click
 * returns. No answer comes by itself: the test reports the result to the page, as connectChip does
 * for a connection. Paths, prompts and the running flag are global to the process, so they are set
 * before the page is built and put back after it is gone.
 */
#pragma once
// A single-device page whose requests are recorded instead of run: the
// service gets executors that do nothing, and the test answers for the chip.
#include "TestSupport.h"
#include "chip/VexaMCU.h"
#include "operations/AppPaths.h"
#include "operations/CommunicationExecutor.h"
#include "operations/CommunicationService.h"
#include "operations/StatusGlobals.h"
#include "ui/Marrow_TabDlg.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace testsupport {

// Takes every request and does nothing with it.
class SilentExecutor : public CommunicationExecutor {
public:
    // Storing the parameters is the one effect a request has on this executor.
    void connect(const CommunicationParams& p) override { setParams(p); }
    void disconnect() override {}
    void download(const CommunicationParams&) override {}
    void erase(const CommunicationParams&) override {}
    void upload(const CommunicationParams&) override {}
    void getOptionBytes(const CommunicationParams&) override {}
    void getOTP() override {}
    void removeProtection() override {}
    void editMCUPartNoChanged(const CommunicationParams&) override {}
};

class SilentFactory : public CommunicationExecutorFactory {
public:
    // The caller gets a new object through a raw pointer; the factory keeps no reference to it and
    // does not free it.
    CommunicationExecutor* createExecutor(const CommunicationParams&) override { return new SilentExecutor; }
};

struct Request {
    QString kind; // "connect", "disconnect", "download", "erase", "upload", "partno", ...
    CommunicationParams params;
};

class SinglePageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Set before the page is built, so paths it looks up during construction already lead to
        // the temporary folder.
        AppPaths::setOverrides(dir.path(), dir.path());
        g_OperationRunning = 0;
        // The editors a report opens are closed at once: nothing here may wait on a modal dialog.
        prompts.onDialog([this](QDialog* d) {
            dialogs << d->objectName();
            return int(QDialog::Rejected);
        });
        page = std::make_unique<Marrow_TabDlg>();
        CommunicationService* s = page->service();
        s->setFactory(new SilentFactory);
        // The returned slot holds its own copies of the page test's pointer and of the kind, so it
        // outlives this local helper. The kind is kept as a bare pointer, which is fine for string
        // literals only.
        auto record = [this](const char* kind) {
            return [this, kind](CommunicationParams p = CommunicationParams()) {
                requests.push_back({QString::fromLatin1(kind), p});
            };
        };
        // A direct connection runs the slot inside the emit, so a test can check the requests
        // right after a click without processing events.
        QObject::connect(s, &CommunicationService::startConnect, s, record("connect"), Qt::DirectConnection);
        QObject::connect(s, &CommunicationService::startDisconnect, s, [this] { requests.push_back({"disconnect", {}}); },
                         Qt::DirectConnection);
        QObject::connect(s, &CommunicationService::startDownload, s, record("download"), Qt::DirectConnection);
        QObject::connect(s, &CommunicationService::startErase, s, record("erase"), Qt::DirectConnection);
        QObject::connect(s, &CommunicationService::startUpload, s, record("upload"), Qt::DirectConnection);
        QObject::connect(s, &CommunicationService::startGetOptionBytes, s, record("optionbytes"),
                         Qt::DirectConnection);
        QObject::connect(s, &CommunicationService::startGetOTP, s, [this] { requests.push_back({"otp", {}}); },
                         Qt::DirectConnection);
        QObject::connect(s, &CommunicationService::startRemoveProtection, s,
                         [this] { requests.push_back({"removeprotection", {}}); }, Qt::DirectConnection);
        QObject::connect(s, &CommunicationService::startMCUPartNoChanged, s, record("partno"), Qt::DirectConnection);
    }

    void TearDown() override
    {
        // The page goes while the request list, the prompts and the redirected paths still exist,
        // since its destructor may still use them.
        page.reset();
        g_OperationRunning = 0;
        AppPaths::setOverrides(QString(), QString());
    }

    template <typename T = QWidget>
    T* child(const char* name) const
    {
        T* w = page->findChild<T*>(QString::fromLatin1(name));
        // Does not end the test: a wrong name is recorded as a failure and null is still returned.
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Like a user's click, this does nothing on a disabled button.
    void click(const char* name) { child<QAbstractButton>(name)->click(); }
    QString text(const char* name) const
    {
        return shownText(page.get(), name);
    }
    int count(const QString& kind) const
    {
        int n = 0;
        for (const Request& r : requests)
            n += r.kind == kind;
        // The comparison adds 0 or 1, so connect, erase, connect counts 2 for "connect".
        return n;
    }
    const Request* last(const QString& kind) const
    {
        // Searches from the newest back. The pointer returned is good only until the next request
        // is recorded, which may move the vector's elements.
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            if (it->kind == kind)
                return &*it;
        return nullptr;
    }

    // The page's own choices that its settings keep, as it shows them now.
    QStringList savedChoicesShown() const
    {
        QStringList values;
        for (const char* name : {"ComboBox_Interface", "ComboBox_BootLoader", "ComboBox_MCUPartNo"})
            values << QStringLiteral("%1=%2").arg(name, child<QComboBox>(name)->currentText());
        values << QStringLiteral("Edit_DLStartAddr=") + text("Edit_DLStartAddr");
        for (const char* name : {"RB_EraseAll", "RB_NecessaryErase", "RB_NoErase", "CheckBox_JumpToRun",
                                 "CheckBox_Verify"})
            values << QStringLiteral("%1=%2").arg(name).arg(child<QAbstractButton>(name)->isChecked());
        return values;
    }

    // Clicks Connect and answers for a chip of this series and size; the
    // page ends connected.
    std::shared_ptr<VexaMCU> connectChip(int series = 4, int flashKB = 64, int sramKB = 20, int partIndex = 0)
    {
        // The click comes first, so the part filled in below is the one current after the page has
        // handled Connect.
        click("Btn_Connect");
        auto mcu = currentMcu();
        EXPECT_TRUE(mcu);
        if (!mcu)
            return mcu;
        mcu->params.series = series;
        mcu->params.flashSizeKB = flashKB;
        mcu->params.sramSizeKB = quint16(sramKB);
        mcu->params.pageSize = 1024;
        // The index must lie within the page's part list; with an empty list the part number stays
        // as it was.
        if (!page->partNumbers().isEmpty())
            mcu->params.partNo = page->partNumbers().at(partIndex);
        CommunicationParams result;
        result.setValue(QStringLiteral("FlashSize"), flashKB);
        result.setValue(QStringLiteral("SRAMSize"), sramKB);
        // Plays the executor's part. The chip's fields are filled in before this call, so the page
        // finds them when it handles the success.
        page->On0perationComplete(1, 11, true, QStringLiteral("Init Flash Architecture successful"), result);
        return mcu;
    }

    QTemporaryDir dir;
    ScopedPrompts prompts;
    std::unique_ptr<Marrow_TabDlg> page;
    std::vector<Request> requests;
    QStringList dialogs;  // object names of the dialogs the page ran
};

} // namespace testsupport
