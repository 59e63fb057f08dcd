#pragma once
// The option-byte editor: the chip object's option-byte image decoded by its
// register model as a tree of groups, registers and fields; every edit goes
// straight into that image under the rules of the chip's series, and the
// Apply buttons send the image back through the communication service.
#include "regmodel/RegisterTypes.h"
#include "ui/Dlg_Abstract.h"
#include "ui/editors/OptionEditSupport.h"

#include <QMap>
#include <QMetaObject>
#include <QModelIndex>
#include <QStringList>
#include <memory>

class CommunicationService;
class OptionEditFamily;
class QComboBox;
class QLabel;
class QPushButton;
class QStandardItem;
class QStandardItemModel;
class QTreeView;
class QWidget;
class RegisterInfo;
class VexaMCU;

class EditOptionBytesDlg : public Dlg_Abstract {
    Q_OBJECT
public:
    EditOptionBytesDlg(QWidget* parent, CommunicationService* service);
    ~EditOptionBytesDlg() override;

    bool loadExternalStorageModels();

    QStandardItemModel* treeModel() const { return m_model; }
    QTreeView* treeView() const { return m_tree; }
    const OptionEdit::StorageModels& externalStorageModels() const { return m_storage; }
    // Apply requests sent and not yet completed.
    int pendingApplies() const { return m_pendingApplies; }

    // Esc and the window's close go the way of the Cancel button.
    void reject() override;

signals:
    void DisconnetDevice();

public slots:
    void On0perationComplete(int task, int step, bool ok, QString message);
    void on_btnMenu_Close_clicked();
    void on_btnMenu_Max_clicked();
    void on_btnMenu_Min_clicked();
    void on_Btn_Load_clicked();
    void on_Btn_Save_clicked();
    void on_Btn_Init_clicked();
    void on_Btn_ApplyAESIV_clicked();
    void treeItemChanged(QStandardItem* item);
    void OnBtnApplyClicked();
    void OnBtnApplyEfuseClicked();
    void OnBtnApplyOTPClicked();
    void OnBtnCancleClicked();
    void OnlineTreeViewDoubleClick(const QModelIndex& index);
    void OnBtnExpandALLClicked();
    void OnBtnCollapseALLClicked();

private:
    void buildForm();
    void buildTree();
    // The question before one-way bits of the given block type are written,
    // with the bytes that will go in.
    QString oneTimeQuestion(const QString& regType) const;
    // Asks to leave while a request is pending; true when the dialog closed.
    bool leaveWhileBusy();
    void refillEfuseBlocks();
    void copyEfuseFileIntoImage();
    void suspendReaction();
    void resumeReaction();

    // The parts of the edit handler.
    bool seriesRulesAllow(QStandardItem* item, const BitFieldItem& field, const RegisterItem& reg,
                          const QString& newText, bool* handled);
    bool secureBoundAllowed(const QString& fieldName, const QString& newText);
    void refuse(QStandardItem* item, bool isCheck, const QString& previousText);
    bool writeRegister(quint32 groupBase, const RegisterItem& reg, quint32 value);
    bool readRegister(quint32 groupBase, const RegisterItem& reg, quint32* value) const;
    void updateComplements(QStandardItem* item, const QString& fieldName, const RegisterItem& reg,
                           quint32 groupBase, quint32 regValue, bool isCheck);
    QList<QStandardItem*> rowsNamed(const QString& name) const;
    QStandardItem* valueCell(QStandardItem* nameItem) const;
    void endInit();

    bool ask(const QString& text);
    // Asks before an apply that changes the chip's read-protection level;
    // true when there is no such change or the answer is YES.
    bool confirmReadProtectionChange();
    void sendApply(int range, int ifDisconnect);
    void setBusy(bool busy);

    std::shared_ptr<VexaMCU> m_mcu;
    OPBMap* m_image = nullptr;
    RegisterInfo* m_regs = nullptr;
    int m_series = 0;
    std::unique_ptr<OptionEditFamily> m_family;
    CommunicationService* m_service = nullptr;

    QWidget* m_titleBar = nullptr;
    QLabel* m_title = nullptr;
    QPushButton* m_btnMenu = nullptr;
    QPushButton* m_btnMin = nullptr;
    QPushButton* m_btnMax = nullptr;
    QPushButton* m_btnClose = nullptr;
    QPushButton* m_btnCollapse = nullptr;
    QPushButton* m_btnExpand = nullptr;
    QTreeView* m_tree = nullptr;
    QPushButton* m_btnLoad = nullptr;
    QPushButton* m_btnSave = nullptr;
    QComboBox* m_modelBox = nullptr;
    QPushButton* m_btnInit = nullptr;
    QPushButton* m_btnApplyAesIv = nullptr;
    QPushButton* m_btnApplyEfuse = nullptr;
    QPushButton* m_btnApplyOtp = nullptr;
    QPushButton* m_btnApply = nullptr;
    QPushButton* m_btnCancel = nullptr;

    QStandardItemModel* m_model = nullptr;
    QMetaObject::Connection m_itemConnection;
    QMap<quint32, MemoryBlockInfo> m_efuseBlocks;
    QString m_editStartText;
    bool m_efuseLoaded = false;
    QByteArray m_efuseFile;
    QString m_storagePath;
    OptionEdit::StorageModels m_storage;
    bool m_init = false;
    QString m_initValueText;
    QString m_initPreviousText;
    bool m_drp = false;
    QStringList m_tickedWp;
    int m_dieenSuppressed = 0;

    // Apply requests in flight: the dialog closes when the last completes and
    // reports the failure of any.
    int m_pendingApplies = 0;
    QStringList m_applyFailures;
    QString m_lastApplyMessage;
    bool m_busy = false;
    bool m_closing = false;
};
