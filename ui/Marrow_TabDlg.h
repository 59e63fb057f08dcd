#pragma once
// The "Single" page: connects one chip and starts every operation on it.
#include "operations/CommunicationParams.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QMutex>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

namespace Ui {
class Marrow_TabDlg;
}

class COM_Tab;
class CommunicationService;
class ConfigInfo;
class DlgTab_ExProgrammer;
class FlashPageMap;
class LogWidget;
class QButtonGroup;
class QRadioButton;
class QTimer;
class QzUSBAdapter_Tab;
class USB_Tab;
class SRAM_TabDlg;
class VexaMCU;

class Marrow_TabDlg : public QWidget {
    Q_OBJECT
public:
    // Button-group ids.
    enum EraseTarget { EraseFull = 0, EraseSelected = 1, EraseRRAM = 2, EraseAllFlash = 3, EraseBank0 = 4,
                       EraseBank1 = 5, EraseDFlash = 6 };
    enum EraseBeforeDownload { DlEraseFull = 0, DlEraseNecessary = 1, DlEraseNone = 2 };
    enum UploadTarget { UploadFull = 0, UploadSelected = 1, UploadRRAM = 2, UploadFlash = 3 };

    explicit Marrow_TabDlg(QWidget* parent = nullptr);
    ~Marrow_TabDlg() override;

    void ShowFlashLayout();
    void ShowDfuExLayout();
    void ShowHidIapLayout();

    // Request records; false when the record cannot be built.
    bool BuildConnectParams(CommunicationParams& out);
    bool BuildDownloadParams(CommunicationParams& out);
    // The "Flash Type" of the memory-table row selected ("DFU IAP Ex").
    QString SelectedMemory() const;
    CommunicationParams BuildEraseParams() const;
    CommunicationParams BuildUploadParams() const;
    void RequestDisconnect();

    // Label text of a connected chip's flash size; also sets the external-flash state.
    QString FormatFlashSize(int flashSizeKB);
    // Elapsed time as "hh:mm:ss", counting from 00:00:00 and wrapping after a day.
    static QString FormatElapsed(qint64 milliseconds);

    // What the page holds, for the pages that read it and for tests.
    QStringList partNumbers() const { return m_partList; }
    COM_Tab* comPage() const { return m_comTab; }
    USB_Tab* usbPage() const { return m_usbTab; }
    QzUSBAdapter_Tab* adapterPage() const { return m_adapterTab; }
    bool reconnectPending() const { return m_reconnectPending != 0; }
    LogWidget* logWidget() const;
    SRAM_TabDlg* sramTab() const { return m_sramTab; }
    DlgTab_ExProgrammer* extTab() const { return m_extTab; }
    CommunicationService* service() const { return m_service; }
    int linkType() const { return m_linkType; }
    int interfaceIndex() const { return m_interfaceIndex; }
    bool isRunning();
    bool isConnected() const { return m_connected != 0; }
    bool flashSizeKnown() const { return m_flashSizeKnown != 0; }
    bool progressTimerActive() const;
    QString downloadPath() const { return m_downloadPath; }
    QString uploadPath() const { return m_uploadPath; }

    // The interfaces this build offers, in combo order, and their boot loaders.
    static QStringList interfaceNames();
    static QStringList bootLoaderNames(int interfaceIndex);
    // The link type of a boot-loader text; previous for any other text.
    static int LinkTypeOf(const QString& bootLoader, int previous);
    static bool optionByteEditorAvailable() { return true; }
    static bool otpEditorAvailable() { return true; }

signals:
    void sendSRAMinfo(QString partNo, quint16 sramSizeKB);

public slots:
    void InterfaceChanged(int index);
    void BootloaderChanged(int index);
    void USBProChanged(QString text);
    void USBAdapterProChanged(QString text);
    // A USB device went away (0) or arrived (1).
    void USBDeviceChanged(quint8 arrived);
    // A memory of a "DFU IAP Ex" device picked in the memory table.
    void taskTableWidgetClicked(int row, int column);
    // The sectors of that memory chosen for an upload (or erase) of selected pages.
    void taskTableWidgetDoubleClicked(int row, int column);

    // Connection requests and the guard.
    void OnBtnConnectClicked();
    void ConnectTaskThread();
    void OnBtnEditOptionBytesClicked();
    void EditOPBTaskThread();
    void OnBtnEditOTPBytesClicked();
    void EditOTPTaskThread();
    void OnBtnRemoveProtectionClicked();
    void RemoveProtectionTaskThread();
    void MCUPartNoChanged(int index);
    void MCUPartNoChangedTaskThread(QString partNo);
    void OnBtnLeaveIAPClicked();
    void OnBtnResetClicked();

    // Completion and progress.
    void On0perationComplete(int task, int step, bool ok, QString message,
                             CommunicationParams result = CommunicationParams());
    void handleCNThread(int step, bool ok, QString message, CommunicationParams result = CommunicationParams());
    void handleDCNThread(int step, bool ok, QString message, CommunicationParams result = CommunicationParams());
    void handleEditOPBThread(int step, bool ok, QString message, CommunicationParams result = CommunicationParams());
    // Runs the option-byte editor modally; the guard stays taken meanwhile.
    void OpenOptionBytesEditor();
    void handleEditOTPThread(int step, bool ok, QString message, CommunicationParams result = CommunicationParams());
    void handleDLThread(int step, bool ok, QString message, CommunicationParams result = CommunicationParams());
    void handleERThread(int step, bool ok, QString message, CommunicationParams result = CommunicationParams());
    void handleULThread(int step, bool ok, QString message, CommunicationParams result = CommunicationParams());
    void handleRPThread(int step, bool ok, QString message, CommunicationParams result = CommunicationParams());
    void handleMCUPartNoChangedThread(int step, bool ok, QString message,
                                      CommunicationParams result = CommunicationParams());
    void OnTimer();

    // File operations.
    void OnBtnDownloadClicked();
    void DownloadTaskThread();
    void OnBtnEraseClicked();
    void EraseTaskThread();
    void OnBtnUploadClicked();
    void UploadTaskThread();
    void OnBtnDLBrowseClicked();
    void OnBtnULBrowseClicked();
    void OnBtnKeyBrowseClicked();
    void OnBtnIvBrowseClicked();
    void OnEncryptChecked(bool checked);
    void OnEnableAESChecked(bool checked);
    void OnOutputEncryptedFileChecked(bool checked);
    void OnRBEraseSelectedClicked();
    void OnRBUploadSelectedClicked();
    void ConnectJudge();
    void on_btnSetFlash_clicked();
    void FilePathChanged(QString path, uint32_t address, int lock);

private:
    void InitControls();
    void InitPartList();
    void InitLinkPages();
    void RestoreDownloadSection();
    void RestoreEraseMode();
    void CreateSubTabs();
    // The SRAM and external-flash sub-tabs follow the connection.
    void SetSubTabsConnected(int connected);
    // A job of the SRAM or external-flash sub-tab is running on the chip.
    bool SubTabBusy() const;
    void ConnectFormSignals();

    // Settings writes; a failed write is reported in the log pane.
    void SaveProtocolSection();
    void SaveDownloadSection();
    void SaveLinkGroup(int interfaceIndex, int linkType, const QStringList& values);
    // The USB and adapter parts of the connect record; false when it cannot be built.
    bool BuildUsbParams(CommunicationParams& params);
    bool BuildAdapterParams(CommunicationParams& params);
    void RestoreAdapterGroup(const QString& bootLoader);
    // Undoes the "DFU Ex" geometry when it is in place.
    void RestoreFlashGeometry();
    // The erase, upload and jump choices belong to the link they were made
    // on: a layout that forces its own (HID IAP, DFU IAP Ex) does not leave
    // them on the next link. Kept under the link left, taken back on the link
    // entered (or, on a link not yet visited, the last free choices).
    struct LinkChoices {
        int erase = -1;
        int dlErase = -1;
        int upload = -1;
        bool jump = false;
    };
    QString CurrentLinkKey() const;
    void KeepLinkChoices();
    void TakeLinkChoices();
    void FillMemoryTable();
    void ReportSettingsFailure();

    // The one-operation guard.
    bool TakeGuard();
    void ReleaseGuard();
    // The checks erase and upload share, after the guard is taken: a
    // read-protected chip, an unknown flash size and a choice of selected
    // pages without any (whose choice resetChoice sets back) are refused with a tip.
    bool ReadyForFlashOperation(const std::shared_ptr<VexaMCU>& mcu, bool selectedPages, const QString& noPagesTip,
                                void (Marrow_TabDlg::*resetChoice)());

    void ApplyConnectResult(int step, bool ok, const CommunicationParams& result);
    void ApplySeriesOptions(int series);
    void ShowOptionByteButtons(int series);
    // The connected chip's register model lists OTP blocks.
    bool ChipHasOtp() const;
    void SelectChipPartNumber();
    void MarkConnected();
    void ResetToDisconnected();
    // The chip has left its boot loader (leave IAP, a download that jumped to
    // the application): the page shows it disconnected at once.
    void ShowLeftBootLoader();
    // A connect that failed after the chip answered: close the link and show
    // the page as before the connect.
    void EndFailedConnect();
    // A failed operation's end: its failure text and a red bar.
    void ShowFailedProgress();
    // A request the chip's protection refused before any work started.
    void ShowRefusedProgress();
    // A download, erase or upload refused before it started: the tip, and
    // the bar shows the refusal unless it shows an operation still running.
    void RefuseRequest(const QString& text);
    // The boundary the HID IAP connection reported; 0 over any other link.
    quint32 HidBootBoundary() const;
    // The bar as at start: no operation shown.
    void ShowIdleProgress();
    // The start address as typed; false when it is no hexadecimal number.
    bool ReadStartAddress(quint32* address) const;
    void SetFileGroupsEnabled(bool enabled);
    void HideSeriesTargets();

    // Start of a guarded file operation: busy flag, progress bar, timer.
    void StartProgress();
    void SetProgressChunk(bool failed);
    void ResetEraseChoice();
    void ResetUploadChoice();
    // Opens the page-selection dialog for the erase or upload choice.
    void OpenPageSelection(QRadioButton* choice, void (Marrow_TabDlg::*resetChoice)());
    // The map the selected pages were chosen from: over "DFU IAP Ex" the
    // memory whose sectors were chosen, else the chip's page map.
    const FlashPageMap* SelectionMap(const std::shared_ptr<VexaMCU>& mcu) const;
    // The read-protection refusal shared by the file and option-byte requests.
    bool RefuseReadProtected(const std::shared_ptr<VexaMCU>& mcu);
    bool ConnectedByButton() const;
    void tips(const QString& text);
    // A connect is under way: the button says so and the choices it was built
    // from cannot change under it; ShowConnectEnded gives them back.
    void ShowConnecting();
    void ShowConnectEnded();
    // "the "I2C" boot loader on serial port ... (time-out 5 s)": what a connect
    // tried, for the message when nothing answered.
    QString DescribeConnectAttempt(const CommunicationParams& params) const;
    // The link of the connected chip hung up (its serial port went away).
    bool LineLost() const;
    // After a failed request of the page or a sub-tab: a connection whose
    // line went away is ended ("The serial port was closed.") and the page
    // reset; true then.
    bool EndIfLineLost(const QString& failure);
    // The log line that states the failure after such an end.
    void LogEndedByLineLoss(const QString& failure);

    Ui::Marrow_TabDlg* ui;
    // While the option-byte editor is open its own re-read also reaches the
    // page, which must neither open another editor nor release the guard.
    bool m_optionEditorOpen = false;
    COM_Tab* m_comTab = nullptr;
    USB_Tab* m_usbTab = nullptr;
    QzUSBAdapter_Tab* m_adapterTab = nullptr;
    std::unique_ptr<ConfigInfo> m_config;
    SRAM_TabDlg* m_sramTab = nullptr;
    DlgTab_ExProgrammer* m_extTab = nullptr;
    CommunicationService* m_service = nullptr;

    int m_linkType = 0;
    int m_interfaceIndex = 0;
    int m_running = 0;
    QMutex m_runningMutex;

    std::vector<char*> m_partArray;
    QStringList m_partList;

    QButtonGroup* m_eraseGroup = nullptr;
    QButtonGroup* m_dlEraseGroup = nullptr;
    QButtonGroup* m_uploadGroup = nullptr;

    QString m_downloadPath;
    QString m_uploadPath;
    quint32 m_downloadAddress = 0;
    int m_encrypt = 0;
    int m_timeoutMs = 1000;
    std::unique_ptr<QTimer> m_progressTimer;
    int m_connected = 0;
    bool m_otpEditorOpen = false;
    QDateTime m_startTime;
    int m_flashLayout = 1;
    int m_dfuExLayout = 0;
    int m_reconnectPending = 0;
    int m_bootBoundary = 0;
    QString m_selectionMemory;  // "DFU IAP Ex": the memory the selected pages belong to
    int m_flashSizeKnown = 1;
    int m_progressFailedShown = -1;
    int m_keepFailedProgress = 0;  // the bar shows a failure the next reset keeps
    int m_jumpRequested = 0;       // the running download jumps to the application
    int m_keepProgressOnDisconnect = 0;  // the coming disconnect follows a successful jump
    QString m_connectAttempt;  // DescribeConnectAttempt of the running connect
    QMap<QString, LinkChoices> m_linkChoices;  // by CurrentLinkKey
    LinkChoices m_freeChoices;                 // last kept on a link that forces none
    bool m_haveFreeChoices = false;
    QString m_choicesLink;                     // the link the choices on the page belong to
    bool m_switchingInterface = false;
};
