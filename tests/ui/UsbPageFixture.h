#pragma once
// The single-device page on the "USB" interface against a simulated device:
// a private program folder, no pauses, no device watcher (the tests say when
// devices come and go). A fixture adds its device, then makes the page.
#include "TestSupport.h"
#include "operations/AppPaths.h"
#include "operations/StatusGlobals.h"
#include "platform/Sleep.h"
#include "platform/UsbDeviceWatcher.h"
#include "ui/Marrow_TabDlg.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

class UsbPageFixture : public ::testing::Test {
protected:
    class NoWatcher : public UsbDeviceWatcher {
    };

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        AppPaths::setOverrides(dir.path(), dir.filePath("cfg"));
        Sleep::setHook([](int) {});
        UsbDeviceWatcher::setFactory(
            [](UsbDeviceWatcher::Callback) -> std::unique_ptr<UsbDeviceWatcher> { return std::make_unique<NoWatcher>(); });
    }
    // The page goes first, before the device it may still hold.
    void TearDown() override
    {
        page.reset();
        UsbDeviceWatcher::setFactory({});
        Sleep::setHook({});
        AppPaths::setOverrides(QString(), QString());
        g_OperationRunning = 0;
    }

    template <typename T = QWidget>
    T* child(const char* name) const
    {
        return namedChild<T>(page.get(), name);
    }
    QString file(const char* name, const QByteArray& bytes)
    {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }

    QTemporaryDir dir;
    ScopedPrompts prompts;
    std::unique_ptr<Marrow_TabDlg> page;
};

} // namespace testsupport
