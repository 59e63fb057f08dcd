#pragma once
// Option-byte register model: one chip series' option bytes, eFuse and OTP
// areas as described by its description file, and the values last read from
// the chip.
#include "regmodel/BitFields.h"
#include "regmodel/McuParams.h"
#include "regmodel/RegisterTypes.h"
#include "regmodel/XmlText.h"

#include <QObject>
#include <QStringList>
#include <memory>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}

class RegisterInfo : public QObject {
    Q_OBJECT
public:
    explicit RegisterInfo(QObject* parent = nullptr);
    explicit RegisterInfo(McuParams params);
    ~RegisterInfo() override;

    // Description file name of a series ("VexaAuklet.xml"), empty when the
    // series has none.
    static QString descriptionFileName(int series, const QString& partNo);
    // Full path of the description file of a series, for this model's part
    // number; the folder alone when the series has no file.
    QString descriptionFilePath(int series) const;

    virtual void evaluateOTPLocks(quint32 lockAddress, const QByteArray& lockBytes);
    virtual int loadXml();
    virtual void parseXml(tinyxml2::XMLElement* root);
    virtual void parseMemoryBlocks(tinyxml2::XMLElement* root);
    virtual OPBytesInfo parseOPBytes(tinyxml2::XMLElement* group);
    virtual void parseRegister(tinyxml2::XMLElement* element, RegisterItem& reg);
    virtual int parseBitField(tinyxml2::XMLElement* element, BitFieldItem& field);
    virtual void parseArchitecture(tinyxml2::XMLElement* layout);
    virtual int setBit(int& word, int n);
    virtual int setBitTo(int& word, int n, int v);
    virtual quint8 testBit(int word, int n);
    virtual void clearBitField(BitFieldItem& field);
    virtual void clearRegister(RegisterItem& reg);
    virtual void clearGroup(OPBytesInfo& group);
    virtual void clearOTPBlock(OTPBlockInfo& block);
    virtual void clearOTPField(OTPFieldInfo& field);
    virtual void clearProtectArea(ProtectArea& area);
    virtual void setProtectAreaValue(const QString& key, int value);
    virtual void insertBitField(BitFieldItem field);
    virtual int groupCount() const;
    virtual quint8 selectArchitecture(OPBMap optionBytes);
    virtual int decodeOptionBytes(OPBMap optionBytes);
    virtual void decodeRegister(RegisterItem& reg, quint32 value);
    virtual int onBitFieldParsed(BitFieldItem& field);
    virtual int addProtectArea(BitFieldItem& field);
    virtual void updateProtectAreaValue(const QString& key, int value);
    virtual void updateProtectAreas();
    virtual int setMcuParams(McuParams params);
    // Fills bases[i] and lengths[i] for every memory block in address order;
    // the caller sizes both arrays by memoryBlocks().size().
    virtual int listMemoryBlocks(quint32* bases, quint32* lengths);
    virtual RegisterItem getRegister(const QString& name) const;
    virtual void getBitField(const QString& key, BitFieldItem& field) const;
    virtual OTPBlockInfo getOTPBlock(const QString& name) const;
    virtual bool getProtectArea(const QString& key, ProtectArea& area) const;
    // True when the field under key protects an address range that starts
    // past the part's flash end: memory this part does not have.
    bool guardsOnlyBeyondFlash(const QString& key) const;
    virtual int protectValueForRange(quint32 start, quint32 end, int unused);
    virtual int hasRegionType(int n) const;
    virtual void setRegionTypes(int types);
    virtual int regionTypes() const;

    virtual void setMemoryBlocks(const QMap<quint32, MemoryBlockInfo>& blocks);
    virtual QMap<quint32, MemoryBlockInfo> memoryBlocks() const;
    virtual void setArchitectures(const QMap<QString, ArchitectureInfo>& selectors);
    virtual QMap<QString, ArchitectureInfo> architectures() const;
    virtual void insertArchitecture(const QString& type, const ArchitectureInfo& selector);
    virtual void setGroups(const QMap<quint32, OPBytesInfo>& groups);
    virtual QMap<quint32, OPBytesInfo> groups() const;
    virtual void setBitFields(const QMap<QString, BitFieldItem>& fields);
    virtual QMap<QString, BitFieldItem> bitFields() const;
    virtual void setProtectAreas(const QMap<QString, ProtectArea>& areas);
    virtual QMap<QString, ProtectArea> protectAreas() const;
    virtual void insertProtectArea(const QString& key, const ProtectArea& area);
    virtual void setOTPBlockRanges(const QMap<quint32, OTPBlockRange>& ranges);
    virtual QMap<quint32, OTPBlockRange> otpBlockRanges() const;
    virtual void clearOTPBlockRanges();
    virtual void insertOTPBlockRange(quint32 baseAddress, const OTPBlockRange& range);
    virtual void setOTPBlocks(const QMap<quint32, OTPBlockInfo>& blocks);
    virtual QMap<quint32, OTPBlockInfo> otpBlocks() const;
    virtual void clearOTPBlocks();
    virtual void insertOTPBlock(quint32 baseAddress, const OTPBlockInfo& block);
    virtual void setOTPBlocksByName(const QMap<QString, OTPBlockInfo>& blocks);
    virtual QMap<QString, OTPBlockInfo> otpBlocksByName() const;
    virtual void clearOTPBlocksByName();
    virtual void insertOTPBlockByName(const QString& name, const OTPBlockInfo& block);
    // OTP data are byte arrays held by value: block address to the bytes read there.
    virtual void setOTPBlockData(const QMap<quint32, QByteArray>& data);
    virtual QMap<quint32, QByteArray> otpBlockData() const;
    virtual void clearOTPBlockData();
    virtual void insertOTPBlockData(quint32 address, const QByteArray& bytes);
    virtual void setOTPLockData(const QMap<quint32, QByteArray>& data);
    virtual QMap<quint32, QByteArray> otpLockData() const;
    virtual void clearOTPLockData();
    virtual void insertOTPLockData(quint32 address, const QByteArray& bytes);
    virtual void setOTPDataValid(int valid);
    virtual int otpDataValid() const;
    virtual void setRawOptionBytes(const OPBMap& optionBytes);
    virtual OPBMap rawOptionBytes() const;

    virtual void copyMcuParamsFrom(const McuParams& params);
    virtual McuParams mcuParams() const;
    virtual int setRegionType(int n);
    virtual int setRegionTypeTo(int n, int v);
    virtual tinyxml2::XMLElement* rootElement() const;
    virtual int selectEffectiveArea(quint32 effectiveCopy, quint32 enable1, quint32 enable2,
                                    quint32 mainEnable, quint32 mainStart, quint32 mainEnd,
                                    quint32 copyEnable, quint32 copyStart, quint32 copyEnd,
                                    quint32 copyEmpty);

    // Why the last load or decode failed (empty after a clean one).
    virtual QString lastError() const;
    // Registers asked for with getRegister that the description lacks, since
    // the last clear, so a failure can name what is missing. An empty name
    // (no read-protection field found) is listed as "SPC".
    virtual QStringList missingRegisters() const;
    virtual void clearMissingRegisters();
    // Layout type used by the last decode; 255 when none.
    virtual quint8 selectedLayout() const;
    // True when the description has layouts and the last decode found none
    // for this chip: then nothing was decoded and no area is protected.
    virtual bool noLayoutMatched() const;
    // A layout-selecting model that also reads the description's top-level
    // groups and decodes those, as a plain model would, when none of the
    // layouts fits the chip. Set before loading.
    void setPlainGroupsWithoutLayout(bool on) { m_plainGroupsWithoutLayout = on; }
    bool plainGroupsWithoutLayout() const { return m_plainGroupsWithoutLayout; }

    static QString fieldKey(const QString& registerName, const QString& fieldName)
    {
        return QStringLiteral("%1##%2").arg(registerName, fieldName);
    }

    // Attributes of the description: a missing one reads as 0 (or empty)
    // unless required; one that is there but is not a number of its kind
    // (empty included), and a required one that is missing, empty or
    // negative, is reported, naming the attribute, its element and line, and
    // reads as 0, so the load fails.
    quint32 hexAttribute(const tinyxml2::XMLElement* element, const char* name,
                         XmlText::Need need = XmlText::Need::Optional);
    qint32 decAttribute(const tinyxml2::XMLElement* element, const char* name,
                        XmlText::Need need = XmlText::Need::Optional);
    quint32 decAttributeU32(const tinyxml2::XMLElement* element, const char* name,
                            XmlText::Need need = XmlText::Need::Optional);
    QString textAttribute(const tinyxml2::XMLElement* element, const char* name,
                          XmlText::Need need = XmlText::Need::Optional);
    // The same for a value held as the text of an element (what says where it
    // stands): an empty text, as of a missing element, reads as 0 or empty
    // unless required; false, and reported, when it cannot be used.
    bool checkText(const QString& text, const QString& what, XmlText::Kind kind,
                   XmlText::Need need = XmlText::Need::Optional);

protected:
    // Records a description or decode error and logs it; the first one stays.
    void reportError(const QString& message);
    // The text of an attribute; empty (and the fault reported) when it
    // cannot be read as kind.
    QString usableAttribute(const tinyxml2::XMLElement* element, const char* name, XmlText::Kind kind,
                            XmlText::Need need);
    void resetError() { m_lastError.clear(); }
    // Checks an OTP block from a description; false (and an error) when it lies
    // about its sizes.
    bool checkOTPBlock(const OTPBlockInfo& block);

    std::unique_ptr<tinyxml2::XMLDocument> m_document;
    int m_regionTypes = 0;
    QMap<quint32, MemoryBlockInfo> m_memoryBlocks;
    QMap<QString, ArchitectureInfo> m_architectures;
    QMap<quint32, OPBytesInfo> m_groups;
    QMap<QString, BitFieldItem> m_bitFields;
    QMap<QString, RegisterItem> m_registers;
    QMap<QString, ProtectArea> m_protectAreas;
    QMap<quint8, QMap<quint32, OPBytesInfo>> m_layouts;
    QMap<quint8, QMap<QString, ProtectArea>> m_layoutAreas;
    QMap<quint32, OTPBlockRange> m_otpBlockRanges;
    QMap<quint32, OTPBlockInfo> m_otpBlocks;
    QMap<QString, OTPBlockInfo> m_otpBlocksByName;
    QMap<quint32, QByteArray> m_otpBlockData;
    QMap<quint32, QByteArray> m_otpLockData;
    int m_otpDataValid = 0;
    OPBMap m_rawOptionBytes;
    McuParams m_params;

    QString m_lastError;
    mutable QStringList m_missingRegisters;
    quint8 m_selectedLayout = 255;
    bool m_noLayoutMatched = false;
    // The top-level groups and their areas, kept apart from the layouts.
    bool m_plainGroupsWithoutLayout = false;
    QMap<quint32, OPBytesInfo> m_plainGroups;
    QMap<QString, ProtectArea> m_plainAreas;
};

// Number conversions of the description files: surrounding white space is
// ignored, base 16 accepts a leading "0x", anything that is not a number of
// the target type reads as 0.
namespace RegNumber {
quint32 hexU32(const QString& text);
qint32 hexS32(const QString& text);
quint32 decU32(const QString& text);
qint32 decS32(const QString& text);
// Whether the text is a number of the kind (surrounding white space allowed).
bool isHexU32(const QString& text);
bool isDecS32(const QString& text);
bool isDecU32(const QString& text);
}
