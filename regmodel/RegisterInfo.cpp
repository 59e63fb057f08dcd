/*
 * Turns the XML option-byte description of a chip series into registers, bit fields and protect
 * areas, then decodes the bytes read from the chip into them. The chip parameters must be set
 * first, because they choose the file and close open-ended areas. loadXml reads the memory blocks
 * before the register groups, whose registers are checked against the block lengths, and
 * decodeOptionBytes then fills in the values. Groups, registers and fields are held as separate
 * copies in several maps, so a change must reach each copy. Faults do not stop parsing; the first
 * one is remembered and makes the load fail.
 */
#include "regmodel/RegisterInfo.h"

#include "platform/DataPath.h"
#include "platform/Log.h"
#include "regmodel/XmlText.h"

#include <QFile>
#include <QFileInfo>
#include <tinyxml2.h>

#include <algorithm>
#include <vector>

using tinyxml2::XMLElement;

namespace RegNumber {

namespace {
// Trims before looking for the prefix, so that " 0x1F" is recognised too.
QString stripHexPrefix(const QString& text)
{
    QString t = text.trimmed();
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        t.remove(0, 2);
    return t;
}
} // namespace

// Unreadable text and numbers above 0xFFFFFFFF give 0, just like a written zero. Use isHexU32
// where the difference matters.
quint32 hexU32(const QString& text)
{
    bool ok = false;
    const quint32 v = stripHexPrefix(text).toUInt(&ok, 16);
    return ok ? v : 0;
}

// The sign comes off before the prefix, so "-0x10" reads as -16. The digits must fit a positive
// qint32, so "80000000" gives 0, as unreadable text does.
qint32 hexS32(const QString& text)
{
    QString t = text.trimmed();
    bool negative = false;
    if (t.startsWith(QLatin1Char('-'))) {
        negative = true;
        t.remove(0, 1);
    }
    bool ok = false;
    const qint32 v = stripHexPrefix(t).toInt(&ok, 16);
    if (!ok)
        return 0;
    return negative ? -v : v;
}

// Text with a minus sign, with other stray characters or above 4294967295 gives 0.
quint32 decU32(const QString& text)
{
    bool ok = false;
    const quint32 v = text.trimmed().toUInt(&ok, 10);
    return ok ? v : 0;
}

qint32 decS32(const QString& text)
{
    bool ok = false;
    const qint32 v = text.trimmed().toInt(&ok, 10);
    return ok ? v : 0;
}

// The is... checks use the same conversion as the readers above, so they accept exactly what those
// can read and tell a real zero from a failed one. Empty text is not a number.
bool isHexU32(const QString& text)
{
    bool ok = false;
    stripHexPrefix(text).toUInt(&ok, 16);
    return ok;
}

bool isDecS32(const QString& text)
{
    bool ok = false;
    text.trimmed().toInt(&ok, 10);
    return ok;
}

bool isDecU32(const QString& text)
{
    bool ok = false;
    text.trimmed().toUInt(&ok, 10);
    return ok;
}

} // namespace RegNumber

using namespace RegNumber;

namespace {

// Bytes a register of the given width (hexadecimal bits) takes from its block.
int registerBytes(const QString& sizeText)
{
    // The size text is hexadecimal: "10" is 16 bits and 2 bytes, "20" is 32 bits and 4 bytes.
    // Wider registers are capped at 4 bytes, the size of the quint32 that holds a value; fewer
    // than 8 bits give 0 bytes.
    const quint32 bits = hexU32(sizeText);
    return bits / 8 >= 4 ? 4 : int(bits / 8);
}

// Empty when every field lies inside the register's width and no two share a
// bit; else what is wrong, naming the field(s). A field that lies would
// make a change of one field land in another, or be cut on its way to the chip.
QString fieldLayoutFault(const RegisterItem& reg)
{
    // 64-bit arithmetic keeps offset + bits from wrapping, so a huge offset in the file cannot
    // slip under the width check.
    const quint64 width = hexU32(reg.size);
    struct Span {
        quint64 first, last;
        const BitFieldItem* field;
    };
    std::vector<Span> spans;
    for (const BitFieldItem& f : reg.fields) {
        const quint64 offset = decU32(f.bitOffset);
        const quint64 bits = decU32(f.bitWidth);
        // A field of no bits cannot overlap anything, and skipping it keeps bits - 1 from wrapping
        // below zero.
        if (bits == 0)
            continue;
        if (offset + bits > width)
            return QStringLiteral("field %1 (bits %2..%3) reaches past the register's %4 bits")
                .arg(f.name)
                .arg(offset)
                .arg(offset + bits - 1)
                .arg(width);
        spans.push_back({offset, offset + bits - 1, &f});
    }
    // A complement register is written whole as the inverse of its partner;
    // its fields are views of that one value and may share bits.
    if (reg.complementFlag)
        return QString();
    // Once the spans are sorted by first bit, comparing neighbours is enough: if no span starts
    // inside the one before it, all of them are disjoint. Bits 0..3 and 3..5 are reported, because
    // 3 <= 3; 0..3 and 4..5 pass.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first <= spans[i - 1].last)
            return QStringLiteral("fields %1 (bits %2..%3) and %4 (bits %5..%6) overlap")
                .arg(spans[i - 1].field->name)
                .arg(spans[i - 1].first)
                .arg(spans[i - 1].last)
                .arg(spans[i].field->name)
                .arg(spans[i].first)
                .arg(spans[i].last);
    }
    return QString();
}

// OTP areas of real parts are a few KB; anything far larger is a broken file.
constexpr quint64 kMaxOtpBlockBytes = 1024 * 1024;
constexpr quint64 kMaxOtpLockBytes = 64 * 1024;

} // namespace

RegisterInfo::RegisterInfo(QObject* parent) : QObject(parent) {}

// Has no QObject parent, so no parent deletes it: whoever creates it must.
RegisterInfo::RegisterInfo(McuParams params) : QObject(nullptr), m_params(std::move(params)) {}

RegisterInfo::~RegisterInfo() = default;

// Several series share a description. An unknown series gives an empty name, which loadXml reports
// as an error and descriptionFilePath answers with the bare folder. A new series needs a case here
// before it can be loaded.
QString RegisterInfo::descriptionFileName(int series, const QString& partNo)
{
    switch (series) {
    case 0: case 1: case 2: case 3: return QStringLiteral("VexaAuklet.xml");
    case 4: case 6: return QStringLiteral("VexaBittern.xml");
    case 5: return QStringLiteral("VexaCurlew.xml");
    case 7: return QStringLiteral("VexaDunlin.xml");
    case 8: case 9: case 10: return QStringLiteral("VexaEgret.xml");
    case 11: return QStringLiteral("VexaGannet.xml");
    case 12: case 31: return QStringLiteral("VexaHeron.xml");
    case 13: case 16: return QStringLiteral("VexaIbis.xml");
    case 15: return QStringLiteral("VexaJacana.xml");
    case 18: case 19: case 32: case 33: return QStringLiteral("VexaKittiwake.xml");
    case 20: return QStringLiteral("VexaLapwing.xml");
    case 21: return QStringLiteral("VexaMerlin.xml");
    case 22: return QStringLiteral("VexaOsprey.xml");
    case 23: return QStringLiteral("VexaPetrel.xml");
    case 24: return QStringLiteral("VexaQuail.xml");
    case 25: return QStringLiteral("VexaRedshank.xml");
    case 26: return QStringLiteral("VexaSanderling.xml");
    case 27: return QStringLiteral("VexaSmew.xml");
    case 28: return QStringLiteral("VexaUpupa.xml");
    case 29: return QStringLiteral("VexaXenops.xml");
    case 30: return QStringLiteral("VexaZosterops.xml");
    case 34: return QStringLiteral("VexaVeery.xml");
    case 35: return QStringLiteral("VexaWigeon.xml");
    case 36: return QStringLiteral("VexaYellowlegs.xml");
    // The series code alone does not settle the file here. The part number is searched anywhere
    // and in any letter case; a part number without the text, or an empty one, falls to the second
    // file.
    case 37: case 44:
        return partNo.contains(QLatin1String("VexaAvocet"), Qt::CaseInsensitive)
                   ? QStringLiteral("VexaAvocet.xml")
                   : QStringLiteral("VexaBrambling.xml");
    case 38: return QStringLiteral("VexaChiffchaff.xml");
    case 39: return QStringLiteral("VexaFulmar.xml");
    case 40: return QStringLiteral("VexaNightjar.xml");
    case 41: return QStringLiteral("Garnet.xml");
    case 43: return QStringLiteral("VexaDipper.xml");
    case 45: return QStringLiteral("VexaEider.xml");
    // Two part names share the first file; everything else of this series uses the second.
    case 46:
        return partNo.contains(QLatin1String("VexaGodwit"), Qt::CaseInsensitive)
                       || partNo.contains(QLatin1String("VexaHobby"), Qt::CaseInsensitive)
                   ? QStringLiteral("VexaGodwit.xml")
                   : QStringLiteral("VexaJackdaw.xml");
    case 47: return QStringLiteral("VexaFirecrest.xml");
    case 49: return QStringLiteral("Orrin.xml");
    default: return QString();
    }
}

QString RegisterInfo::descriptionFilePath(int series) const
{
    // With an unknown series the result is the description folder and not a file. A non-empty path
    // therefore proves nothing, and loadXml checks the file name separately.
    const QString name = descriptionFileName(series, mcuParams().partNo);
    if (name.isEmpty())
        return DataPath::find(QStringLiteral("OptionBytesXML"));
    return DataPath::find(QStringLiteral("OptionBytesXML/") + name);
}

// Logs every message but stores only the first, so a follow-up fault cannot hide the one that came
// before it. loadXml treats a non-empty m_lastError as failure, so calling this while parsing is
// enough to make the load fail.
void RegisterInfo::reportError(const QString& message)
{
    Log::error(message);
    if (m_lastError.isEmpty())
        m_lastError = message;
}

QString RegisterInfo::lastError() const { return m_lastError; }

// Common path of the typed attribute readers below. A fault is reported and the text comes back
// empty, so the numeric readers yield 0 and parsing goes on; one load can thus log several faults
// of a file before it fails.
QString RegisterInfo::usableAttribute(const XMLElement* element, const char* name, XmlText::Kind kind,
                                      XmlText::Need need)
{
    const QString fault = XmlText::attributeFault(element, name, kind, need);
    if (fault.isEmpty())
        return XmlText::attribute(element, name);
    reportError(fault);
    return QString();
}

// An attribute that cannot be used reads as an empty text, so as 0.
quint32 RegisterInfo::hexAttribute(const XMLElement* element, const char* name, XmlText::Need need)
{
    return hexU32(usableAttribute(element, name, XmlText::Kind::Hex, need));
}

qint32 RegisterInfo::decAttribute(const XMLElement* element, const char* name, XmlText::Need need)
{
    return decS32(usableAttribute(element, name, XmlText::Kind::Dec, need));
}

// Unlike decAttribute, covers the range above 2147483647 and has no negative values.
quint32 RegisterInfo::decAttributeU32(const XMLElement* element, const char* name, XmlText::Need need)
{
    return decU32(usableAttribute(element, name, XmlText::Kind::DecU32, need));
}

QString RegisterInfo::textAttribute(const XMLElement* element, const char* name, XmlText::Need need)
{
    return usableAttribute(element, name, XmlText::Kind::Text, need);
}

// Checks element text that parseRegister and parseBitField have already taken, and leaves it
// unchanged. Blank text is settled here by need alone: an optional one passes, a required one is
// reported. Other text is judged by XmlText::valueFault. A false result need not stop the caller,
// since the reported fault already fails the load.
bool RegisterInfo::checkText(const QString& text, const QString& what, XmlText::Kind kind, XmlText::Need need)
{
    QString fault;
    if (text.trimmed().isEmpty())
        fault = need == XmlText::Need::Required ? what + QStringLiteral(" is missing or empty") : QString();
    else
        fault = XmlText::valueFault(&text, kind, need, what);
    if (fault.isEmpty())
        return true;
    reportError(fault);
    return false;
}
// Holds 255 after loadXml; each decodeOptionBytes stores what selectArchitecture returned, even
// when no layout has that number.
quint8 RegisterInfo::selectedLayout() const { return m_selectedLayout; }
bool RegisterInfo::noLayoutMatched() const { return m_noLayoutMatched; }

// ---------------------------------------------------------------- OTP locks

void RegisterInfo::evaluateOTPLocks(quint32 lockAddress, const QByteArray& lockBytes)
{
    // lockBytes starts at lockAddress, so each field's lockOffset counts from its first byte.
    // Blocks whose lock area lies elsewhere are left alone, which lets the caller pass one lock
    // area at a time.
    for (auto it = m_otpBlocks.begin(); it != m_otpBlocks.end(); ++it) {
        OTPBlockInfo& block = it.value();
        if (block.lockBaseAddress != lockAddress)
            continue;
        for (OTPFieldInfo& field : block.fields) {
            if (!field.ifHasLockArea)
                continue;
            // A lock value of 16 bits takes 2 bytes; the cap of 4 keeps the insert positions below
            // within the 32-bit word.
            const int n = field.lockbitWidth / 8 >= 4 ? 4 : int(field.lockbitWidth / 8);
            if (quint64(field.lockOffset) + quint64(n) > quint64(lockBytes.size())) {
                // Lock bits we did not read say nothing about the field.
                Log::error(QStringLiteral("OTP field %1: lock bits lie outside the %2 lock bytes read")
                           .arg(field.name)
                           .arg(lockBytes.size()));
                continue;
            }
            // The bytes are joined little-endian over a word of ones. With 0x55, 0xAA and a width
            // of 16, v becomes 0xFFFFAA55, and the comparison below looks only at the low 16 bits,
            // so the untouched upper half does not count.
            quint32 v = 0xFFFFFFFFu;
            for (int i = 0; i < n; ++i)
                insertBits(v, 8 * i, 8, quint8(lockBytes.at(int(field.lockOffset) + i)));
            // A match sets the mark; a mismatch leaves it as it was.
            if (equalUnderMask(v, field.LockVal, int(field.lockbitWidth)))
                field.locked = 1;
        }
        // Keep the by-name copy of the same block in step.
        auto byName = m_otpBlocksByName.find(block.name);
        // The name alone is not enough, since the entry stored under it may describe another
        // block. The base address must agree as well before the copy is overwritten.
        if (byName != m_otpBlocksByName.end() && byName->baseAddress == block.baseAddress)
            byName.value() = block;
    }
}

// Stops at the first fault, and later checks build on earlier ones: the size needs an end that is
// not below the base, and the lock arithmetic needs at least one field. Keep the order when adding
// a check.
bool RegisterInfo::checkOTPBlock(const OTPBlockInfo& block)
{
    const QString what = QStringLiteral("OTP block \"%1\"").arg(block.name);
    if (block.endAddress < block.baseAddress) {
        reportError(what + QStringLiteral(": end address below its base address"));
        return false;
    }
    // The size is worked out in 64 bits, because a block from 0 to 0xFFFFFFFF would otherwise wrap
    // to size 0 and pass. A block of exactly 1048576 bytes is still accepted.
    if (quint64(block.endAddress) - block.baseAddress + 1 > kMaxOtpBlockBytes) {
        reportError(what + QStringLiteral(": larger than %1 bytes").arg(kMaxOtpBlockBytes));
        return false;
    }
    if (block.fields.isEmpty()) {
        reportError(what + QStringLiteral(": has no fields"));
        return false;
    }
    // Widths are given in bits, and the multiple of 8 ensures that each stands for a whole number
    // of bytes.
    if (block.minProgrammeWidth == 0 || block.minProgrammeWidth % 8 || block.maxProgrammeWidth == 0
        || block.maxProgrammeWidth % 8) {
        reportError(what + QStringLiteral(": programming widths must be non-zero multiples of 8 bits"));
        return false;
    }
    // The text is a list such as "64/128", and each piece must be a usable width. An empty text
    // gives no pieces and passes; a word that is not a number reads as 0 and fails.
    const QStringList ecc = block.eccsupport.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& w : ecc) {
        const quint32 bits = decU32(w);
        if (bits == 0 || bits % 8) {
            reportError(what + QStringLiteral(": ECC width \"%1\" is not a non-zero multiple of 8 bits")
                                   .arg(w.trimmed()));
            return false;
        }
    }
    quint64 lockBytes = 0;
    // A lock address of 0 stands for a block without a lock area, so the lock size is neither
    // computed nor checked.
    if (block.lockBaseAddress != 0) {
        // The first field's lock width is applied to the whole block: 16 bits and a BlockCnt of 64
        // give 2 * 64 = 128 lock bytes.
        lockBytes = quint64(block.fields.first().lockbitWidth / 8) * block.BlockCnt;
        if (lockBytes == 0) {
            reportError(what + QStringLiteral(": has a lock address but no lock bytes (lock width or count 0)"));
            return false;
        }
        if (lockBytes > kMaxOtpLockBytes) {
            reportError(what + QStringLiteral(": more than %1 lock bytes").arg(kMaxOtpLockBytes));
            return false;
        }
    }
    for (const OTPFieldInfo& f : block.fields) {
        const QString fwhat = what + QStringLiteral(", field \"%1\"").arg(f.name);
        if (f.endAddress < f.baseAddress) {
            reportError(fwhat + QStringLiteral(": end address below its base address"));
            return false;
        }
        // Both ends are inclusive, so a field may start on the block's first byte and end on its
        // last.
        if (f.baseAddress < block.baseAddress || f.endAddress > block.endAddress) {
            reportError(fwhat + QStringLiteral(": lies outside its block"));
            return false;
        }
        if (!f.ifHasLockArea)
            continue;
        if (f.lockbitWidth == 0 || f.lockbitWidth > 32) {
            reportError(fwhat + QStringLiteral(": lock width must be 1 to 32 bits"));
            return false;
        }
        // With 128 lock bytes and a 16-bit lock, offset 126 passes because 126 + 2 = 128, and
        // offset 127 is refused. The 64-bit sum keeps a very large offset from wrapping to a small
        // one.
        if (block.lockBaseAddress != 0 && quint64(f.lockOffset) + f.lockbitWidth / 8 > lockBytes) {
            reportError(fwhat + QStringLiteral(": lock bits lie outside the block's %1 lock bytes").arg(lockBytes));
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- loading

int RegisterInfo::loadXml()
{
    // Returns 1 only if the file was found, was well-formed and parsed without a reported fault.
    // The earlier description is dropped before any of that is known, and a load that fails while
    // parsing leaves the records read so far in the maps, so callers must go by the result and not
    // by what the maps hold.
    resetError();
    m_memoryBlocks.clear();
    m_architectures.clear();
    m_groups.clear();
    m_bitFields.clear();
    m_registers.clear();
    m_layouts.clear();
    m_layoutAreas.clear();
    m_plainGroups.clear();
    m_plainAreas.clear();
    m_otpBlockRanges.clear();
    m_otpBlocks.clear();
    m_otpBlocksByName.clear();
    m_otpBlockData.clear();
    m_otpLockData.clear();
    // A new description starts from nothing: areas and region bits of the
    // previous file would describe another chip.
    m_protectAreas.clear();
    m_regionTypes = 0;
    m_otpDataValid = 0;
    // 255 stands for no layout chosen, the same number that selectArchitecture returns here.
    m_selectedLayout = 255;
    m_noLayoutMatched = false;

    const QString path = descriptionFilePath(mcuParams().series);
    // Replacing the document destroys the previous one, and with it every XMLElement pointer taken
    // from it. The first argument makes the parser translate entities in the text.
    m_document.reset(new tinyxml2::XMLDocument(true, tinyxml2::PRESERVE_WHITESPACE));
    // This needs the name and not the path, because for an unknown series the path is the
    // description folder.
    if (descriptionFileName(mcuParams().series, mcuParams().partNo).isEmpty()) {
        reportError(QStringLiteral("Series code %1 of part %2 is unknown: no option-byte description belongs to it")
                        .arg(mcuParams().series)
                        .arg(mcuParams().partNo));
        return 0;
    }
    Log::info(QStringLiteral("Option-byte description: %1").arg(QFileInfo(path).absoluteFilePath()));
    if (!QFileInfo(path).isFile()) {
        reportError(QStringLiteral("Option-byte description \"%1\" not found").arg(path));
        return 0;
    }
    // The parser takes a narrow string, so the Qt path is converted to the encoding that the
    // system uses for file names.
    const tinyxml2::XMLError loaded = m_document->LoadFile(QFile::encodeName(path).constData());
    if (loaded != tinyxml2::XML_SUCCESS) {
        // Separates a file that cannot be read from one with broken content; only the latter has a
        // useful line number and error name.
        const QString why = loaded == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED ||
                                    loaded == tinyxml2::XML_ERROR_FILE_READ_ERROR
                                ? QStringLiteral("it cannot be read")
                                : QStringLiteral("not well-formed XML (line %1: %2)")
                                      .arg(m_document->ErrorLineNum())
                                      .arg(QString::fromUtf8(tinyxml2::XMLDocument::ErrorIDToName(loaded)));
        reportError(QStringLiteral("Option-byte description \"%1\" could not be read: %2").arg(path, why));
        return 0;
    }
    parseXml(rootElement());
    // The parse functions return no status, so a stored message is the only sign that the content
    // was faulty. The file name goes in front, because the stored message itself names only the
    // place inside the file.
    if (!m_lastError.isEmpty()) {
        m_lastError = QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), m_lastError);
        return 0;
    }
    return 1;
}

void RegisterInfo::parseXml(XMLElement* root)
{
    if (!root)
        return;
    // Must run before the groups: parseOPBytes looks up the block length for its bounds check and
    // would otherwise fall back to the general limit. The root passed in is the document's first
    // element, which holds the blocks; the OPBytes groups are its siblings and not its children.
    parseMemoryBlocks(root);
    for (XMLElement* e = root->NextSiblingElement("OPBytes"); e; e = e->NextSiblingElement("OPBytes")) {
        const OPBytesInfo group = parseOPBytes(e);
        // Groups are keyed by base address, so a second group with the same address replaces the
        // first.
        m_groups.insert(group.baseAddress, group);
    }
}

void RegisterInfo::parseMemoryBlocks(XMLElement* root)
{
    if (!root)
        return;
    for (XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        // The chip model reads each block at its address for its length; its
        // type says which region (and editor) its bytes belong to.
        MemoryBlockInfo block;
        // A missing or unreadable address is reported and reads as 0; the loop goes on so that the
        // remaining blocks are checked too.
        block.baseAddress = hexAttribute(e, "baseAddress", XmlText::Need::Required);
        const qint32 length = decAttribute(e, "length", XmlText::Need::Required);
        block.RegType = textAttribute(e, "RegType", XmlText::Need::Required);
        // The test is made on the signed value, since -1 would turn into 4294967295 once converted
        // to quint32. A length of 0 is accepted.
        if (length < 0 || length > kOptionBlockBytes) {
            reportError(QStringLiteral("Memory block 0x%1: length %2 is outside 0 to %3 bytes")
                            .arg(block.baseAddress, 8, 16, QLatin1Char('0'))
                            .arg(length)
                            .arg(kOptionBlockBytes));
            continue;
        }
        // Each known type sets one bit of m_regionTypes, which loadXml has cleared. A file with
        // OptionBytes and OTP blocks ends up with bits 0 and 2, so 5. A block of another type is
        // stored without setting a bit.
        block.length = quint32(length);
        if (block.RegType == QLatin1String("OptionBytes"))
            setRegionType(0);
        else if (block.RegType == QLatin1String("Efuse"))
            setRegionType(1);
        else if (block.RegType == QLatin1String("OTP"))
            setRegionType(2);
        m_memoryBlocks.insert(block.baseAddress, block);
    }
}

// Besides returning the group, this enters its registers in m_registers, while parseRegister fills
// m_bitFields and m_protectAreas. A register that fails a check here therefore has to be taken out
// of those two maps again. A null element gives an empty group.
OPBytesInfo RegisterInfo::parseOPBytes(XMLElement* element)
{
    OPBytesInfo group;
    clearGroup(group);
    if (!element)
        return group;
    // Without its address the group's registers would be decoded from address 0.
    group.baseAddress = hexAttribute(element, "baseAddress", XmlText::Need::Required);
    group.length = hexAttribute(element, "length");
    group.RegType = XmlText::attribute(element, "RegType");
    // A register must lie inside the bytes the chip model reads for its block.
    const auto block = m_memoryBlocks.constFind(group.baseAddress);
    // A group without a memory block at its address is held to the largest size a block may have.
    const quint64 limit = block != m_memoryBlocks.constEnd() ? block->length : quint64(kOptionBlockBytes);
    for (XMLElement* e = element->FirstChildElement(); e; e = e->NextSiblingElement()) {
        RegisterItem reg;
        parseRegister(e, reg);
        if (reg.name.isEmpty())
            continue;
        // The end is exclusive: offset 0x1C with size "20" ends at 28 + 4 = 32, which just fits a
        // block of 32 bytes. 64 bits keep a huge offset from wrapping.
        const quint64 end = quint64(hexU32(reg.addressOffset)) + quint64(registerBytes(reg.size));
        if (end > limit) {
            reportError(QStringLiteral("Register %1 (offset 0x%2, %3 bits) lies outside the %4 bytes of block 0x%5")
                            .arg(reg.name)
                            .arg(hexU32(reg.addressOffset), 0, 16)
                            .arg(hexU32(reg.size))
                            .arg(limit)
                            .arg(group.baseAddress, 8, 16, QLatin1Char('0')));
            // parseRegister has already entered these fields. Left behind, they would be found by
            // key although no register decodes them, and their areas would keep reporting a value
            // of 0.
            for (const BitFieldItem& f : reg.fields) {
                m_bitFields.remove(fieldKey(reg.name, f.name));
                m_protectAreas.remove(fieldKey(reg.name, f.name));
            }
            continue;
        }
        const QString fault = fieldLayoutFault(reg);
        if (!fault.isEmpty()) {
            reportError(QStringLiteral("Register %1: %2").arg(reg.name, fault));
            for (const BitFieldItem& f : reg.fields) {
                m_bitFields.remove(fieldKey(reg.name, f.name));
                m_protectAreas.remove(fieldKey(reg.name, f.name));
            }
            continue;
        }
        // Set before the two copies are made, so that the group's register and the one in
        // m_registers both know their block.
        reg.groupBaseAddress = group.baseAddress;
        group.registers.append(reg);
        m_registers.insert(reg.name, reg);
    }
    return group;
}

// Fills reg from its child elements and keeps the numbers as text; they are converted where they
// are used. Faults are reported, but reg is still filled, and parseOPBytes decides whether it is
// kept.
void RegisterInfo::parseRegister(XMLElement* element, RegisterItem& reg)
{
    clearRegister(reg);
    if (!element)
        return;
    reg.name = XmlText::child(element, "name");
    reg.displayName = XmlText::child(element, "displayName");
    reg.addressOffset = XmlText::child(element, "addressOffset");
    reg.size = XmlText::child(element, "size");
    reg.access = XmlText::child(element, "access");
    const QString where = QStringLiteral("register %1 (line %2)").arg(reg.name).arg(element->GetLineNum());
    // A named register needs its place; a nameless one is dropped anyway.
    const XmlText::Need placed = reg.name.isEmpty() ? XmlText::Need::Optional : XmlText::Need::Required;
    checkText(reg.addressOffset, QStringLiteral("<addressOffset> of ") + where, XmlText::Kind::Hex, placed);
    checkText(reg.size, QStringLiteral("<size> of ") + where, XmlText::Kind::Hex, placed);
    // A register without a reset element keeps the default that clearRegister gave it.
    if (element->FirstChildElement("reset")) {
        const QString reset = XmlText::child(element, "reset");
        checkText(reset, QStringLiteral("<reset> of ") + where, XmlText::Kind::Hex);
        reg.reset = hexU32(reset);
    }
    reg.complement = XmlText::child(element, "complement");
    // Only the exact text "FFFF" gives 0; any other text, an empty one included, gives 1. With 1,
    // fieldLayoutFault skips its overlap check.
    reg.complementFlag = reg.complement == QLatin1String("FFFF") ? 0 : 1;
    // A register without a name is dropped; its fields must not linger as
    // orphan fields or areas that no decode would ever update.
    if (reg.name.isEmpty())
        return;
    XMLElement* fields = element->FirstChildElement("fields");
    if (!fields)
        return;
    // A register may leave out its fields element, but an empty one is reported.
    if (!fields->FirstChildElement())
        reportError(QStringLiteral("<fields> of %1 lists no field").arg(where));
    for (XMLElement* e = fields->FirstChildElement(); e; e = e->NextSiblingElement()) {
        BitFieldItem field;
        clearBitField(field);
        // Must be set before parseBitField, which uses it in its messages and in the key of the
        // protect area.
        field.registerName = reg.name;
        if (parseBitField(e, field)) {
            // The field goes into the register and into m_bitFields as two copies; decodeRegister
            // later writes the decoded value to both.
            reg.fields.append(field);
            m_bitFields.insert(fieldKey(reg.name, field.name), field);
        }
    }
}

// A missing name, offset or width is reported and so fails the load, but does not reject the
// field. The result comes from onBitFieldParsed alone, and 0 makes parseRegister leave the field
// out.
int RegisterInfo::parseBitField(XMLElement* element, BitFieldItem& field)
{
    if (!element)
        return 0;
    field.name = XmlText::child(element, "name");
    field.brief = XmlText::child(element, "brief");
    field.description = XmlText::child(element, "description");
    field.bitOffset = XmlText::child(element, "bitOffset");
    field.bitWidth = XmlText::child(element, "bitWidth");
    const QString where = QStringLiteral("field %1 of register %2 (line %3)")
                              .arg(field.name, field.registerName)
                              .arg(element->GetLineNum());
    // A field is known by its name and lives in its bits: none may be left out.
    checkText(field.name, QStringLiteral("<name> of a field of register %1 (line %2)")
                              .arg(field.registerName)
                              .arg(element->GetLineNum()),
              XmlText::Kind::Text, XmlText::Need::Required);
    checkText(field.bitOffset, QStringLiteral("<bitOffset> of ") + where, XmlText::Kind::DecU32,
              XmlText::Need::Required);
    checkText(field.bitWidth, QStringLiteral("<bitWidth> of ") + where, XmlText::Kind::DecU32,
              XmlText::Need::Required);
    return onBitFieldParsed(field) ? 1 : 0;
}

void RegisterInfo::parseArchitecture(XMLElement* layout)
{
    if (!layout)
        return;
    // Only the low byte counts, so "101" selects layout 1. A missing type reads as 0.
    const quint8 type = quint8(hexAttribute(layout, "type") & 0xFFu);
    // Each layout starts from no areas, so a layout's entry holds only what its
    // own fields create. The last layout's areas stay in force until a decode
    // selects the chip's layout.
    m_protectAreas.clear();
    QMap<quint32, OPBytesInfo> groups;
    for (XMLElement* e = layout->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const OPBytesInfo group = parseOPBytes(e);
        groups.insert(group.baseAddress, group);
    }
    m_layouts.insert(type, groups);
    // The areas are stored under the same number as the groups, because decodeOptionBytes must
    // switch both together.
    m_layoutAreas.insert(type, m_protectAreas);
}

// ---------------------------------------------------------------- bits and records

int RegisterInfo::setBit(int& word, int n)
{
    // Shifting a 32-bit value by 32 or more is undefined, so n is checked first. The work is done
    // unsigned so that bit 31 can be set as well. A refused call returns 0 and leaves the word
    // alone.
    if (n < 0 || n > 31)
        return 0;
    word = int(quint32(word) | (1u << n));
    return 1;
}

int RegisterInfo::setBitTo(int& word, int n, int v)
{
    // Any v other than 0 or 1 is refused and not taken as true.
    if (n < 0 || n > 31 || (v != 0 && v != 1))
        return 0;
    quint32 w = quint32(word);
    w = v ? (w | (1u << n)) : (w & ~(1u << n));
    word = int(w);
    return 1;
}

quint8 RegisterInfo::testBit(int word, int n)
{
    // 255 marks a bit number out of range and cannot be mistaken for a bit, which is 0 or 1.
    if (n < 0 || n > 31)
        return 255;
    return quint8((quint32(word) >> n) & 1u);
}

void RegisterInfo::clearBitField(BitFieldItem& field) { field = BitFieldItem(); }

void RegisterInfo::clearRegister(RegisterItem& reg) { reg = RegisterItem(); }

void RegisterInfo::clearGroup(OPBytesInfo& group) { group = OPBytesInfo(); }

void RegisterInfo::clearOTPBlock(OTPBlockInfo& block) { block = OTPBlockInfo(); }

void RegisterInfo::clearOTPField(OTPFieldInfo& field) { field = OTPFieldInfo(); }

void RegisterInfo::clearProtectArea(ProtectArea& area) { area = ProtectArea(); }

// Updates areas that exist and never creates one, so an unknown key has no effect.
void RegisterInfo::setProtectAreaValue(const QString& key, int value)
{
    auto it = m_protectAreas.find(key);
    if (it != m_protectAreas.end())
        it->value = value;
}

void RegisterInfo::insertBitField(BitFieldItem field)
{
    m_bitFields.insert(fieldKey(field.registerName, field.name), field);
}

int RegisterInfo::groupCount() const { return m_groups.size(); }

// ---------------------------------------------------------------- decoding

quint8 RegisterInfo::selectArchitecture(OPBMap)
{
    // Chooses no layout. Where the description has no layouts, decodeOptionBytes then works
    // directly on the groups that loadXml stored.
    return 255;
}

int RegisterInfo::decodeOptionBytes(OPBMap optionBytes)
{
    // Returns 1 after decoding and 0 when the description has layouts but none can be used. The
    // layout is settled first, because it decides which groups and areas the bytes are decoded
    // into.
    resetError();
    m_rawOptionBytes = optionBytes;
    const quint8 type = selectArchitecture(optionBytes);
    m_selectedLayout = type;
    m_noLayoutMatched = false;
    if (m_layouts.contains(type)) {
        // The stored layout is copied over the working groups, so each decode starts from the
        // values as parsed and not from those of an earlier decode.
        m_groups = m_layouts.value(type);
        m_protectAreas = m_layoutAreas.value(type);
    } else if (!m_layouts.isEmpty() && m_plainGroupsWithoutLayout && !m_plainGroups.isEmpty()) {
        // No layout for this chip: its description's own groups, as a plain
        // model reads them, and nothing of the layouts it does not have.
        m_groups = m_plainGroups;
        m_protectAreas = m_plainAreas;
        // Both maps are rebuilt from the plain groups, since parsing the layouts may have left
        // registers and fields in them that the plain groups do not have.
        m_registers.clear();
        m_bitFields.clear();
        for (const OPBytesInfo& group : m_groups) {
            for (const RegisterItem& reg : group.registers) {
                m_registers.insert(reg.name, reg);
                for (const BitFieldItem& field : reg.fields)
                    m_bitFields.insert(fieldKey(reg.name, field.name), field);
            }
        }
    } else if (!m_layouts.isEmpty()) {
        // None of the description's layouts fits this chip: decode nothing and
        // report nothing protected, rather than keep another layout's areas.
        m_noLayoutMatched = true;
        // Emptying all four maps makes lookups fail visibly instead of returning values that
        // belong to another layout. The description can be decoded again, because the stored
        // layouts are not touched.
        m_groups.clear();
        m_protectAreas.clear();
        m_registers.clear();
        m_bitFields.clear();
        reportError(QStringLiteral("%1: none of its option-byte layouts matches this chip (%2 KB flash, %3 KB RRAM; "
                                   "the option bytes read select layout 0x%4)")
                        .arg(descriptionFileName(m_params.series, m_params.partNo))
                        .arg(m_params.flashSizeKB)
                        .arg(m_params.rramSize)
                        .arg(type, 2, 16, QLatin1Char('0')));
        return 0;
    }

    for (auto g = m_groups.begin(); g != m_groups.end(); ++g) {
        const auto raw = optionBytes.constFind(g.key());
        // A group whose address is not among the bytes read keeps its current values.
        if (raw == optionBytes.constEnd())
            continue;
        // The reported length is capped at kOptionBlockBytes, so a larger one cannot lead the loop
        // below past the block's data.
        const quint64 available = qMin<quint64>(raw->length, kOptionBlockBytes);
        OPBytesInfo& group = g.value();
        for (RegisterItem& reg : group.registers) {
            const quint64 offset = hexU32(reg.addressOffset);
            const int n = registerBytes(reg.size);
            if (offset + quint64(n) > available) {
                // Bytes the chip did not deliver: keep the register as it was.
                Log::error(QStringLiteral("Register %1 lies outside the %2 bytes read at 0x%3; not decoded")
                           .arg(reg.name)
                           .arg(available)
                           .arg(raw->address, 8, 16, QLatin1Char('0')));
                continue;
            }
            // Bytes are placed little-endian: 0xEF, 0xBE in a 16-bit register give 0xBEEF. The
            // start value is the old one, so bits above the register's width stay as they were.
            quint32 value = reg.currentValue;
            for (int i = 0; i < n; ++i)
                insertBits(value, 8 * i, 8, raw->data[offset + quint64(i)]);
            // The fields must be decoded before reg is copied into m_registers, or that copy would
            // carry their old values.
            decodeRegister(reg, value);
            reg.currentValue = value;
            m_registers.insert(reg.name, reg);
        }
    }
    // Runs after all registers, when every field that an area may depend on has its new value.
    updateProtectAreas();
    return 1;
}

// Cuts the register value into its fields and passes each result on to m_bitFields and to the
// protect area with the same key. With value 0xAB00, offset 8 and width 8 the field becomes 0xAB.
// It changes reg's own fields too, but leaves currentValue to the caller.
void RegisterInfo::decodeRegister(RegisterItem& reg, quint32 value)
{
    for (BitFieldItem& field : reg.fields) {
        const int offset = decS32(field.bitOffset);
        const int width = decS32(field.bitWidth) & 0xFF;
        field.value = extractWordBits(value, offset, width);
        const QString key = fieldKey(field.registerName, field.name);
        m_bitFields.insert(key, field);
        updateProtectAreaValue(key, int(field.value));
    }
}

int RegisterInfo::onBitFieldParsed(BitFieldItem& field)
{
    return addProtectArea(field);
}

// Creates a protect area when the field's name contains "WP" and its brief holds a range such as
// "0x08000000~0x08001FFF". Other fields pass unchanged. The result is 1 in both cases, so the
// field itself is kept.
int RegisterInfo::addProtectArea(BitFieldItem& field)
{
    const int tilde = field.brief.indexOf(QLatin1Char('~'));
    if (!field.name.toUpper().contains(QLatin1String("WP")) || tilde < 0)
        return 1;
    ProtectArea area;
    area.name = field.name;
    area.startAddress = hexU32(field.brief.left(tilde));
    const QString endText = field.brief.mid(tilde + 1);
    // An open range such as "0x08004000~" runs to the end of the flash. The end is fixed at this
    // moment, so the chip parameters must be in place before the file is loaded.
    area.endAddress = endText.trimmed().isEmpty() ? mcuParams().flashEnd : hexU32(endText);
    // The area has no meaningful value until a decode passes the field's bits to
    // updateProtectAreaValue.
    area.value = 0;
    m_protectAreas.insert(fieldKey(field.registerName, field.name), area);
    return 1;
}

void RegisterInfo::updateProtectAreaValue(const QString& key, int value)
{
    if (m_protectAreas.contains(key))
        setProtectAreaValue(key, value);
}

// Nothing is left to do here: decodeRegister has already given each area the value of its own
// field.
void RegisterInfo::updateProtectAreas() {}

// Only stores the parameters. A description already loaded keeps the areas and file chosen with
// the old ones until loadXml runs again.
int RegisterInfo::setMcuParams(McuParams params)
{
    m_params = std::move(params);
    return 1;
}

int RegisterInfo::listMemoryBlocks(quint32* bases, quint32* lengths)
{
    // Both arrays must have room for as many entries as m_memoryBlocks holds; no count is passed
    // in or returned. Entries come in ascending address order, because the map is sorted by key.
    if (!bases || !lengths)
        return 0;
    int i = 0;
    for (const MemoryBlockInfo& block : m_memoryBlocks) {
        bases[i] = block.baseAddress;
        lengths[i] = block.length;
        ++i;
    }
    return 1;
}

// An unknown name gives a default register, which looks like a real one holding default values.
// The name is therefore noted, once however often it is asked for, and missingRegisters shows
// which lookups failed. An empty name is noted as "SPC".
RegisterItem RegisterInfo::getRegister(const QString& name) const
{
    const auto it = m_registers.constFind(name);
    if (it != m_registers.constEnd())
        return it.value();
    const QString missing = name.isEmpty() ? QStringLiteral("SPC") : name;
    if (!m_missingRegisters.contains(missing))
        m_missingRegisters.append(missing);
    return RegisterItem();
}

QStringList RegisterInfo::missingRegisters() const { return m_missingRegisters; }
void RegisterInfo::clearMissingRegisters() { m_missingRegisters.clear(); }

// Leaves field untouched when the key is unknown, so the caller should preset it to tell the two
// cases apart.
void RegisterInfo::getBitField(const QString& key, BitFieldItem& field) const
{
    const auto it = m_bitFields.constFind(key);
    if (it != m_bitFields.constEnd())
        field = it.value();
}

// An unknown name gives a default block.
OTPBlockInfo RegisterInfo::getOTPBlock(const QString& name) const
{
    return m_otpBlocksByName.value(name);
}

bool RegisterInfo::guardsOnlyBeyondFlash(const QString& key) const
{
    const McuParams p = mcuParams();
    ProtectArea area;
    // Without a flash size (external program store) nothing is known to be
    // missing. A "start~" area past the flash end ends before it starts: empty.
    if (p.flashSizeKB <= 0 || !getProtectArea(key, area))
        return false;
    // Only the start decides. With 64 KB at 0x08000000 the flash ends at 0x0800FFFF: an area from
    // 0x08010000 lies wholly beyond it, while one from 0x0800F000 still guards real flash,
    // wherever it ends.
    return area.startAddress > p.flashEnd;
}

// On false, area keeps what the caller had in it.
bool RegisterInfo::getProtectArea(const QString& key, ProtectArea& area) const
{
    const auto it = m_protectAreas.constFind(key);
    if (it == m_protectAreas.constEnd())
        return false;
    area = it.value();
    return true;
}

// An area counts only when it covers the whole range; one that covers just a part is ignored. If
// several cover it, the last in key order decides, and if none does the result is 1. The third
// argument has no influence.
int RegisterInfo::protectValueForRange(quint32 start, quint32 end, int)
{
    int result = 1;
    for (const ProtectArea& area : m_protectAreas) {
        if (area.startAddress <= start && end <= area.endAddress)
            result = area.value;
    }
    return result;
}

int RegisterInfo::hasRegionType(int n) const
{
    // The bit number is taken modulo 32, so 33 asks for bit 1; setRegionType refuses such a number
    // instead.
    return (quint32(m_regionTypes) >> (unsigned(n) & 31u)) & 1u ? 1 : 0;
}

void RegisterInfo::setRegionTypes(int types) { m_regionTypes = types; }

int RegisterInfo::regionTypes() const { return m_regionTypes; }

// ---------------------------------------------------------------- map accessors

void RegisterInfo::setMemoryBlocks(const QMap<quint32, MemoryBlockInfo>& blocks) { m_memoryBlocks = blocks; }
// The map getters in this section return copies. A change to the result does not reach the model
// until it is handed back through the matching setter or insert method.
QMap<quint32, MemoryBlockInfo> RegisterInfo::memoryBlocks() const { return m_memoryBlocks; }
void RegisterInfo::setArchitectures(const QMap<QString, ArchitectureInfo>& selectors) { m_architectures = selectors; }
QMap<QString, ArchitectureInfo> RegisterInfo::architectures() const { return m_architectures; }
void RegisterInfo::insertArchitecture(const QString& type, const ArchitectureInfo& selector)
{
    m_architectures.insert(type, selector);
}
// Replaces the groups alone; m_registers and m_bitFields keep their own copies and do not follow.
void RegisterInfo::setGroups(const QMap<quint32, OPBytesInfo>& groups) { m_groups = groups; }
QMap<quint32, OPBytesInfo> RegisterInfo::groups() const { return m_groups; }
void RegisterInfo::setBitFields(const QMap<QString, BitFieldItem>& fields) { m_bitFields = fields; }
QMap<QString, BitFieldItem> RegisterInfo::bitFields() const { return m_bitFields; }
void RegisterInfo::setProtectAreas(const QMap<QString, ProtectArea>& areas) { m_protectAreas = areas; }
QMap<QString, ProtectArea> RegisterInfo::protectAreas() const { return m_protectAreas; }
void RegisterInfo::insertProtectArea(const QString& key, const ProtectArea& area) { m_protectAreas.insert(key, area); }
void RegisterInfo::setOTPBlockRanges(const QMap<quint32, OTPBlockRange>& ranges) { m_otpBlockRanges = ranges; }
QMap<quint32, OTPBlockRange> RegisterInfo::otpBlockRanges() const { return m_otpBlockRanges; }
void RegisterInfo::clearOTPBlockRanges() { m_otpBlockRanges.clear(); }
void RegisterInfo::insertOTPBlockRange(quint32 baseAddress, const OTPBlockRange& range)
{
    m_otpBlockRanges.insert(baseAddress, range);
}
// The OTP blocks are held twice, by address and by name, and these methods change one map each.
// Whoever changes a block must update both, or getOTPBlock, which reads by name, returns the old
// state.
void RegisterInfo::setOTPBlocks(const QMap<quint32, OTPBlockInfo>& blocks) { m_otpBlocks = blocks; }
QMap<quint32, OTPBlockInfo> RegisterInfo::otpBlocks() const { return m_otpBlocks; }
void RegisterInfo::clearOTPBlocks() { m_otpBlocks.clear(); }
void RegisterInfo::insertOTPBlock(quint32 baseAddress, const OTPBlockInfo& block) { m_otpBlocks.insert(baseAddress, block); }
void RegisterInfo::setOTPBlocksByName(const QMap<QString, OTPBlockInfo>& blocks) { m_otpBlocksByName = blocks; }
QMap<QString, OTPBlockInfo> RegisterInfo::otpBlocksByName() const { return m_otpBlocksByName; }
void RegisterInfo::clearOTPBlocksByName() { m_otpBlocksByName.clear(); }
void RegisterInfo::insertOTPBlockByName(const QString& name, const OTPBlockInfo& block)
{
    m_otpBlocksByName.insert(name, block);
}
void RegisterInfo::setOTPBlockData(const QMap<quint32, QByteArray>& data) { m_otpBlockData = data; }
QMap<quint32, QByteArray> RegisterInfo::otpBlockData() const { return m_otpBlockData; }
void RegisterInfo::clearOTPBlockData() { m_otpBlockData.clear(); }
// Bytes already stored for the address are replaced and not extended.
void RegisterInfo::insertOTPBlockData(quint32 address, const QByteArray& bytes) { m_otpBlockData.insert(address, bytes); }
void RegisterInfo::setOTPLockData(const QMap<quint32, QByteArray>& data) { m_otpLockData = data; }
QMap<quint32, QByteArray> RegisterInfo::otpLockData() const { return m_otpLockData; }
void RegisterInfo::clearOTPLockData() { m_otpLockData.clear(); }
void RegisterInfo::insertOTPLockData(quint32 address, const QByteArray& bytes) { m_otpLockData.insert(address, bytes); }
// The flag is independent of the stored data: inserting or clearing bytes does not change it, only
// this call and loadXml do.
void RegisterInfo::setOTPDataValid(int valid) { m_otpDataValid = valid; }
int RegisterInfo::otpDataValid() const { return m_otpDataValid; }
void RegisterInfo::setRawOptionBytes(const OPBMap& optionBytes) { m_rawOptionBytes = optionBytes; }
OPBMap RegisterInfo::rawOptionBytes() const { return m_rawOptionBytes; }

// ---------------------------------------------------------------- parameters and rest

void RegisterInfo::copyMcuParamsFrom(const McuParams& params) { m_params = params; }

McuParams RegisterInfo::mcuParams() const { return m_params; }

// Returns 0 and changes nothing when n is outside 0 to 31.
int RegisterInfo::setRegionType(int n)
{
    return setBit(m_regionTypes, n);
}

int RegisterInfo::setRegionTypeTo(int n, int v)
{
    return setBitTo(m_regionTypes, n, v);
}

// Null before the first load and when the document has no element. The pointer belongs to
// m_document and dies at the next loadXml.
XMLElement* RegisterInfo::rootElement() const
{
    return m_document ? m_document->FirstChildElement() : nullptr;
}

int RegisterInfo::selectEffectiveArea(quint32 effectiveCopy, quint32 enable1, quint32 enable2,
                                      quint32 mainEnable, quint32 mainStart, quint32 mainEnd,
                                      quint32 copyEnable, quint32 copyStart, quint32 copyEnd,
                                      quint32 copyEmpty)
{
    // Neither enable being exactly 1 switches both areas off; the result is then 0, whatever the
    // ranges say.
    if (enable1 != 1 && enable2 != 1)
        return 0;
    // An area counts when its range is not reversed and it is enabled, and a single-unit range
    // with start equal to end is valid. The copy must also have a zero low byte in copyEmpty. With
    // main 0..3 and copy 5..4, both enabled, only the main area counts and the result is 1.
    const bool copyCounts = copyStart <= copyEnd && (copyEmpty & 0xFFu) == 0 && copyEnable != 0;
    const bool mainCounts = mainStart <= mainEnd && mainEnable != 0;
    // Only when both areas count does effectiveCopy decide between main (1) and copy (2);
    // otherwise the one that counts wins, even against effectiveCopy.
    if (mainCounts && copyCounts)
        return effectiveCopy ? 2 : 1;
    if (mainCounts)
        return 1;
    if (copyCounts)
        return 2;
    return 0;
}
