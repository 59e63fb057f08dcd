/*
 * Wraps one register model in another: calls go through to the inner model, which holds the parsed
 * description and the decoded values, while the wrapper adds steps around loading and decoding.
 * loadXml lets the inner model load first and then runs parseXml on the same root;
 * decodeOptionBytes does likewise with updateProtectAreas. The inner model is not told of its
 * wrapper, so its own internal virtual calls stay within it and do not reach overrides made
 * outside. Chip parameters and error text exist in both models, and copyMcuParamsFrom and
 * lastError bring the pairs together.
 */
#include "regmodel/RegisterInfoDecorator.h"

// A null inner is replaced by a plain model with default parameters.
RegisterInfoDecorator::RegisterInfoDecorator(RegisterInfo* inner, QObject* parent)
    : RegisterInfo(parent), m_inner(inner ? inner : new RegisterInfo(McuParams()))
{
    // The decorator is the inner model's only owner.
    m_inner->setParent(nullptr);
    // The inner model's parameters are taken over, so both copies agree from the start.
    m_params = m_inner->mcuParams();
    m_inner->copyMcuParamsFrom(m_params);
}

RegisterInfoDecorator::~RegisterInfoDecorator()
{
    // This also takes down a chain: if the inner model is itself a decorator, its destructor
    // deletes the next model in turn.
    delete m_inner;
    m_inner = nullptr;
}

// Returns the inner model's result, or 0 if the wrapper's own parsing left an error. A failed
// inner load skips parseXml, so a subclass must not count on parseXml to clear what an earlier
// load stored.
int RegisterInfoDecorator::loadXml()
{
    // An old error of the wrapper would otherwise fail this load at the check below and hide the
    // inner model's message in lastError.
    resetError();
    const int result = m_inner->loadXml();
    if (result) {
        if (tinyxml2::XMLElement* root = rootElement()) {
            // A virtual call: the most derived parseXml runs, and it has to call this class's
            // version if the inner model is to parse this root too.
            parseXml(root);
            // A subclass's own part of the description failed its checks.
            if (!m_lastError.isEmpty()) {
                // Both values go into one arg call, so a percent sign followed by a digit in the
                // file name is not taken for a place marker, as it could be with two chained
                // calls.
                m_lastError = QStringLiteral("%1: %2").arg(
                    RegisterInfo::descriptionFileName(mcuParams().series, mcuParams().partNo), m_lastError);
                return 0;
            }
        }
    }
    return result;
}

int RegisterInfoDecorator::decodeOptionBytes(OPBMap optionBytes)
{
    resetError();
    const int result = m_inner->decodeOptionBytes(optionBytes);
    // The hook runs only once the inner model has decoded successfully, so an override works on
    // the new values and is skipped after a failure.
    if (result)
        updateProtectAreas();
    return result;
}

// Keeps the two copies equal; otherwise inherited code that reads m_params and the inner model
// that reads its own could see different chips.
void RegisterInfoDecorator::copyMcuParamsFrom(const McuParams& params)
{
    m_params = params;
    m_inner->copyMcuParamsFrom(params);
}

// The wrapper's own error wins. With none, the question goes inward, through a chain of decorators
// if need be, until a model has one to report.
QString RegisterInfoDecorator::lastError() const
{
    return m_lastError.isEmpty() ? m_inner->lastError() : m_lastError;
}

// Everything else goes to the inner model unchanged.
void RegisterInfoDecorator::evaluateOTPLocks(quint32 a, const QByteArray& b) { m_inner->evaluateOTPLocks(a, b); }
// Subclass overrides call this to have the inner model parse its part of the same root.
void RegisterInfoDecorator::parseXml(tinyxml2::XMLElement* root) { m_inner->parseXml(root); }
void RegisterInfoDecorator::parseMemoryBlocks(tinyxml2::XMLElement* root) { m_inner->parseMemoryBlocks(root); }
OPBytesInfo RegisterInfoDecorator::parseOPBytes(tinyxml2::XMLElement* g) { return m_inner->parseOPBytes(g); }
void RegisterInfoDecorator::parseRegister(tinyxml2::XMLElement* e, RegisterItem& r) { m_inner->parseRegister(e, r); }
int RegisterInfoDecorator::parseBitField(tinyxml2::XMLElement* e, BitFieldItem& f) { return m_inner->parseBitField(e, f); }
void RegisterInfoDecorator::parseArchitecture(tinyxml2::XMLElement* l) { m_inner->parseArchitecture(l); }
int RegisterInfoDecorator::setBit(int& w, int n) { return m_inner->setBit(w, n); }
int RegisterInfoDecorator::setBitTo(int& w, int n, int v) { return m_inner->setBitTo(w, n, v); }
quint8 RegisterInfoDecorator::testBit(int w, int n) { return m_inner->testBit(w, n); }
void RegisterInfoDecorator::clearBitField(BitFieldItem& f) { m_inner->clearBitField(f); }
void RegisterInfoDecorator::clearRegister(RegisterItem& r) { m_inner->clearRegister(r); }
void RegisterInfoDecorator::clearGroup(OPBytesInfo& g) { m_inner->clearGroup(g); }
void RegisterInfoDecorator::clearOTPBlock(OTPBlockInfo& b) { m_inner->clearOTPBlock(b); }
void RegisterInfoDecorator::clearOTPField(OTPFieldInfo& f) { m_inner->clearOTPField(f); }
void RegisterInfoDecorator::clearProtectArea(ProtectArea& a) { m_inner->clearProtectArea(a); }
void RegisterInfoDecorator::setProtectAreaValue(const QString& k, int v) { m_inner->setProtectAreaValue(k, v); }
void RegisterInfoDecorator::insertBitField(BitFieldItem f) { m_inner->insertBitField(f); }
int RegisterInfoDecorator::groupCount() const { return m_inner->groupCount(); }
// The layout choice belongs to the inner model, so a size-based or mode-based model keeps its rule
// when wrapped.
quint8 RegisterInfoDecorator::selectArchitecture(OPBMap m) { return m_inner->selectArchitecture(m); }
void RegisterInfoDecorator::decodeRegister(RegisterItem& r, quint32 v) { m_inner->decodeRegister(r, v); }
int RegisterInfoDecorator::onBitFieldParsed(BitFieldItem& f) { return m_inner->onBitFieldParsed(f); }
int RegisterInfoDecorator::addProtectArea(BitFieldItem& f) { return m_inner->addProtectArea(f); }
void RegisterInfoDecorator::updateProtectAreaValue(const QString& k, int v) { m_inner->updateProtectAreaValue(k, v); }
void RegisterInfoDecorator::updateProtectAreas() { m_inner->updateProtectAreas(); }
int RegisterInfoDecorator::setMcuParams(McuParams p) { return m_inner->setMcuParams(p); }
int RegisterInfoDecorator::listMemoryBlocks(quint32* b, quint32* l) { return m_inner->listMemoryBlocks(b, l); }
RegisterItem RegisterInfoDecorator::getRegister(const QString& n) const { return m_inner->getRegister(n); }
QStringList RegisterInfoDecorator::missingRegisters() const { return m_inner->missingRegisters(); }
void RegisterInfoDecorator::clearMissingRegisters() { m_inner->clearMissingRegisters(); }
void RegisterInfoDecorator::getBitField(const QString& k, BitFieldItem& f) const { m_inner->getBitField(k, f); }
OTPBlockInfo RegisterInfoDecorator::getOTPBlock(const QString& n) const { return m_inner->getOTPBlock(n); }
bool RegisterInfoDecorator::getProtectArea(const QString& k, ProtectArea& a) const { return m_inner->getProtectArea(k, a); }
int RegisterInfoDecorator::protectValueForRange(quint32 s, quint32 e, int u) { return m_inner->protectValueForRange(s, e, u); }
int RegisterInfoDecorator::hasRegionType(int n) const { return m_inner->hasRegionType(n); }
void RegisterInfoDecorator::setRegionTypes(int t) { m_inner->setRegionTypes(t); }
int RegisterInfoDecorator::regionTypes() const { return m_inner->regionTypes(); }

// The stored maps live in the inner model. A subclass has to go through these accessors, because
// the members the wrapper inherits are a separate set that these calls do not touch. The getters
// return copies, so a changed map takes effect only when it is handed back through its setter.
void RegisterInfoDecorator::setMemoryBlocks(const QMap<quint32, MemoryBlockInfo>& b) { m_inner->setMemoryBlocks(b); }
QMap<quint32, MemoryBlockInfo> RegisterInfoDecorator::memoryBlocks() const { return m_inner->memoryBlocks(); }
void RegisterInfoDecorator::setArchitectures(const QMap<QString, ArchitectureInfo>& s) { m_inner->setArchitectures(s); }
QMap<QString, ArchitectureInfo> RegisterInfoDecorator::architectures() const { return m_inner->architectures(); }
void RegisterInfoDecorator::insertArchitecture(const QString& t, const ArchitectureInfo& s) { m_inner->insertArchitecture(t, s); }
void RegisterInfoDecorator::setGroups(const QMap<quint32, OPBytesInfo>& g) { m_inner->setGroups(g); }
QMap<quint32, OPBytesInfo> RegisterInfoDecorator::groups() const { return m_inner->groups(); }
void RegisterInfoDecorator::setBitFields(const QMap<QString, BitFieldItem>& f) { m_inner->setBitFields(f); }
QMap<QString, BitFieldItem> RegisterInfoDecorator::bitFields() const { return m_inner->bitFields(); }
void RegisterInfoDecorator::setProtectAreas(const QMap<QString, ProtectArea>& a) { m_inner->setProtectAreas(a); }
QMap<QString, ProtectArea> RegisterInfoDecorator::protectAreas() const { return m_inner->protectAreas(); }
void RegisterInfoDecorator::insertProtectArea(const QString& k, const ProtectArea& a) { m_inner->insertProtectArea(k, a); }
void RegisterInfoDecorator::setOTPBlockRanges(const QMap<quint32, OTPBlockRange>& r) { m_inner->setOTPBlockRanges(r); }
QMap<quint32, OTPBlockRange> RegisterInfoDecorator::otpBlockRanges() const { return m_inner->otpBlockRanges(); }
void RegisterInfoDecorator::clearOTPBlockRanges() { m_inner->clearOTPBlockRanges(); }
void RegisterInfoDecorator::insertOTPBlockRange(quint32 b, const OTPBlockRange& r) { m_inner->insertOTPBlockRange(b, r); }
void RegisterInfoDecorator::setOTPBlocks(const QMap<quint32, OTPBlockInfo>& b) { m_inner->setOTPBlocks(b); }
QMap<quint32, OTPBlockInfo> RegisterInfoDecorator::otpBlocks() const { return m_inner->otpBlocks(); }
void RegisterInfoDecorator::clearOTPBlocks() { m_inner->clearOTPBlocks(); }
void RegisterInfoDecorator::insertOTPBlock(quint32 a, const OTPBlockInfo& b) { m_inner->insertOTPBlock(a, b); }
void RegisterInfoDecorator::setOTPBlocksByName(const QMap<QString, OTPBlockInfo>& b) { m_inner->setOTPBlocksByName(b); }
QMap<QString, OTPBlockInfo> RegisterInfoDecorator::otpBlocksByName() const { return m_inner->otpBlocksByName(); }
void RegisterInfoDecorator::clearOTPBlocksByName() { m_inner->clearOTPBlocksByName(); }
void RegisterInfoDecorator::insertOTPBlockByName(const QString& n, const OTPBlockInfo& b) { m_inner->insertOTPBlockByName(n, b); }
void RegisterInfoDecorator::setOTPBlockData(const QMap<quint32, QByteArray>& d) { m_inner->setOTPBlockData(d); }
QMap<quint32, QByteArray> RegisterInfoDecorator::otpBlockData() const { return m_inner->otpBlockData(); }
void RegisterInfoDecorator::clearOTPBlockData() { m_inner->clearOTPBlockData(); }
void RegisterInfoDecorator::insertOTPBlockData(quint32 a, const QByteArray& b) { m_inner->insertOTPBlockData(a, b); }
void RegisterInfoDecorator::setOTPLockData(const QMap<quint32, QByteArray>& d) { m_inner->setOTPLockData(d); }
QMap<quint32, QByteArray> RegisterInfoDecorator::otpLockData() const { return m_inner->otpLockData(); }
void RegisterInfoDecorator::clearOTPLockData() { m_inner->clearOTPLockData(); }
void RegisterInfoDecorator::insertOTPLockData(quint32 a, const QByteArray& b) { m_inner->insertOTPLockData(a, b); }
void RegisterInfoDecorator::setOTPDataValid(int v) { m_inner->setOTPDataValid(v); }
int RegisterInfoDecorator::otpDataValid() const { return m_inner->otpDataValid(); }
void RegisterInfoDecorator::setRawOptionBytes(const OPBMap& m) { m_inner->setRawOptionBytes(m); }
OPBMap RegisterInfoDecorator::rawOptionBytes() const { return m_inner->rawOptionBytes(); }

McuParams RegisterInfoDecorator::mcuParams() const { return m_inner->mcuParams(); }
int RegisterInfoDecorator::setRegionType(int n) { return m_inner->setRegionType(n); }
int RegisterInfoDecorator::setRegionTypeTo(int n, int v) { return m_inner->setRegionTypeTo(n, v); }
// The tree comes from the inner model, which did the loading; loadXml accepts null here and then
// skips the wrapper's parsing.
tinyxml2::XMLElement* RegisterInfoDecorator::rootElement() const { return m_inner->rootElement(); }
// Ten values of the same type are passed by position, so the compiler cannot notice two that are
// swapped; the header gives their names in this order.
int RegisterInfoDecorator::selectEffectiveArea(quint32 a, quint32 b, quint32 c, quint32 d, quint32 e,
                                               quint32 f, quint32 g, quint32 h, quint32 i, quint32 j)
{
    return m_inner->selectEffectiveArea(a, b, c, d, e, f, g, h, i, j);
}
quint8 RegisterInfoDecorator::selectedLayout() const { return m_inner->selectedLayout(); }
bool RegisterInfoDecorator::noLayoutMatched() const { return m_inner->noLayoutMatched(); }
