/*
 * Declares a wrapper that answers for another register model, so that callers can use either
 * through the same RegisterInfo interface. The inner model holds the state, and a wrapper may
 * itself be wrapped, which lets additions be stacked. A forwarded call on the outermost object
 * then travels inward one level at a time. Loading and decoding do more than forward: they also
 * act on whether the inner model succeeded.
 */
#pragma once
// A register model that wraps another one (the inner model, which it owns)
// and hands every operation to it. Subclasses add behaviour by overriding
// parseXml (run after a successful load) and updateProtectAreas (run after a
// successful decode).
#include "regmodel/RegisterInfo.h"

// A virtual method added to RegisterInfo needs an override here as well; without one, a call on
// the wrapper would work on the wrapper's own state instead of the inner model's.
class RegisterInfoDecorator : public RegisterInfo {
    Q_OBJECT
public:
    // Takes ownership of inner; a null inner gets a plain RegisterInfo.
    explicit RegisterInfoDecorator(RegisterInfo* inner, QObject* parent = nullptr);
    // Deletes the inner model, so nobody else may delete it or go on using a pointer to it
    // afterwards.
    ~RegisterInfoDecorator() override;

    void evaluateOTPLocks(quint32 lockAddress, const QByteArray& lockBytes) override;
    // Gives 0 when either the inner load or the wrapper's own parsing fails; lastError then
    // supplies the message.
    int loadXml() override;
    // Runs again on a reload, so an override has to clear what the last description left before it
    // fills in new data.
    void parseXml(tinyxml2::XMLElement* root) override;
    void parseMemoryBlocks(tinyxml2::XMLElement* root) override;
    OPBytesInfo parseOPBytes(tinyxml2::XMLElement* group) override;
    void parseRegister(tinyxml2::XMLElement* element, RegisterItem& reg) override;
    int parseBitField(tinyxml2::XMLElement* element, BitFieldItem& field) override;
    void parseArchitecture(tinyxml2::XMLElement* layout) override;
    int setBit(int& word, int n) override;
    int setBitTo(int& word, int n, int v) override;
    quint8 testBit(int word, int n) override;
    void clearBitField(BitFieldItem& field) override;
    void clearRegister(RegisterItem& reg) override;
    void clearGroup(OPBytesInfo& group) override;
    void clearOTPBlock(OTPBlockInfo& block) override;
    void clearOTPField(OTPFieldInfo& field) override;
    void clearProtectArea(ProtectArea& area) override;
    void setProtectAreaValue(const QString& key, int value) override;
    void insertBitField(BitFieldItem field) override;
    int groupCount() const override;
    quint8 selectArchitecture(OPBMap optionBytes) override;
    int decodeOptionBytes(OPBMap optionBytes) override;
    void decodeRegister(RegisterItem& reg, quint32 value) override;
    int onBitFieldParsed(BitFieldItem& field) override;
    int addProtectArea(BitFieldItem& field) override;
    void updateProtectAreaValue(const QString& key, int value) override;
    void updateProtectAreas() override;
    // Forwards to the inner model only, while copyMcuParamsFrom sets the wrapper's m_params too; a
    // subclass that reads m_params needs the latter.
    int setMcuParams(McuParams params) override;
    int listMemoryBlocks(quint32* bases, quint32* lengths) override;
    RegisterItem getRegister(const QString& name) const override;
    void getBitField(const QString& key, BitFieldItem& field) const override;
    OTPBlockInfo getOTPBlock(const QString& name) const override;
    bool getProtectArea(const QString& key, ProtectArea& area) const override;
    int protectValueForRange(quint32 start, quint32 end, int unused) override;
    int hasRegionType(int n) const override;
    void setRegionTypes(int types) override;
    int regionTypes() const override;

    void setMemoryBlocks(const QMap<quint32, MemoryBlockInfo>& blocks) override;
    QMap<quint32, MemoryBlockInfo> memoryBlocks() const override;
    void setArchitectures(const QMap<QString, ArchitectureInfo>& selectors) override;
    QMap<QString, ArchitectureInfo> architectures() const override;
    // The key is passed apart from the selector, though the selector carries a type of its own;
    // callers give the same text for both.
    void insertArchitecture(const QString& type, const ArchitectureInfo& selector) override;
    void setGroups(const QMap<quint32, OPBytesInfo>& groups) override;
    QMap<quint32, OPBytesInfo> groups() const override;
    void setBitFields(const QMap<QString, BitFieldItem>& fields) override;
    QMap<QString, BitFieldItem> bitFields() const override;
    void setProtectAreas(const QMap<QString, ProtectArea>& areas) override;
    QMap<QString, ProtectArea> protectAreas() const override;
    void insertProtectArea(const QString& key, const ProtectArea& area) override;
    void setOTPBlockRanges(const QMap<quint32, OTPBlockRange>& ranges) override;
    QMap<quint32, OTPBlockRange> otpBlockRanges() const override;
    void clearOTPBlockRanges() override;
    void insertOTPBlockRange(quint32 baseAddress, const OTPBlockRange& range) override;
    // Blocks are also kept by name. The two maps are cleared and filled by separate calls, so code
    // that changes one has to change the other to keep them in step.
    void setOTPBlocks(const QMap<quint32, OTPBlockInfo>& blocks) override;
    QMap<quint32, OTPBlockInfo> otpBlocks() const override;
    void clearOTPBlocks() override;
    void insertOTPBlock(quint32 baseAddress, const OTPBlockInfo& block) override;
    void setOTPBlocksByName(const QMap<QString, OTPBlockInfo>& blocks) override;
    QMap<QString, OTPBlockInfo> otpBlocksByName() const override;
    void clearOTPBlocksByName() override;
    void insertOTPBlockByName(const QString& name, const OTPBlockInfo& block) override;
    void setOTPBlockData(const QMap<quint32, QByteArray>& data) override;
    QMap<quint32, QByteArray> otpBlockData() const override;
    void clearOTPBlockData() override;
    void insertOTPBlockData(quint32 address, const QByteArray& bytes) override;
    void setOTPLockData(const QMap<quint32, QByteArray>& data) override;
    QMap<quint32, QByteArray> otpLockData() const override;
    void clearOTPLockData() override;
    void insertOTPLockData(quint32 address, const QByteArray& bytes) override;
    void setOTPDataValid(int valid) override;
    int otpDataValid() const override;
    void setRawOptionBytes(const OPBMap& optionBytes) override;
    OPBMap rawOptionBytes() const override;

    void copyMcuParamsFrom(const McuParams& params) override;
    McuParams mcuParams() const override;
    int setRegionType(int n) override;
    int setRegionTypeTo(int n, int v) override;
    tinyxml2::XMLElement* rootElement() const override;
    int selectEffectiveArea(quint32 effectiveCopy, quint32 enable1, quint32 enable2,
                            quint32 mainEnable, quint32 mainStart, quint32 mainEnd,
                            quint32 copyEnable, quint32 copyStart, quint32 copyEnd,
                            quint32 copyEmpty) override;

    QString lastError() const override;
    QStringList missingRegisters() const override;
    void clearMissingRegisters() override;
    quint8 selectedLayout() const override;
    bool noLayoutMatched() const override;

protected:
    // Lets a subclass reach the inner model directly, passing over the wrapper's overrides.
    // Ownership stays with the wrapper, so the pointer must not be deleted.
    RegisterInfo* inner() const { return m_inner; }

private:
    // Not null between construction and destruction, which is why the forwarding methods do not
    // test it.
    RegisterInfo* m_inner = nullptr;
};
