#pragma once
// Modal editor of the chip's OTP bytes: the register model's OTP blocks,
// fields and lock boxes as a tree with the values read from the chip; edits
// and ticks become one apply request, and a file can be downloaded into an
// OTP area. Everything one-time is confirmed by the user before it is sent.
#include "ui/Dlg_Abstract.h"
#include "ui/editors/OtpEditRules.h"

#include <QMap>
#include <QModelIndex>
#include <QString>

class CommunicationService;
class QCheckBox;
class QLineEdit;
class QStandardItem;
class QStandardItemModel;
class QTreeView;

class EditOTPBytesDlg : public Dlg_Abstract {
    Q_OBJECT
public:
    EditOTPBytesDlg(QWidget* parent, CommunicationService* service);
    ~EditOTPBytesDlg() override;

    void initTree();
    // Appends the value rows of a field or ECC unit; false when its block or
    // the block's data is missing or the field does not lie inside them.
    bool addValueRows(QStandardItem* parent, const OTPFieldInfo& field, int locked);

    QStandardItemModel* treeModel() const { return m_model; }
    // What has been recorded so far (tests and the apply request).
    QMap<QString, OtpEditRules::AreaEdit> valueEdits() const { return m_valueEdits; }
    QMap<uint, quint32> lockValues() const { return m_lockValues; }

public slots:
    void On0perationComplete(int task, int step, bool ok, QString message);
    void on_btnMenu_Close_clicked();
    void on_btnMenu_Min_clicked();
    void treeItemChanged(QStandardItem* item);
    void OnlineTreeViewDoubleClick(const QModelIndex& index);
    void on_btnApply_clicked();
    void on_Btn_OTPDownloadBrowse_clicked();
    void on_pushButton_Download_clicked();
    void OnBtnExpandALLClicked();
    void OnBtnCollapseALLClicked();

private:
    struct ReadValue {
        quint64 value = 0;
        int rowBytes = 0;
    };
    struct BlockSettings {
        OtpEditRules::Programming programming;
        bool byteProgrammable = false;
    };

    void buildForm();
    void restoreCell(QStandardItem* item);
    void refuseEdit(QStandardItem* item, const QString& message);
    // Base address of the block a row belongs to, from the block row's text.
    static bool blockBaseOf(const QStandardItem* item, quint32* base);

    CommunicationService* m_service = nullptr;
    QTreeView* m_tree = nullptr;
    QStandardItemModel* m_model = nullptr;
    QLineEdit* m_filePathEdit = nullptr;
    QLineEdit* m_startAddressEdit = nullptr;
    QCheckBox* m_verify = nullptr;
    QCheckBox* m_jumpToRun = nullptr;

    QString m_editStartText;
    QMap<uint, quint32> m_lockValues;
    QMap<uint, quint32> m_lockWidths;
    QMap<QString, ReadValue> m_readValues;
    QMap<QString, OtpEditRules::AreaEdit> m_valueEdits;
    QMap<quint32, BlockSettings> m_blockSettings;
    int m_rowWidth = 0;
    int m_series = 0;
    BlockSettings m_building;  // settings of the block whose rows are being built
    uint m_downloadAddress = 0;
    int m_fileLength = 0;
    QString m_downloadPath;
    // Reports still due for the last apply request (data, then locks).
    int m_pendingApplyReports = 0;
    bool m_applyFailed = false;
};
