#pragma once
// Register model of the Nolwen family: two DCRP areas, two write-protection
// areas and a secure area of pages, all in 512-byte units from the flash
// base, and a write-protection bit per 512-byte block of the data flash.
// Every decode turns the field values (kept by the Nolwen child) into
// addresses.
#include "regmodel/RegisterInfoOTP.h"

#include <QList>

class RegisterInfo_Nolwen : public RegisterInfoOTP {
    Q_OBJECT
public:
    explicit RegisterInfo_Nolwen(RegisterInfo* inner, QObject* parent = nullptr);
    ~RegisterInfo_Nolwen() override;

    void updateProtectAreas() override;

    // 0 when a DCRP area that counts overlaps [start, end], else 1.
    int isOutsideDcrpAreas(quint32 start, quint32 end, int unused) const;
    // 0 when a WP area that counts holds the whole of [start, end], else 1.
    int isOutsideWpAreas(quint32 start, quint32 end) const;
    // 0 when the secure area counts and holds the whole of [start, end], else 1.
    int isOutsideSecureArea(quint32 start, quint32 end) const;
    // 0 when a data-flash WP block holds the whole of [start, end], else 1.
    int isOutsideDataFlashWpAreas(quint32 start, quint32 end) const;

    ProtectArea dcrpArea(int i) const { return i == 0 ? m_dcrp0 : m_dcrp1; }
    ProtectArea wpArea(int i) const { return i == 0 ? m_wp0 : m_wp1; }
    ProtectArea secureArea() const { return m_secure; }
    QList<ProtectArea> dataFlashWpAreas() const { return m_dataFlashWp; }
    quint32 unit() const { return m_unit; }
    quint32 dataFlashBase() const { return m_dataFlashBase; }

private:
    quint32 m_flashBase = 0x08000000u;
    quint32 m_unit = 512;
    quint32 m_dataFlashBase = 0x08800000u;
    QString m_dcrp0Start, m_dcrp0End, m_wp0Start, m_wp0End;
    QString m_dcrp1Start, m_dcrp1End, m_wp1Start, m_wp1End;
    QString m_dataFlashWpName, m_securePages;
    ProtectArea m_dcrp0, m_dcrp1, m_wp0, m_wp1;
    QList<ProtectArea> m_dataFlashWp;
    ProtectArea m_secure;
};
