#pragma once
// One port's run of the batch page: the step to perform, its result, the port
// and the chip object the worker acts on. A fresh record is made for every
// launch, and it travels between the page and the worker as a shared pointer,
// so a record whose result is still queued outlives a Stop or the removal of
// its port, and a result from an earlier run is told apart from the current
// run's by its record.
#include <QMetaType>
#include <QString>
#include <atomic>
#include <memory>

class VexaMCU;

// What the identification step found, beyond success.
enum class IdentifyOutcome {
    Ok,
    InitMcuFailed,       // neither the chip ID nor the chosen part number is known
    DatabaseUnreadable,  // nothing is known: the chip database could not be read
    CreateClassFailed,   // the family object could not be opened or identified
    ReadProtected,       // the chip is read-protected
    ProtectionUnknown,   // the line failed during the read-protection check
    OptionBytesFailed,   // the option bytes could not be read
};

class PortParam {
public:
    PortParam() = default;
    ~PortParam();
    PortParam(const PortParam&) = delete;
    PortParam& operator=(const PortParam&) = delete;

    int getStep() const { return m_step; }
    void setStep(int step) { m_step = step; }
    double getResult() const { return m_result; }
    void setResult(double result) { m_result = result; }
    QString getPortName() const { return m_portName; }
    void setPortName(const QString& name) { m_portName = name; }
    std::shared_ptr<VexaMCU> getMcu() const { return m_mcu; }
    void setMcu(std::shared_ptr<VexaMCU> mcu) { m_mcu = std::move(mcu); }

    // Why the last step failed, for the port's remark; empty when nothing more is known.
    QString message() const { return m_message; }
    void setMessage(const QString& text) { m_message = text; }
    IdentifyOutcome outcome() const { return m_outcome; }
    void setOutcome(IdentifyOutcome o) { m_outcome = o; }

    // Set by the page when the run is abandoned (Stop, the port vanished, the
    // page closes): the worker closes the link itself once its step returns.
    void cancel() { m_cancelled = true; }
    bool isCancelled() const { return m_cancelled.load(); }

private:
    int m_step = 0;
    double m_result = 0.0;
    QString m_portName;
    std::shared_ptr<VexaMCU> m_mcu;
    QString m_message;
    IdentifyOutcome m_outcome = IdentifyOutcome::Ok;
    std::atomic<bool> m_cancelled{false};
};

using PortParamPtr = std::shared_ptr<PortParam>;
Q_DECLARE_METATYPE(PortParamPtr)

// Registers PortParamPtr for queued signals (once per process).
void registerBatchTypes();
