#pragma once
// What the option-byte editor asks of a chip family with secure or
// irreversible modes: the secure-area tests and the request flags that the
// editor sets and the apply buttons read back. A family class registers its
// own answers by series code; without one, the answers come from the register
// model's decoded fields and the flags are kept on the register model, so the
// editor's rules work for whatever family the chip object is.
#include <QString>
#include <functional>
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

    using Factory = std::function<std::unique_ptr<OptionEditFamily>(VexaMCU& mcu)>;
    // A family's own answers for a series code (an empty factory removes them).
    static void registerSeries(int series, Factory factory);
    // The registered answers for the chip's series, else the family class's
    // own (Zephyr, Ashlar, Bracken), else the model-based ones.
    // The chip object must outlive the result.
    static std::unique_ptr<OptionEditFamily> create(VexaMCU& mcu);
};

// The answers read from the register model: the secure-area bounds from the
// fields "SCR_AREA_START[10:0]"/"SCR_AREA_END[10:0]" (4 KB units) and the
// 32 KB-unit pair of the series, DIEEN from the field "DIEEN", a secure area in
// effect when a one-bit field whose name begins with "SCR" is set; the request
// flags as properties of the register model, so they last as long as the chip.
class ModelOptionEditFamily : public OptionEditFamily {
public:
    ModelOptionEditFamily(RegisterInfo* model, int series, quint32 flashBase);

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
    // Value of the first field of that name; false when there is none.
    bool fieldValue(const QString& name, quint32* value) const;
    int flag(const char* name) const;
    void setFlag(const char* name, int value);
    quint32 scrStart() const;
    quint32 scrEnd() const;

    RegisterInfo* m_model;
    int m_series;
    quint32 m_flashBase;
};
