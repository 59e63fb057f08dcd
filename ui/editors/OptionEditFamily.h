#pragma once
// What the option-byte editor asks of a chip family with secure or
// irreversible modes: the secure-area tests and the request flags that the
// editor sets and the apply buttons read back. The secure-area rules live in
// the families' register models alone (Zephyr, Ashlar, Bracken); the editor
// asks them through this interface, so it and the chip class decide alike.
#include <QString>
#include <memory>

class RegisterInfo;
class VexaMCU;

class OptionEditFamily {
public:
    virtual ~OptionEditFamily() = default;

    // Secure area in 4 KB units and in 32 KB units (series 24 and 45).
    virtual int isScrAreaSet() const = 0;
    virtual int isScrArea32KSet() const = 0;
    virtual int scrAreaBoundFits(int isStart, quint32 address) const = 0;
    virtual int scrArea32KBoundFits(int isStart, quint32 address) const = 0;
    virtual int scrMdfRequested() const = 0;
    virtual void setScrMdfRequested(int value) = 0;
    virtual int scrEfuseRequested() const = 0;
    virtual void setScrEfuseRequested(int value) = 0;
    virtual int isSecureModeRequested() const = 0;
    virtual int isEfuseSecureModeRequested() const = 0;

    // Series 38.
    virtual int fwUpdateRequested() const = 0;
    virtual void setFwUpdateRequested(int value) = 0;
    virtual int isAnyScrAreaInEffect() const = 0;
    virtual int dieen() const = 0;

    // The family class's own answers (Zephyr, Ashlar, Bracken), else the
    // model-based ones. The chip object must outlive the result.
    static std::unique_ptr<OptionEditFamily> create(VexaMCU& mcu);
};

// The answers for a chip whose register model has no secure-area rules of its
// own: it cannot tell whether a secure area is set, so it answers "set" and
// the editor asks before every irreversible step rather than never. DIEEN is
// the decoded field of that name; the request flags are properties of the
// register model, so they last as long as the chip.
class ModelOptionEditFamily : public OptionEditFamily {
public:
    explicit ModelOptionEditFamily(RegisterInfo* model);

    int isScrAreaSet() const override;
    int isScrArea32KSet() const override;
    int scrAreaBoundFits(int isStart, quint32 address) const override;
    int scrArea32KBoundFits(int isStart, quint32 address) const override;
    int scrMdfRequested() const override;
    void setScrMdfRequested(int value) override;
    int scrEfuseRequested() const override;
    void setScrEfuseRequested(int value) override;
    int isSecureModeRequested() const override;
    int isEfuseSecureModeRequested() const override;
    int fwUpdateRequested() const override;
    void setFwUpdateRequested(int value) override;
    int isAnyScrAreaInEffect() const override;
    int dieen() const override;

private:
    int flag(const char* name) const;
    void setFlag(const char* name, int value);

    RegisterInfo* m_model;
};
