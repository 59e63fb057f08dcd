#include "ui/editors/OptionEditFamily.h"

#include "chip/VexaMCU.h"
#include "chip/families/VexaMCU_Bracken.h"
#include "chip/families/VexaMCU_Zephyr.h"
#include "regmodel/RegisterInfo.h"
#include "regmodel/families/RegisterInfo_Bracken.h"
#include "regmodel/families/RegisterInfo_Zephyr.h"

#include <QMap>
#include <QMutex>
#include <QVariant>

namespace {

QMutex& registryMutex()
{
    static QMutex mutex;
    return mutex;
}

QMap<int, OptionEditFamily::Factory>& registry()
{
    static QMap<int, OptionEditFamily::Factory> map;
    return map;
}

constexpr quint32 k4K = 0x1000;
constexpr quint32 k32K = 0x8000;

// The answers of the Zephyr and Ashlar families (series 24 and 45): their own
// secure-area model and secure-mode questions; the rest as the model reads it.
class ZephyrOptionEdit : public ModelOptionEditFamily {
public:
    ZephyrOptionEdit(VexaMCU_Zephyr& chip, RegisterInfo_Zephyr& model)
        : ModelOptionEditFamily(&model, chip.params.series, chip.params.flashBase), m_chip(chip), m_model(model)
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
    BrackenOptionEdit(VexaMCU& chip, RegisterInfo_Bracken& model)
        : ModelOptionEditFamily(&model, chip.params.series, chip.params.flashBase), m_model(model)
    {
    }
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
    if (auto* zephyr = dynamic_cast<VexaMCU_Zephyr*>(&mcu)) {
        if (auto* model = dynamic_cast<RegisterInfo_Zephyr*>(mcu.registerInfo.get()))
            return std::make_unique<ZephyrOptionEdit>(*zephyr, *model);
    }
    if (dynamic_cast<VexaMCU_Bracken*>(&mcu)) {
        if (auto* model = dynamic_cast<RegisterInfo_Bracken*>(mcu.registerInfo.get()))
            return std::make_unique<BrackenOptionEdit>(mcu, *model);
    }
    return nullptr;
}

} // namespace

void OptionEditFamily::registerSeries(int series, Factory factory)
{
    QMutexLocker lock(&registryMutex());
    if (factory)
        registry().insert(series, std::move(factory));
    else
        registry().remove(series);
}

std::unique_ptr<OptionEditFamily> OptionEditFamily::create(VexaMCU& mcu)
{
    Factory factory;
    {
        QMutexLocker lock(&registryMutex());
        factory = registry().value(mcu.params.series);
    }
    if (factory) {
        if (auto own = factory(mcu))
            return own;
    }
    if (auto own = familyAnswers(mcu))
        return own;
    return std::make_unique<ModelOptionEditFamily>(mcu.registerInfo.get(), mcu.params.series, mcu.params.flashBase);
}

ModelOptionEditFamily::ModelOptionEditFamily(RegisterInfo* model, int series, quint32 flashBase)
    : m_model(model), m_series(series), m_flashBase(flashBase)
{
}

bool ModelOptionEditFamily::fieldValue(const QString& name, quint32* value) const
{
    if (!m_model)
        return false;
    const QMap<QString, BitFieldItem> fields = m_model->bitFields();
    for (const BitFieldItem& f : fields) {
        if (f.name == name) {
            *value = f.value;
            return true;
        }
    }
    return false;
}

int ModelOptionEditFamily::flag(const char* name) const
{
    return m_model ? m_model->property(name).toInt() : 0;
}

void ModelOptionEditFamily::setFlag(const char* name, int value)
{
    if (m_model)
        m_model->setProperty(name, value);
}

quint32 ModelOptionEditFamily::scrStart() const
{
    quint32 v = 0;
    fieldValue(QStringLiteral("SCR_AREA_START[10:0]"), &v);
    return m_flashBase + v * k4K;
}

quint32 ModelOptionEditFamily::scrEnd() const
{
    quint32 v = 0;
    fieldValue(QStringLiteral("SCR_AREA_END[10:0]"), &v);
    return m_flashBase + v * k4K + (k4K - 1);
}

int ModelOptionEditFamily::isScrAreaSet() const
{
    return quint64(scrEnd()) >= quint64(scrStart()) + k4K - 1 ? 1 : 0;
}

int ModelOptionEditFamily::isScrArea32KSet() const
{
    const bool wide = m_series == 45;
    quint32 s = 0;
    quint32 e = 0;
    fieldValue(wide ? QStringLiteral("EFUSE_SCR_AREA_START[10:0]") : QStringLiteral("SCR_AREA_START[7:0]"), &s);
    fieldValue(wide ? QStringLiteral("EFUSE_SCR_AREA_END[10:0]") : QStringLiteral("SCR_AREA_END[7:0]"), &e);
    const quint64 start = quint64(m_flashBase) + quint64(s) * k32K;
    const quint64 end = quint64(m_flashBase) + quint64(e) * k32K + (k32K - 1);
    if (end == start + k32K - 1)
        return start != m_flashBase ? 1 : 0;
    return end > start + k32K - 1 ? 1 : 0;
}

int ModelOptionEditFamily::scrAreaBoundFits(int isStart, quint32 address) const
{
    if (isStart != 0)
        return quint64(scrEnd()) >= quint64(address) + k4K - 1 ? 1 : 0;
    return quint64(address) >= quint64(scrStart()) + k4K - 1 ? 1 : 0;
}

int ModelOptionEditFamily::scrArea32KBoundFits(int isStart, quint32 address) const
{
    if (isStart != 0)
        return quint64(scrEnd()) >= quint64(address) + k32K - 1 && address != 0 ? 1 : 0;
    return quint64(address) >= quint64(scrStart()) + k32K - 1 && address != k32K - 1 ? 1 : 0;
}

int ModelOptionEditFamily::scrMdfRequested() const { return flag("vexaScrMdfRequested"); }
void ModelOptionEditFamily::setScrMdfRequested(int value) { setFlag("vexaScrMdfRequested", value); }
int ModelOptionEditFamily::scrEfuseRequested() const { return flag("vexaScrEfuseRequested"); }
void ModelOptionEditFamily::setScrEfuseRequested(int value) { setFlag("vexaScrEfuseRequested", value); }
int ModelOptionEditFamily::fwUpdateRequested() const { return flag("vexaFwUpdateRequested"); }
void ModelOptionEditFamily::setFwUpdateRequested(int value) { setFlag("vexaFwUpdateRequested", value); }

int ModelOptionEditFamily::isSecureModeRequested() const
{
    return scrMdfRequested() != 0 && isScrAreaSet() == 1 ? 1 : 0;
}

int ModelOptionEditFamily::isEfuseSecureModeRequested() const
{
    return scrEfuseRequested() != 0 && (isScrArea32KSet() == 1 || isScrAreaSet() == 1) ? 1 : 0;
}

int ModelOptionEditFamily::isAnyScrAreaInEffect() const
{
    if (!m_model)
        return 0;
    const QMap<QString, BitFieldItem> fields = m_model->bitFields();
    for (const BitFieldItem& f : fields) {
        if (f.name.startsWith(QLatin1String("SCR")) && f.bitWidth.trimmed() == QLatin1String("1") && f.value != 0)
            return 1;
    }
    return 0;
}

int ModelOptionEditFamily::dieen() const
{
    quint32 v = 0;
    return fieldValue(QStringLiteral("DIEEN"), &v) && v != 0 ? 1 : 0;
}
