#pragma once
// Register model of the Calder family: per bank a DCRP area, two
// write-protection areas and a secure area of pages. The dual-bank bit
// (FMC_OBCTL##DBS) sets the units and where bank 1 counts from: set, DCRP
// in 8-byte and WP and secure pages in 1 KB units, bank 1 after bank 0's pages;
// clear, 16-byte and 2 KB units with both banks counting from the flash
// base and bank 1's secure area ignored. Every decode turns the field values
// (kept by the Calder child) into addresses.
#include "regmodel/RegisterInfoOTP.h"

class RegisterInfo_Calder : public RegisterInfoOTP {
    Q_OBJECT
public:
    explicit RegisterInfo_Calder(RegisterInfo* inner, QObject* parent = nullptr);
    ~RegisterInfo_Calder() override;

    void updateProtectAreas() override;

    // 0 when a DCRP area that counts overlaps [start, end], else 1.
    int isOutsideDcrpAreas(quint32 start, quint32 end, int unused) const;
    // 0 when a WP area of either bank that counts holds the whole of [start, end], else 1.
    int isOutsideWpAreas(quint32 start, quint32 end) const;
    // 0 when a secure area that counts holds the whole of [start, end]; bank
    // 1's only while the chip runs dual-bank.
    int isOutsideSecureAreas(quint32 start, quint32 end) const;

    int dualBank() const { return m_dualBank; }
    quint32 bank0Base() const { return m_bank0Base; }
    quint32 bank1Base() const { return m_bank1Base; }
    quint32 dcrpUnit() const { return m_dcrpUnit; }
    quint32 wpUnit() const { return m_wpUnit; }
    ProtectArea dcrpArea(int bank) const { return bank == 0 ? m_dcrp0 : m_dcrp1; }
    ProtectArea wpArea(int bank, int i) const;
    ProtectArea secureArea(int bank) const { return bank == 0 ? m_secure0 : m_secure1; }

    static constexpr quint32 kFlashBase = 0x08000000u;
    static constexpr quint32 kDualBank1Base = 0x08040000u;

private:
    // Flash base + bank-0 pages x page size; 0x08040000 without that geometry.
    quint32 dualBank1Base() const;

    quint32 m_bank0Base = kFlashBase;
    quint32 m_bank1Base = kDualBank1Base;
    quint32 m_dcrpUnit = 8;
    quint32 m_wpUnit = 1024;
    QString m_dualBankKey;
    QString m_dcrp0Start, m_dcrp0End, m_bk0wp0Start, m_bk0wp0End, m_bk0wp1Start, m_bk0wp1End, m_securePages0;
    QString m_dcrp1Start, m_dcrp1End, m_bk1wp0Start, m_bk1wp0End, m_bk1wp1Start, m_bk1wp1End, m_securePages1;
    // Until a decode has seen the dual-bank bit the chip counts as dual-bank,
    // matching the units and bank-1 base it starts with.
    int m_dualBank = 1;
    ProtectArea m_dcrp0, m_bk0wp0, m_bk0wp1, m_secure0;
    ProtectArea m_dcrp1, m_bk1wp0, m_bk1wp1, m_secure1;
};
