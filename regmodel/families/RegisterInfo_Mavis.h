#pragma once
// Register model of the Mavis family: two DCRP areas in 512-byte units, two
// write-protection areas in 1 KB units, each a start and an end field, and a
// secure area of a number of 1 KB pages from the flash base. Every decode
// turns the field values (kept by the Mavis child) into addresses.
#include "regmodel/RegisterInfoOTP.h"

class RegisterInfo_Mavis : public RegisterInfoOTP {
    Q_OBJECT
public:
    explicit RegisterInfo_Mavis(RegisterInfo* inner, QObject* parent = nullptr);
    ~RegisterInfo_Mavis() override;

    void updateProtectAreas() override;

    // 0 when a DCRP area that counts overlaps [start, end], else 1.
    int isOutsideDcrpAreas(quint32 start, quint32 end, int unused) const;
    // 0 when a WP area that counts holds the whole of [start, end], else 1.
    int isOutsideWpAreas(quint32 start, quint32 end) const;
    // 0 when the secure area is not empty and overlaps [start, end], else 1.
    int isOutsideSecureArea(quint32 start, quint32 end) const;

    ProtectArea dcrpArea(int i) const { return i == 0 ? m_dcrp0 : m_dcrp1; }
    ProtectArea wpArea(int i) const { return i == 0 ? m_wp0 : m_wp1; }
    ProtectArea secureArea() const { return m_secure; }
    quint32 dcrpUnit() const { return m_dcrpUnit; }
    quint32 wpUnit() const { return m_wpUnit; }
    quint32 areaFlashBase() const { return m_flashBase; }
    // The field names, in the order DCRP0 S/E, WP0 S/E, DCRP1 S/E, WP1 S/E, secure page count.
    QStringList fieldNames() const;

private:
    quint32 m_dcrpUnit = 512;
    quint32 m_flashBase = 0x08000000u;
    quint32 m_wpUnit = 1024;
    QString m_dcrp0Start, m_dcrp0End, m_wp0Start, m_wp0End;
    QString m_dcrp1Start, m_dcrp1End, m_wp1Start, m_wp1End;
    QString m_securePages;
    ProtectArea m_dcrp0, m_dcrp1, m_wp0, m_wp1, m_secure;
};
