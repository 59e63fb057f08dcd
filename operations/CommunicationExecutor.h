#pragma once
// Runs the operations of one connection on the service's worker thread. The
// executor owns the current chip object (g_CurrentMcu) for the life of the
// connection and replaces the plain chip by its family class once the series
// is known.
#include "operations/CommunicationParams.h"
#include "regmodel/RegisterTypes.h"

#include <QObject>
#include <atomic>
#include <cstdint>
#include <memory>

class VexaMCU;
class InterfaceAbstract;
class RegisterInfo;

class CommunicationExecutor : public QObject {
    Q_OBJECT
public:
    // Makes a fresh plain VexaMCU the current chip.
    explicit CommunicationExecutor(QObject* parent = nullptr);
    // Closes a connected link and lets go of the current chip (unless the
    // service gave up on this executor, see abandon()).
    ~CommunicationExecutor() override;

    virtual void setParams(const CommunicationParams& p);
    // Builds the chip's protocol and link and applies the stored link settings.
    virtual void initInterface();
    // initInterface, open the link (report 1/1 on failure), mark the chip
    // connected and select the part number on it.
    virtual bool openInterface(const char* partNo);

    // Replaces the current chip by the family class of the series and reopens
    // the link on it; series without a family class keep the current chip.
    // Nonzero on success.
    int createChipBySeries(int series, const char* partNo);
    // A new object of the family class of the series; null when the series has
    // no row in the family table (the plain chip stays).
    static std::shared_ptr<VexaMCU> makeFamilyChip(int series);
    // Empty when every block of the apply range that was written reads back
    // as written (bytes the chip sets itself excepted); else the first
    // difference, with its address.
    // "The option-byte description X has no register ..." for the first
    // register the chip asked for and did not find; empty when none.
    static QString missingRegisterText(const RegisterInfo& regs, int series);
    static QString lackingRegisterText(const RegisterInfo& regs, int series, const QString& name);
    static QString firstUnkeptByte(const OPBMap& written, const OPBMap& readBack, const RegisterInfo* regs,
                                   int rangeCode);
    // Sets the current chip's stop request (any thread).
    void requestStop();

    const CommunicationParams& storedParams() const { return params; }

    // The service could not wait for this executor's thread to finish: from now
    // on the executor leaves g_CurrentMcu to whoever comes next.
    void abandon();
    bool isAbandoned() const { return m_abandoned; }

public slots:
    virtual void connect(const CommunicationParams& p);
    virtual void disconnect();
    virtual void download(const CommunicationParams& p);
    virtual void erase(const CommunicationParams& p);
    virtual void upload(const CommunicationParams& p);
    virtual void getOptionBytes(const CommunicationParams& p);
    virtual void getOTP();
    virtual void removeProtection();
    virtual void editMCUPartNoChanged(const CommunicationParams& p);
    void applyOptionBytes(const CommunicationParams& p);
    void applyAESIV(const CommunicationParams& p);
    void applyOTP(const CommunicationParams& p);
    void downloadOTP(const CommunicationParams& p);

    // The link a chip object's protocol owns; null without one. Every page
    // that talks to a chip outside an executor reaches its link through this.
    static InterfaceAbstract* linkOf(const VexaMCU* mcu);

    // Why the chip database could not be read (file and fault); empty when
    // it was.
    static QString chipDatabaseFault();
    // What a failed identification says: that the chip database could not be
    // read, with why, when so; else otherwise. Every page that identifies a
    // chip says it with this.
    static QString unidentifiedChipText(const char* otherwise);

signals:
    void operationComplete(int task, int stepState, bool ok, QString message,
                           CommunicationParams result = CommunicationParams());

protected:
    // The current chip, held for the caller's use.
    static std::shared_ptr<VexaMCU> chip();
    // The current chip while this executor still owns it; null once the
    // service has given up on it, when the current chip is the next one's.
    std::shared_ptr<VexaMCU> ownChip() const;
    static bool isConnected(const VexaMCU* mcu);
    void report(int task, int step, bool ok, const QString& message,
                const CommunicationParams& result = CommunicationParams());
    // Ends a progress-reporting operation on failure: stage text, error flag,
    // busy flag cleared, then the report.
    void failOperation(VexaMCU* mcu, int task, int step, const QString& message, bool setError = true,
                       const QString& stage = QStringLiteral("Failed"));
    // True when the chip is connected; else ends the operation with the
    // "connect first" failure report (task, step).
    bool requireConnected(VexaMCU* mcu, int task, int step, bool setError = false);

    // After identification: description file, optionally the read-protection
    // test, option bytes, page layout and protection, link time-out; ends with
    // the step-11 report carrying the sizes. false after a failure report.
    // busyOperation: the operation shows progress, so the busy flag is cleared
    // before its last report and a failure leaves the stage text "Failed".
    bool rereadChip(VexaMCU& mcu, int task, bool refuseReadProtected, const QString& finalMessage,
                    bool busyOperation);
    // rereadChip's read-protection test: empty when the chip may be read, else
    // the failure message and its step. The default asks the chip through its
    // read path: a refusal is the protected step, a line that failed the
    // trial reads ends the connect with Step::Reopen and what came back.
    virtual QString readProtectionRefusal(VexaMCU& mcu, int* step);
    // The cause line of a protection check that the line failed.
    static QString probeFaultText(const QString& fault);
    // rereadChip's last step once the layout stands: adds the executor's own
    // values to the result; false with the cause when the chip's answers do
    // not fit the layout.
    virtual bool completeChipResult(VexaMCU& mcu, CommunicationParams* result, QString* cause);
    // After an option-byte write: settle, resynchronise, reread the option
    // bytes and the layout; reports "Device Init Failed" when the chip is silent.
    // Pause, synchronise again and re-read the option bytes and the page
    // map. false when the chip did not answer (reported as "Device Init
    // Failed" when reportFailure).
    bool refreshAfterWrite(int task, bool reportFailure = true);

    // The connect step after the link is up: identifies the chip by its ID
    // and puts the family object of its series in its place, with the
    // Identify and Reopen reports.
    enum class Identified { Ok, Unknown, NotReopened };
    Identified identifyChip(VexaMCU& mcu);

    // The end of a loader download once the image is written: the optional
    // verify and jump (a failure reported at step), then the success report.
    void verifyJumpAndFinish(VexaMCU* m, int step, const uint8_t* data, uint32_t length, uint32_t address,
                             bool verify, bool jump);
    // The success report of a download.
    void reportDownloadDone();
    // The protocol's reason for its last failure, as the line under a
    // failure message; empty when it gave none. Each download, erase and
    // upload forgets the reasons of earlier operations first.
    static QString failureCause(const VexaMCU* mcu);
    static void forgetFailureCause(VexaMCU* mcu);
    // The fixed text of a failure, with its cause on the next line when known.
    static QString withCause(const char* message, const QString& cause);
    // An erase's start: the chip, its error flag and old failure reason
    // cleared; null after the report when nothing is connected.
    std::shared_ptr<VexaMCU> beginErase();
    // The erase's progress at its end and its success report.
    void reportEraseDone(VexaMCU* m);

    CommunicationParams params;

private:
    std::atomic<bool> m_abandoned{false};
};

// Chooses the executor for a request.
class CommunicationExecutorFactory : public QObject {
    Q_OBJECT
public:
    explicit CommunicationExecutorFactory(QObject* parent = nullptr) : QObject(parent) {}
    // A new executor without parent, or null when no executor fits.
    virtual CommunicationExecutor* createExecutor(const CommunicationParams& params);
};
