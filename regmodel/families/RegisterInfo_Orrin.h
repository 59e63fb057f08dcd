#pragma once
// Register model of the Orrin family: two DCRP areas and two
// write-protection areas, each a start and an end field in 1 KB units from
// the flash base. Every decode turns the field values (kept by the Orrin
// child) into addresses.
#include "regmodel/RegisterInfoOTP.h"

class RegisterInfo_Orrin : public RegisterInfoOTP {
    Q_OBJECT
public:
    explicit RegisterInfo_Orrin(RegisterInfo* inner, QObject* parent = nullptr);
    ~RegisterInfo_Orrin() override;

    void updateProtectAreas() override;

    // 0 when a DCRP area that counts overlaps [start, end], else 1.
    int isOutsideDcrpAreas(quint32 start, quint32 end, int unused) const;
    // 0 when a WP area that counts holds the whole of [start, end], else 1.
    int isOutsideWpAreas(quint32 start, quint32 end) const;

    ProtectArea dcrpArea(int i) const { return i == 0 ? m_dcrp0 : m_dcrp1; }
    ProtectArea wpArea(int i) const { return i == 0 ? m_wp0 : m_wp1; }

private:
    quint32 m_dcrpUnit = 1024;
    quint32 m_flashBase = 0x08000000u;
    quint32 m_wpUnit = 1024;
    QString m_dcrp0Start, m_dcrp0End, m_wp0Start, m_wp0End;
    QString m_dcrp1Start, m_dcrp1End, m_wp1Start, m_wp1End;
    ProtectArea m_dcrp0, m_dcrp1, m_wp0, m_wp1;
};
