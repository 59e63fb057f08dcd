/*
 * Answers the questions about secure areas, secure mode, firmware update and DIEEN that differ
 * between chip families, behind one interface. The factory picks the implementation from the
 * runtime types of the chip object and its register model, and falls back to a generic one that
 * reads the model alone. Request flags set through an answer object are kept in the register
 * model, so they outlast that object. The objects hold plain references or pointers to the chip
 * and model, which must therefore outlive them.
 */
#include "ui/editors/OptionEditFamily.h"

#include "chip/VexaMCU.h"
#include "chip/families/VexaMCU_Bracken.h"
#include "chip/families/VexaMCU_Zephyr.h"
#include "regmodel/RegisterInfo.h"
#include "regmodel/families/RegisterInfo_Bracken.h"
#include "regmodel/families/RegisterInfo_Zephyr.h"

#include <QMap>
#include <QVariant>

namespace {

// The answers of the Zephyr and Ashlar families (series 24 and 45): their own
// secure-area model and secure-mode questions; the rest as the model reads it.
class ZephyrOptionEdit : public ModelOptionEditFamily {
public:
    ZephyrOptionEdit(VexaMCU_Zephyr& chip, RegisterInfo_Zephyr& model)
        : ModelOptionEditFamily(&model), m_chip(chip), m_model(model)
    {
    }
    int isScrAreaSet() const override { return m_model.isScrAreaSet(); }
    int isScrArea32KSet() const override { return m_model.isScrArea32KSet(); }
    int scrAreaBoundFits(int isStart, quint32 address) const override
    {
        return m_model.scrAreaBoundFits(isStart, address);
    }
    int scrArea32KBoundFits(int isStart, quint32 address) const override
    {
        return m_model.scrArea32KBoundFits(isStart, address);
    }
    int scrMdfRequested() const override { return m_model.scrMdfRequested(); }
    void setScrMdfRequested(int value) override { m_model.setScrMdfRequested(value); }
    int scrEfuseRequested() const override { return m_model.scrEfuseRequested(); }
    void setScrEfuseRequested(int value) override { m_model.setScrEfuseRequested(value); }
    // The chip object decides both secure-mode questions here, replacing the flag-and-area formula
    // of the base class.
    int isSecureModeRequested() const override { return m_chip.IsSecureModeRequested(); }
    int isEfuseSecureModeRequested() const override { return m_chip.IsEfuseSecureModeRequested(); }

private:
    VexaMCU_Zephyr& m_chip;
    RegisterInfo_Zephyr& m_model;
};

// The Bracken family (series 38): its model's firmware-update flag, secure
// areas and DIEEN; the rest as the model reads it.
class BrackenOptionEdit : public ModelOptionEditFamily {
public:
    explicit BrackenOptionEdit(RegisterInfo_Bracken& model) : ModelOptionEditFamily(&model), m_model(model)
    {
    }
    // Getter and setter are overridden as a pair: the base versions keep this flag in a named
    // property, so overriding just one would make reads and writes use different stores.
    int fwUpdateRequested() const override { return m_model.fwUpdateRequested(); }
    void setFwUpdateRequested(int value) override { m_model.setFwUpdateRequested(value); }
    int isAnyScrAreaInEffect() const override { return m_model.isAnyScrAreaInEffect(); }
    int dieen() const override { return m_model.dieen(); }

private:
    RegisterInfo_Bracken& m_model;
};

// A family class's own answers, when the chip object is one that has them.
std::unique_ptr<OptionEditFamily> familyAnswers(VexaMCU& mcu)
{
    // Chip and model must both match. A chip whose model is null or of another type fails the
    // inner cast and ends at the null return, which selects the generic answers.
    if (auto* zephyr = dynamic_cast<VexaMCU_Zephyr*>(&mcu)) {
        if (auto* model = dynamic_cast<RegisterInfo_Zephyr*>(mcu.registerInfo.get()))
            return std::make_unique<ZephyrOptionEdit>(*zephyr, *model);
    }
    if (dynamic_cast<VexaMCU_Bracken*>(&mcu)) {
        if (auto* model = dynamic_cast<RegisterInfo_Bracken*>(mcu.registerInfo.get()))
            return std::make_unique<BrackenOptionEdit>(*model);
    }
    return nullptr;
}

} // namespace

std::unique_ptr<OptionEditFamily> OptionEditFamily::create(VexaMCU& mcu)
{
    if (auto own = familyAnswers(mcu))
        return own;
    return std::make_unique<ModelOptionEditFamily>(mcu.registerInfo.get());
}

ModelOptionEditFamily::ModelOptionEditFamily(RegisterInfo* model) : m_model(model) {}

int ModelOptionEditFamily::flag(const char* name) const
{
    // An absent property yields an invalid QVariant, which toInt() turns into 0, so a flag that
    // was never set reads the same as a cleared one.
    return m_model ? m_model->property(name).toInt() : 0;
}

void ModelOptionEditFamily::setFlag(const char* name, int value)
{
    if (m_model)
        m_model->setProperty(name, value);
}

// No secure-area rules of its own: every secure-area question counts as set.
int ModelOptionEditFamily::isScrAreaSet() const { return 1; }
int ModelOptionEditFamily::isScrArea32KSet() const { return 1; }
// Both bound checks ignore their arguments, so no address is refused here.
int ModelOptionEditFamily::scrAreaBoundFits(int, quint32) const { return 1; }
int ModelOptionEditFamily::scrArea32KBoundFits(int, quint32) const { return 1; }
int ModelOptionEditFamily::isAnyScrAreaInEffect() const { return 1; }

int ModelOptionEditFamily::scrMdfRequested() const { return flag("vexaScrMdfRequested"); }
void ModelOptionEditFamily::setScrMdfRequested(int value) { setFlag("vexaScrMdfRequested", value); }
int ModelOptionEditFamily::scrEfuseRequested() const { return flag("vexaScrEfuseRequested"); }
void ModelOptionEditFamily::setScrEfuseRequested(int value) { setFlag("vexaScrEfuseRequested", value); }
int ModelOptionEditFamily::fwUpdateRequested() const { return flag("vexaFwUpdateRequested"); }
void ModelOptionEditFamily::setFwUpdateRequested(int value) { setFlag("vexaFwUpdateRequested", value); }

int ModelOptionEditFamily::isSecureModeRequested() const
{
    // The area test is a virtual call compared with exactly 1. With the base answer of 1 the flag
    // alone decides: flag 1 gives 1, flag 0 gives 0.
    return scrMdfRequested() != 0 && isScrAreaSet() == 1 ? 1 : 0;
}

int ModelOptionEditFamily::isEfuseSecureModeRequested() const
{
    // Either area is enough here: with the flag at 1, a 32K answer of 0 and an area answer of 1
    // still give 1.
    return scrEfuseRequested() != 0 && (isScrArea32KSet() == 1 || isScrAreaSet() == 1) ? 1 : 0;
}

int ModelOptionEditFamily::dieen() const
{
    if (!m_model)
        return 0;
    const QMap<QString, BitFieldItem> fields = m_model->bitFields();
    // The first field named DIEEN in map key order decides, and any non-zero value is reduced to
    // 1. A model without such a field gives 0, the same as a cleared one.
    for (const BitFieldItem& f : fields)
        if (f.name == QLatin1String("DIEEN"))
            return f.value != 0 ? 1 : 0;
    return 0;
}
