/*
 * Reads and writes INI settings, and checks each write against what really reached the disk. Reads
 * go through one long-lived QSettings, while each write opens its own in saveSettings; Qt shares
 * the contents between objects on the same path, so the reader sees the new values. Sections are
 * exchanged as plain lists of texts matched by position to fixed key lists, which makes the order
 * of those lists a contract with the callers.
 */
#include "operations/ConfigInfo.h"
#include "operations/AppPaths.h"
#include "operations/HexFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextCodec>

#include <algorithm>

namespace {

// A value read as the list "a", "b" comes back as the single text "a, b".
QString textOf(const QVariant& v)
{
    // An unquoted comma in a hand-edited value makes QSettings read a list.
    if (v.type() == QVariant::StringList)
        return v.toStringList().join(QStringLiteral(", "));
    return v.toString();
}

void useUtf8(QSettings* settings)
{
    settings->setIniCodec(QTextCodec::codecForName("UTF-8"));
}

QString statusText(QSettings::Status status)
{
    switch (status) {
    case QSettings::AccessError:
        return QStringLiteral("the file cannot be written");
    case QSettings::FormatError:
        return QStringLiteral("the file is not a valid settings file");
    // NoError ends here; saveSettings puts its own text in place of the empty one when the file is
    // still missing.
    default:
        return QString();
    }
}

} // namespace

// Returns an empty text on success, else the reason. The edit is applied and synced, then the file
// is parsed again from a scratch copy and compared with what the writer held; on a difference the
// earlier state is put back.
QString saveSettings(const QString& path, const std::function<void(QSettings&)>& edit)
{
    // Past the file-size limit the write fails and is reported, not fatal.
    ignoreFileSizeSignal();
    QFile old(path);
    // Both the existence and the bytes are taken before the edit, since afterwards they could no
    // longer be told: a file that was not there is removed on failure, not restored as an empty
    // one.
    const bool existed = old.exists();
    const QByteArray before = old.open(QIODevice::ReadOnly) ? old.readAll() : QByteArray();
    // On Windows an open handle could keep Qt from replacing the file.
    old.close();
    QStringList keys;
    QVariantList values;
    {
        // A settings object of its own per write, so its status tells about this write only.
        QSettings writer(path, QSettings::IniFormat);
        useUtf8(&writer);
        edit(writer);
        // Forces the write now; left to the destructor, its status could no longer be asked for.
        writer.sync();
        const QString why = statusText(writer.status());
        if (writer.status() != QSettings::NoError || !QFileInfo::exists(path))
            return why.isEmpty() ? QStringLiteral("the file cannot be written") : why;
        // Taken while the writer is alive, as the reference for the comparison below.
        keys = writer.allKeys();
        for (const QString& key : keys)
            values.append(writer.value(key));
    }
    // Read back from a copy of its own, past Qt's cache of the file.
    QTemporaryDir scratch;
    QFile written(path);
    bool whole = scratch.isValid() && written.open(QIODevice::ReadOnly) &&
                 writeUserFile(scratch.filePath(QStringLiteral("check.ini")), written.readAll());
    if (whole) {
        QSettings check(scratch.filePath(QStringLiteral("check.ini")), QSettings::IniFormat);
        useUtf8(&check);
        // Keys and values are both compared because a cut file can still parse: "Clock=1234" cut
        // to "Clock=12" keeps its key and only the value shows the loss. The loop stops at the
        // first difference.
        whole = check.allKeys() == keys;
        for (int i = 0; whole && i < keys.size(); ++i)
            whole = check.value(keys.at(i)) == values.at(i);
    }
    if (whole)
        return QString();
    // Qt renamed the cut file into place: the old one is put back.
    if (existed)
        writeUserFile(path, before);
    else
        QFile::remove(path);
    return QStringLiteral("the file could not be written whole (no space left on the device, or the size limit)");
}

ConfigInfo::ConfigInfo() : m_path(AppPaths::filePath(QLatin1String(kFileName)))
{
    init();
}

ConfigInfo::ConfigInfo(const QString& path) : m_path(path)
{
    init();
}

ConfigInfo::~ConfigInfo()
{
    delete m_settings;
}

void ConfigInfo::init()
{
    // The methods below only read through this object; writes go through store.
    m_settings = new QSettings(m_path, QSettings::IniFormat);
    useUtf8(m_settings);
    // The interface kind is the index into this list and the link type the index into the next, so
    // reordering either would point existing codes at other groups.
    m_protocolNames = QStringList{QStringLiteral("COM"), QStringLiteral("USB"), QStringLiteral("ISPBRIDGE")};
    // One name per link type, so no two links of an interface share a group
    // (adapter LIN and I2C, or serial OSPI and another serial link).
    m_interfaceNames = QStringList{QStringLiteral("UART"), QStringLiteral("I2C"),        QStringLiteral("DFU"),
                                   QStringLiteral("DFU IAP Ex"), QStringLiteral("HID IAP"), QStringLiteral("CAN"),
                                   QStringLiteral("LIN"),  QStringLiteral("Xmodem"),     QStringLiteral("OSPI"),
                                   QStringLiteral("SPI")};
    // The place of a key in its list is the place of its value in the lists that readSection
    // returns and store accepts. Inserting a key in the middle shifts the values after it for
    // callers.
    m_protocolKeys = QStringList{QStringLiteral("BootLoaderType"), QStringLiteral("InterfaceType")};
    m_comKeys = QStringList{QStringLiteral("BaudRate"), QStringLiteral("DataBits"), QStringLiteral("OldIIC"),
                            QStringLiteral("Parity"),   QStringLiteral("PortName"), QStringLiteral("StopBits"),
                            QStringLiteral("TimeOut")};
    m_ispBridgeKeys = QStringList{QStringLiteral("BaudRate"), QStringLiteral("Clock"), QStringLiteral("Voltage")};
    m_downloadKeys = QStringList{QStringLiteral("EraseNum"), QStringLiteral("Jump"), QStringLiteral("PartNo"),
                                 QStringLiteral("StartAddr"), QStringLiteral("Verify")};
    m_multipleKeys = QStringList{QStringLiteral("FilePath"), QStringLiteral("ReadProtection"),
                                 QStringLiteral("StartAddr"), QStringLiteral("StartAddrNum"),
                                 QStringLiteral("TimeOut")};
    m_superBatchKeys = QStringList{
        QStringLiteral("BaudRate"),   QStringLiteral("BaudRateXmodem"), QStringLiteral("DAPLinkMode"),
        QStringLiteral("DataBits"),   QStringLiteral("EnableDAPLink"),  QStringLiteral("EraseNum"),
        QStringLiteral("FilePath"),   QStringLiteral("Jump"),           QStringLiteral("Length"),
        QStringLiteral("Parity"),     QStringLiteral("RTSDTR"),         QStringLiteral("ReadProtection"),
        QStringLiteral("SecureBoot"), QStringLiteral("StartAddr"),      QStringLiteral("StopBits"),
        QStringLiteral("UARTDetect"), QStringLiteral("Verify"),         QStringLiteral("VerifyXmodem")};
}

// Kind 0 with link 0 gives "COM-UART", kind 2 with link 9 "ISPBRIDGE-SPI". Either number out of
// range gives an empty name, which readGroup and writeGroup take as nothing to do.
QString ConfigInfo::groupName(int interfaceKind, int linkType) const
{
    if (interfaceKind < 0 || interfaceKind >= m_protocolNames.size() || linkType < 0 ||
        linkType >= m_interfaceNames.size())
        return QString();
    return QStringLiteral("%1-%2").arg(m_protocolNames.at(interfaceKind), m_interfaceNames.at(linkType));
}

// COM and ISPBRIDGE match by prefix because each has one group per link type, all sharing the same
// keys. A section without a list, such as a USB group, is read by the keys it holds, and store
// writes nothing for it.
QStringList ConfigInfo::keyList(const QString& section) const
{
    if (section == QLatin1String("PROTOCOL"))
        return m_protocolKeys;
    if (section.left(3) == QLatin1String("COM"))
        return m_comKeys;
    if (section.left(9) == QLatin1String("ISPBRIDGE"))
        return m_ispBridgeKeys;
    if (section == QLatin1String("DOWNLOAD"))
        return m_downloadKeys;
    if (section == QLatin1String("MUlTIPLE"))
        return m_multipleKeys;
    if (section == QLatin1String("SUPERBATCH"))
        return m_superBatchKeys;
    return QStringList();
}

QStringList ConfigInfo::readGroup(int interfaceKind, int linkType)
{
    m_currentGroup = groupName(interfaceKind, linkType);
    if (m_currentGroup.isEmpty())
        return QStringList();
    return readSection(m_currentGroup);
}

// For a section with a key list, returns one text per key with empty texts for absent keys, so
// positions hold: ISPBRIDGE with only Clock=400 gives "", "400", "". If none of the keys exists
// the list is empty, which tells a section never saved from one saved with blanks.
QStringList ConfigInfo::readSection(const QString& section)
{
    QStringList values;
    if (section.isEmpty())
        return values;
    const QStringList keys = keyList(section);
    m_settings->beginGroup(section);
    if (!keys.isEmpty()) {
        bool any = false;
        for (const QString& key : keys) {
            const QVariant v = m_settings->value(key);
            // A key stored with an empty text is still valid and counts as present.
            any = any || v.isValid();
            values.append(v.isValid() ? textOf(v) : QString());
        }
        if (!any)
            values.clear();
    } else {
        QStringList present = m_settings->childKeys();
        // Sorting by name gives the values a fixed order, as there is no key list to set one.
        std::sort(present.begin(), present.end());
        for (const QString& key : present)
            values.append(textOf(m_settings->value(key)));
    }
    // Groups nest, so without this the next read would look inside the current section.
    m_settings->endGroup();
    return values;
}

bool ConfigInfo::writeGroup(int interfaceKind, int linkType, const QStringList& values)
{
    m_currentGroup = groupName(interfaceKind, linkType);
    m_currentKeys = keyList(m_currentGroup);
    // A pair of numbers without a group counts as success and leaves the file alone.
    if (m_currentGroup.isEmpty())
        return true;
    return store(m_currentGroup, m_currentKeys, values);
}

bool ConfigInfo::writeSection(const QString& section, const QStringList& values)
{
    m_currentKeys = keyList(section);
    return store(section, m_currentKeys, values);
}

bool ConfigInfo::store(const QString& section, const QStringList& keys, const QStringList& values)
{
    // Pairs run to the shorter list: five values for the seven COM keys write the first five, and
    // the last two keep what the file holds. With no pair at all, neither the file nor lastError
    // is touched.
    const int n = std::min(keys.size(), values.size());
    if (n == 0)
        return true;
    const QString why = saveSettings(m_path, [&](QSettings& writer) {
        writer.beginGroup(section);
        for (int i = 0; i < n; ++i)
            writer.setValue(keys.at(i), values.at(i));
        writer.endGroup();
    });
    if (!why.isEmpty()) {
        m_lastError = QStringLiteral("Saving settings to %1 failed: %2").arg(m_path, why);
        // The reader goes back to what the file holds.
        m_settings->sync();
        return false;
    }
    m_lastError.clear();
    return true;
}

// An absent key and one stored empty both give an empty text.
QString ConfigInfo::value(const QString& section, const QString& key)
{
    if (section.isEmpty() || key.isEmpty())
        return QString();
    m_settings->beginGroup(section);
    const QVariant v = m_settings->value(key);
    m_settings->endGroup();
    return v.isValid() ? textOf(v) : QString();
}

// Writes a single pair through store, so it gets the same check and restore as a whole section.
bool ConfigInfo::setValue(const QString& section, const QString& key, const QString& value)
{
    if (section.isEmpty() || key.isEmpty()) {
        m_lastError = QStringLiteral("No section or key given.");
        return false;
    }
    return store(section, QStringList{key}, QStringList{value});
}

// Only the exact texts "1" and "2" count; "01", "3" or an empty text give 0.
int ConfigInfo::triState(const QString& text)
{
    if (text == QLatin1String("1"))
        return 1;
    if (text == QLatin1String("2"))
        return 2;
    return 0;
}
