#pragma once
// Inner descriptions of the register families whose protection comes as
// start/end fields (DCRP, WP, secure pages): each reads and decodes the
// series' description like a plain RegisterInfo, and keeps a placeholder
// protect area for every field it tracks, so that the decoded value of that
// field is there for the family model after each decode. The Garnet child
// tracks no list: it widens the start~end rule to read-protection fields.
#include "regmodel/RegisterInfo.h"

#include <QStringList>

// The list-keeping children. An entry names a field ("WP0_SADDR[5:0]"),
// compared whole and case-sensitively with the field's name, or, when it
// holds the "##" separator, a whole key ("FMC_OBCTL##DBS").
class RegisterInfoTrackingChild : public RegisterInfo {
    Q_OBJECT
public:
    explicit RegisterInfoTrackingChild(McuParams params);
    ~RegisterInfoTrackingChild() override;

    int onBitFieldParsed(BitFieldItem& field) override;

    QStringList trackedNames() const { return m_trackedNames; }
    // True when the field (by its register and name) gets a placeholder.
    bool tracks(const QString& registerName, const QString& fieldName) const;

protected:
    void track(const QStringList& names) { m_trackedNames << names; }

private:
    QStringList m_trackedNames;
};

class RegisterInfoChild_Mavis : public RegisterInfoTrackingChild {
    Q_OBJECT
public:
    explicit RegisterInfoChild_Mavis(McuParams params);
    ~RegisterInfoChild_Mavis() override;
};

class RegisterInfoChild_Nolwen : public RegisterInfoTrackingChild {
    Q_OBJECT
public:
    explicit RegisterInfoChild_Nolwen(McuParams params);
    ~RegisterInfoChild_Nolwen() override;
};

class RegisterInfoChild_Orrin : public RegisterInfoTrackingChild {
    Q_OBJECT
public:
    explicit RegisterInfoChild_Orrin(McuParams params);
    ~RegisterInfoChild_Orrin() override;
};

class RegisterInfoChild_Quarry : public RegisterInfoTrackingChild {
    Q_OBJECT
public:
    explicit RegisterInfoChild_Quarry(McuParams params);
    ~RegisterInfoChild_Quarry() override;
};

class RegisterInfoChild_Yarrow : public RegisterInfoTrackingChild {
    Q_OBJECT
public:
    explicit RegisterInfoChild_Yarrow(McuParams params);
    ~RegisterInfoChild_Yarrow() override;
};

class RegisterInfoChild_Calder : public RegisterInfoTrackingChild {
    Q_OBJECT
public:
    explicit RegisterInfoChild_Calder(McuParams params);
    ~RegisterInfoChild_Calder() override;
};

// A field whose name holds "WP" or, failing that, "RP" (any case) and whose
// brief reads start~end (hexadecimal; "start~" runs to the flash end)
// becomes an address area under its key, with value 0 until decoded.
class RegisterInfoChild_Garnet : public RegisterInfo {
    Q_OBJECT
public:
    explicit RegisterInfoChild_Garnet(McuParams params);
    ~RegisterInfoChild_Garnet() override;

    int addProtectArea(BitFieldItem& field) override;
};
