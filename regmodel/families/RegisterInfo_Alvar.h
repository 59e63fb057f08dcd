#pragma once
// Register models of the chip families that guard flash against writing with
// two page ranges, WRP0 and WRP1, each given in the option bytes as a start
// page and an end page (4 KB write-protection pages from the flash base on).
// The page fields are picked out while the description is read; every decode
// turns their values into the two address areas.
#include "regmodel/RegisterInfo.h"

#include <QStringList>

class RegisterInfo_Alvar : public RegisterInfo {
    Q_OBJECT
public:
    explicit RegisterInfo_Alvar(McuParams params, QObject* parent = nullptr);
    ~RegisterInfo_Alvar() override;

    int onBitFieldParsed(BitFieldItem& field) override;
    void updateProtectAreas() override;

    // 0 when [start, end] lies wholly inside a WRP area that counts (its end
    // page not below its start page), 1 otherwise.
    int isOutsideWrpAreas(quint32 start, quint32 end) const;

    ProtectArea wrp0Area() const { return m_wrp0; }
    ProtectArea wrp1Area() const { return m_wrp1; }
    // The names whose values set the areas: WRP0 start, WRP0 end, WRP1 start, WRP1 end.
    QStringList wrpFieldNames() const
    {
        return {m_wrp0StartName, m_wrp0EndName, m_wrp1StartName, m_wrp1EndName};
    }
    // Every field name that gets a protect area while the description is read.
    QStringList trackedNames() const { return m_trackedNames; }
    quint32 pageUnit() const { return m_pageUnit; }
    quint32 wrpFlashBase() const { return m_flashBase; }

protected:
    // Replaces the four names that set the areas and tracks them as well.
    void trackWrpNames(const QString& suffix);

    ProtectArea m_wrp0;
    ProtectArea m_wrp1;
    QString m_wrp0StartName;
    QString m_wrp0EndName;
    QString m_wrp1StartName;
    QString m_wrp1EndName;
    QStringList m_trackedNames;
    quint32 m_pageUnit = 0x1000;
    quint32 m_flashBase = 0x08000000u;
};
