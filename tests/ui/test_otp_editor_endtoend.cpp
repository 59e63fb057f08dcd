// The OTP editor against a simulated chip on a pseudo-terminal: opened by the
// page's OTP button, it writes and locks a field, a locked or spent field
// takes no second write, and a downloaded OTP file writes no more than it
// holds and no more than its area has room for.
#include "OtpEditorSupport.h"
#include "SerialChipPageFixture.h"
#include "operations/AppPaths.h"
#include "operations/CommunicationService.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "platform/Sleep.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"
#include "ui/COM_Tab.h"
#include "ui/Marrow_TabDlg.h"
#include "ui/editors/EditOTPBytesDlg.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <functional>
#include <memory>

namespace {

using namespace otptest;
using testsupport::ScopedPrompts;
using testsupport::waitFor;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kOtp = 0x1FFF7000u;   // OTP0: 32 bytes, then OTP1: 16 bytes, then spare cells
constexpr uint32_t kLocks = 0x1FFF7400u; // one 32-bit lock word per OTP0 field

class OtpEditorEndToEnd : public testsupport::SerialChipPage {
protected:
    // The usual chip with an OTP area and its lock words.
    void SetUp() override
    {
        SerialChipPage::SetUp();
        SimChipConfig cfg = defaultChip();
        SimOptionBlock otp;
        otp.address = kOtp;
        otp.bytes.assign(64, 0xFF);
        otp.oneTime = SimOneTime::ClearBits;
        SimOptionBlock locks;
        locks.address = kLocks;
        locks.bytes.assign(8, 0xFF);
        locks.oneTime = SimOneTime::ClearBits;
        cfg.extraOptionBlocks = {otp, locks};
        cfg.otpLocks = {SimOtpLock{kOtp, kOtp + 0x10, kLocks, {0, 0, 0, 0}},
                        SimOtpLock{kOtp + 0x10, kOtp + 0x20, kLocks + 4, {0, 0, 0, 0}}};
        startChip(cfg);
    }

    void connectAndDescribe()
    {
        choosePort(port());
        page->findChild<QAbstractButton*>("Btn_Connect")->click();
        ASSERT_TRUE(waitFor([&] { return !page->isRunning() && (page->isConnected() || !prompts.messages.empty()); }));
        ASSERT_TRUE(page->isConnected()) << prompts.texts().join('|').toStdString();
        // The chip's OTP description: two word-programmed fields with locks,
        // and a byte-programmed block behind them.
        mcu = currentMcu();
        ASSERT_TRUE(mcu && mcu->registerInfo);
        // As connected the chip's description lists no OTP blocks: no button
        // that could only refuse. The blocks below stand in for a description.
        ASSERT_FALSE(page->findChild<QAbstractButton*>("Btn_EditOTP")->isVisibleTo(page.get()));
        OTPBlockInfo otp0 = block("OTP0", kOtp, 32, 32, 32, "", kLocks);
        otp0.BlockCnt = 2;
        otp0.fields << lockedField("DATA", kOtp, 16, "OTP0", 0, 32, 0) << lockedField("SPARE", kOtp + 16, 16, "OTP0", 4, 32, 0);
        OTPBlockInfo otp1 = block("OTP1", kOtp + 0x20, 16, 8, 32);
        otp1.fields << field("FILE", kOtp + 0x20, 16, "OTP1");
        addBlock(*mcu, otp0, QByteArray());
        addBlock(*mcu, otp1, QByteArray());
    }

    // Clicks the page's OTP button and runs the script in the editor it opens;
    // the editor must close on its own (or the script closes it).
    void inEditor(const std::function<void(EditOTPBytesDlg*)>& script)
    {
        bool opened = false;
        prompts.onDialog([&](QDialog* d) {
            auto* dlg = qobject_cast<EditOTPBytesDlg*>(d);
            if (!dlg)
                return int(QDialog::Rejected);
            opened = true;
            QTimer::singleShot(0, dlg, [dlg, &script] { script(dlg); });
            // Never wait for ever on a dialog that does not close.
            QTimer::singleShot(30000, dlg, [dlg] { dlg->reject(); });
            return dlg->exec();
        });
        page->findChild<QAbstractButton*>("Btn_EditOTP")->click();
        ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !page->progressTimerActive(); }));
        EXPECT_TRUE(opened) << prompts.texts().join('|').toStdString();
        prompts.onDialog({});
    }

    Bytes otp(uint32_t offset, size_t n) const { return chip->peek(kOtp + offset, n); }

    // Sends an apply request straight to the service and waits for its report.
    QString applyDirectly(uint32_t address, const QByteArray& bytes)
    {
        CommunicationParams p;
        p.setValue(QString::fromLatin1(ParamKey::OtpDataMapKey), QMap<unsigned long, QByteArray>{{address, bytes}});
        QString message;
        bool done = false;
        QMetaObject::Connection c = QObject::connect(
            page->service(), &CommunicationService::emitOperationCompleteToUI, page.get(),
            [&](int task, int, bool, QString m, CommunicationParams) {
                if (task == Task::ApplyOTP) {
                    message = m;
                    done = true;
                }
            });
        page->service()->requestApplyOTP(p);
        EXPECT_TRUE(waitFor([&] { return done; }));
        QObject::disconnect(c);
        return message;
    }

    std::shared_ptr<VexaMCU> mcu;
};

TEST_F(OtpEditorEndToEnd, WriteAndLockAFieldThenASecondWriteIsRefused)
{
    connectAndDescribe();
    if (HasFatalFailure())
        return;

    inEditor([](EditOTPBytesDlg* dlg) {
        QStandardItemModel* m = dlg->treeModel();
        QStandardItem* data = childNamed(m, childNamed(m, nullptr, QStringLiteral("0x1FFF7000 OTP0")), "DATA");
        if (!data || data->rowCount() != 4)
            return dlg->reject();
        for (const auto& [row, text] : {std::pair<int, const char*>{0, "0x11223344"}, {1, "0x55667788"}}) {
            QStandardItem* cell = data->child(row, 2);
            dlg->OnlineTreeViewDoubleClick(cell->index());
            cell->setText(QString::fromLatin1(text));
        }
        cellOf(m, data, 2)->setCheckState(Qt::Checked);
        dlg->findChild<QPushButton*>(QStringLiteral("btnApply"))->click();
    });
    EXPECT_EQ(otp(0, 16), Bytes({0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF}));
    EXPECT_EQ(chip->peek(kLocks, 8), Bytes({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    // The user was shown what would be written, then both outcomes.
    const QStringList seen = prompts.texts();
    ASSERT_GE(seen.size(), 3) << seen.join('|').toStdString();
    EXPECT_TRUE(seen[0].contains(QStringLiteral("0x1FFF7000: 44 33 22 11\n0x1FFF7004: 88 77 66 55"))) << seen[0].toStdString();
    EXPECT_TRUE(seen[0].contains(QStringLiteral("0x1FFF7400 (lock): 00 00 00 00"))) << seen[0].toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("Write OTP Data succeed!")));
    EXPECT_TRUE(seen.contains(QStringLiteral("Write OTP Lock succeed!")));

    // Read back: the field is locked, its box can no longer change and none of
    // its rows takes an edit.
    prompts.messages.clear();
    bool checked = false;
    inEditor([&](EditOTPBytesDlg* dlg) {
        QStandardItemModel* m = dlg->treeModel();
        QStandardItem* data = childNamed(m, childNamed(m, nullptr, QStringLiteral("0x1FFF7000 OTP0")), "DATA");
        if (data && data->rowCount() == 4) {
            QStandardItem* box = cellOf(m, data, 2);
            checked = box->checkState() == Qt::Checked && !box->isEnabled();
            for (int r = 0; r < 4; ++r)
                checked = checked && !data->child(r, 2)->isEditable();
            data->child(2, 2)->setText(QStringLiteral("0x00000000"));
            checked = checked && dlg->valueEdits().isEmpty();
        }
        dlg->findChild<QPushButton*>(QStringLiteral("btnMenu_Close"))->click();
    });
    EXPECT_TRUE(checked);

    // The chip itself refuses the locked field, even a write that only clears bits.
    prompts.messages.clear();
    EXPECT_EQ(applyDirectly(kOtp + 8, QByteArray(4, '\0')), QStringLiteral("Write OTP Data failed!"));
    EXPECT_EQ(otp(8, 4), Bytes(4, 0xFF));
    // With no editor open the page still tells the user.
    EXPECT_TRUE(waitFor([&] { return prompts.texts().contains(QStringLiteral("Write OTP Data failed!")); }));

    // An unlocked field takes one write; a second that needs a bit back is refused.
    EXPECT_EQ(applyDirectly(kOtp + 16, QByteArray::fromHex("F0")), QStringLiteral("Write OTP Data succeed!"));
    EXPECT_EQ(applyDirectly(kOtp + 16, QByteArray::fromHex("0F")), QStringLiteral("Write OTP Data failed!"));
    EXPECT_EQ(otp(16, 1), Bytes({0xF0}));
}

TEST_F(OtpEditorEndToEnd, ADownloadedFileWritesNoMoreThanItHolds)
{
    connectAndDescribe();
    if (HasFatalFailure())
        return;
    const auto writeFile = [&](const char* name, int n) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        for (int i = 0; i < n; ++i)
            f.putChar(char(0xA0 + i));
        return path;
    };
    const QString small = writeFile("small.bin", 4);
    const QString large = writeFile("large.bin", 8);

    const auto download = [&](const QString& path, const char* address, bool verify) {
        inEditor([&](EditOTPBytesDlg* dlg) {
            prompts.files = QStringList{path};
            dlg->findChild<QPushButton*>(QStringLiteral("Btn_OTPDownloadBrowse"))->click();
            dlg->findChild<QLineEdit*>(QStringLiteral("Edit_OPTStartAddr"))->setText(QString::fromLatin1(address));
            dlg->findChild<QCheckBox*>(QStringLiteral("CheckBox_Verify"))->setChecked(verify);
            dlg->findChild<QPushButton*>(QStringLiteral("pushButton_Download"))->click();
        });
    };

    // A 4-byte file in a 16-byte area: 4 bytes, the rest stays erased.
    download(small, "1FFF7020", true);
    EXPECT_TRUE(prompts.texts().contains(QStringLiteral("Write OTP Data Succeed!"))) << prompts.texts().join('|').toStdString();
    EXPECT_FALSE(prompts.texts().contains(QStringLiteral("Verify Fail!")));
    EXPECT_EQ(otp(0x20, 16), Bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF}));

    // An 8-byte file 4 bytes before the area's end: only the room is written,
    // nothing past the area.
    prompts.messages.clear();
    download(large, "1FFF702C", false);
    EXPECT_TRUE(prompts.texts().contains(
        QStringLiteral("The data size of the BIN file exceeds the data size of this OTP area, continue to operate?")));
    EXPECT_EQ(otp(0x2C, 8), Bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xFF, 0xFF, 0xFF, 0xFF}));
}

} // namespace
