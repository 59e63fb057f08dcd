#pragma once
// Register model of the Quarry family: four write-protection areas, each a
// start and an end field in 2 KB units from the flash base, and up to 16
// secure blocks of 8 KB from the flash base, each with a write lock and a
// read lock (a clear mask bit locks its block). Every decode turns the field
// values (kept by the Quarry child) into areas, a count and the masks.
#include "regmodel/RegisterInfoOTP.h"

class RegisterInfo_Quarry : public RegisterInfoOTP {
    Q_OBJECT
public:
    explicit RegisterInfo_Quarry(RegisterInfo* inner, QObject* parent = nullptr);
    ~RegisterInfo_Quarry() override;

    void updateProtectAreas() override;

    // 0 when a WP area that counts holds the whole of [start, end], else 1.
    int isOutsideWpAreas(quint32 start, quint32 end) const;
    // 0 when a write-locked (read-locked) secure block overlaps [start, end], else 1.
    int isOutsideWriteLockedScrBlocks(quint32 start, quint32 end) const;
    int isOutsideReadLockedScrBlocks(quint32 start, quint32 end) const;
    // 0 when a secure block whose bit of mask is 0 overlaps [start, end], else 1.
    int isOutsideScrBlocksByMask(quint32 start, quint32 end, quint16 mask) const;

    ProtectArea wpArea(int i) const { return m_wp[i & 3]; }
    quint8 secureBlockCount() const { return m_blockCount; }
    quint16 writeLockMask() const { return m_writeLock; }
    quint16 readLockMask() const { return m_readLock; }

private:
    quint32 m_flashBase = 0x08000000u;
    quint32 m_wpUnit = 2048;
    quint32 m_blockUnit = 8192;
    QString m_wpStart[4], m_wpEnd[4];
    QString m_blockCountName, m_writeLockName, m_readLockName;
    ProtectArea m_wp[4];
    quint8 m_blockCount = 0;
    quint16 m_writeLock = 0xFFFF;
    quint16 m_readLock = 0xFFFF;
};
