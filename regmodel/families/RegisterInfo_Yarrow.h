#pragma once
// Register model of the Yarrow family: two write-protection areas, each a
// start and an end field in 512-byte units from the flash base. Every decode
// turns the field values (kept by the Yarrow child) into addresses.
#include "regmodel/RegisterInfoOTP.h"

class RegisterInfo_Yarrow : public RegisterInfoOTP {
    Q_OBJECT
public:
    explicit RegisterInfo_Yarrow(RegisterInfo* inner, QObject* parent = nullptr);
    ~RegisterInfo_Yarrow() override;

    void updateProtectAreas() override;

    // 0 when a WP area that counts holds the whole of [start, end], else 1.
    int isOutsideWpAreas(quint32 start, quint32 end) const;

    ProtectArea wpArea(int i) const { return i == 0 ? m_wp0 : m_wp1; }

private:
    quint32 m_flashBase = 0x08000000u;
    quint32 m_wpUnit = 512;
    QString m_wp0Start, m_wp0End, m_wp1Start, m_wp1End;
    ProtectArea m_wp0, m_wp1;
};
