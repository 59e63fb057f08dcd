#pragma once
// Register model of the chips whose flash is a CNVM region and two ECNVM
// banks. One DCRP and one secure (SCR) area in 4 KB units apply to all three
// regions, each region with its own enables, and each area has an OTP copy
// with its own enables; DCRP_EFFCTL and SCR_EFFCTL choose which copy rules
// when both are valid. The layout is chosen by flash plus CNVM size.
#include "regmodel/RegisterInfoArchSize.h"

#include <QStringList>

class RegisterInfo_Bracken : public RegisterInfoArchSize {
    Q_OBJECT
public:
    explicit RegisterInfo_Bracken(McuParams params, QObject* parent = nullptr);
    ~RegisterInfo_Bracken() override;

    quint8 selectArchitecture(OPBMap optionBytes) override;
    int onBitFieldParsed(BitFieldItem& field) override;
    void updateProtectAreas() override;
    int setMcuParams(McuParams params) override;

    enum Region { Cnvm = 0, Bank0 = 1, Bank1 = 2 };

    int isOutsideCnvmDcrpArea(quint32 start, quint32 end) const { return outsideArea(Cnvm, false, start, end); }
    int isOutsideBank0DcrpArea(quint32 start, quint32 end) const { return outsideArea(Bank0, false, start, end); }
    int isOutsideBank1DcrpArea(quint32 start, quint32 end) const { return outsideArea(Bank1, false, start, end); }
    int isOutsideCnvmScrArea(quint32 start, quint32 end) const { return outsideArea(Cnvm, true, start, end); }
    int isOutsideBank0ScrArea(quint32 start, quint32 end) const { return outsideArea(Bank0, true, start, end); }
    int isOutsideBank1ScrArea(quint32 start, quint32 end) const { return outsideArea(Bank1, true, start, end); }
    // 0 none, 1 the main area, 2 its OTP copy.
    int selectCnvmScrArea() const { return selectArea(Cnvm, true); }
    int selectBank0ScrArea() const { return selectArea(Bank0, true); }
    int selectBank1ScrArea() const { return selectArea(Bank1, true); }
    int selectDcrpArea(Region r) const { return selectArea(r, false); }
    int isAnyScrAreaInEffect() const;
    int isCnvmWholeDcrp() const { return wholeRegion(Cnvm, false); }
    int isBank0WholeDcrp() const { return wholeRegion(Bank0, false); }
    int isBank1WholeDcrp() const { return wholeRegion(Bank1, false); }
    int isCnvmWholeScr() const { return wholeRegion(Cnvm, true); }
    int isBank0WholeScr() const { return wholeRegion(Bank0, true); }
    int isBank1WholeScr() const { return wholeRegion(Bank1, true); }

    int spcH() const { return m_spcH; }
    int spcL() const { return m_spcL; }
    int dieen() const { return m_dieen; }
    int fwUpdateRequested() const { return m_fwUpdateRequested; }
    void setFwUpdateRequested(int v) { m_fwUpdateRequested = v; }

    quint32 regionBase(Region r) const { return m_base[r]; }
    // The area of a region: the main one or (otp) its OTP copy; scr picks the
    // secure area, else the DCRP area.
    ProtectArea area(Region r, bool scr, bool otp) const;
    QStringList trackedNames() const { return m_trackedNames; }

private:
    // One kind of area (DCRP or SCR) in its main and OTP forms.
    struct AreaSet {
        ProtectArea region[3];
        ProtectArea offsets;
        int enable[3] = {0, 0, 0};
    };
    const AreaSet& set(bool scr, bool otp) const { return scr ? (otp ? m_otpScr : m_scr) : (otp ? m_otpDcrp : m_dcrp); }
    int selectArea(Region r, bool scr) const;
    int outsideArea(Region r, bool scr, quint32 start, quint32 end) const;
    int wholeRegion(Region r, bool scr) const;
    void setStart(AreaSet& s, quint32 v);
    void setEnd(AreaSet& s, quint32 v);

    QStringList m_trackedNames;
    AreaSet m_dcrp, m_scr, m_otpDcrp, m_otpScr;
    int m_spcH = 0;
    int m_spcL = 0;
    int m_dieen = 0;
    int m_scrMdf = 0;
    int m_scrOn = 0;
    int m_scrEffctl = 0;
    int m_dcrpEffctl = 0;
    quint32 m_unit = 0x1000;
    // Until setMcuParams finds the chip's size, no region exists.
    quint32 m_base[3] = {0, 0, 0};
    int m_fwUpdateRequested = 0;
};
