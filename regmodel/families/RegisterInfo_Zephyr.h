#pragma once
// Register model of the chips that keep an AES key and IV beside their option
// bytes. Eleven fields are picked out while the description is read; every
// decode turns them into a DCRP area and a secure (SCR) area, each in 4 KB and
// 32 KB units from the flash base, the DCRP lock and the two SPC bits. The
// model also holds whether the user asked for secure mode (SCR_MDF, SCR_EFUSE).
#include "regmodel/RegisterInfo.h"

#include <QStringList>

class RegisterInfo_Zephyr : public RegisterInfo {
    Q_OBJECT
public:
    explicit RegisterInfo_Zephyr(McuParams params, QObject* parent = nullptr);
    ~RegisterInfo_Zephyr() override;

    int onBitFieldParsed(BitFieldItem& field) override;
    void updateProtectAreas() override;

    // 0 when the 4 KB DCRP area marks the whole flash (start and end fields
    // equal) or overlaps [start, end]; 1 otherwise.
    int isOutsideDcrpArea(quint32 start, quint32 end) const;
    // The same test on the 32 KB SCR area.
    int isOutsideScrArea32K(quint32 start, quint32 end) const;
    int isScrArea32KSet() const;
    int isScrArea32KLocked() const;
    int isScrAreaSet() const;
    // Whether a new bound (isStart: a start address, else an end address)
    // leaves the SCR area at least one unit long.
    int scrAreaBoundFits(int isStart, quint32 address) const;
    int scrArea32KBoundFits(int isStart, quint32 address) const;

    int scrEfuseRequested() const { return m_scrEfuseRequested; }
    void setScrEfuseRequested(int v) { m_scrEfuseRequested = v; }
    int scrMdfRequested() const { return m_scrMdfRequested; }
    void setScrMdfRequested(int v) { m_scrMdfRequested = v; }
    int spcH() const { return m_spcH; }
    void setSpcH(int v) { m_spcH = v; }
    int spcL() const { return m_spcL; }
    void setSpcL(int v) { m_spcL = v; }
    int dcrpLock() const { return m_dcrpLock; }
    void setDcrpLock(int v) { m_dcrpLock = v; }

    ProtectArea dcrpArea() const { return m_dcrp; }
    ProtectArea scrArea() const { return m_scr; }
    ProtectArea dcrpArea32K() const { return m_dcrp32; }
    ProtectArea scrArea32K() const { return m_scr32; }
    QStringList trackedNames() const { return m_trackedNames; }

protected:
    // The field names in table order: DCRP start, end, lock, 32 KB DCRP start,
    // end, SCR start, end, 32 KB SCR start, end, SPC_H, SPC_L.
    void trackNames(const QStringList& names);

    QString m_dcrpStartName, m_dcrpEndName, m_dcrpLockName;
    QString m_dcrp32StartName, m_dcrp32EndName;
    QString m_scrStartName, m_scrEndName;
    QString m_scr32StartName, m_scr32EndName;
    QString m_spcHName, m_spcLName;
    QStringList m_trackedNames;
    // Until the first decode every area is [0, 0], outside the flash.
    ProtectArea m_dcrp, m_scr, m_dcrp32, m_scr32;
    int m_dcrpLock = 0;
    int m_scrMdfRequested = 0;
    int m_scrEfuseRequested = 0;
    int m_spcH = 0;
    int m_spcL = 0;
    quint32 m_smallUnit = 0x1000;
    quint32 m_largeUnit = 0x8000;
    quint32 m_flashBase = 0x08000000u;
};
