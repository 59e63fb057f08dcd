#pragma once
// The user's last choices, kept as texts in "ConfigInfo.ini". Six sections
// have a fixed key list; their values are read and written by position in it.
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QSettings;

// Applies edit to the INI file at path (UTF-8) and writes it out. Qt takes a
// cut write (full disk, file-size limit) for a whole one, so the file is read
// back, and a cut one is put back as it was. Empty on success, else the cause.
QString saveSettings(const QString& path, const std::function<void(QSettings&)>& edit);

class ConfigInfo : public QObject {
    Q_OBJECT
public:
    // The file in the program's directory (or the user's config directory
    // when the program's is not writable).
    ConfigInfo();
    // The store over a given file.
    explicit ConfigInfo(const QString& path);
    ~ConfigInfo() override;

    static constexpr char kFileName[] = "ConfigInfo.ini";

    QString path() const { return m_path; }

    // "%1-%2" of the interface-kind name and the link name, e.g. "COM-UART";
    // empty for codes outside the tables.
    QString groupName(int interfaceKind, int linkType) const;
    // The key list of a section (empty for sections without one).
    QStringList keyList(const QString& section) const;

    // Sections with a key list read one value per key, in key-list order: a
    // missing key reads as an empty text in its own position, so nothing
    // after it moves. A missing section reads as an empty list. Sections
    // without a key list read every key present, ordered by key.
    QStringList readGroup(int interfaceKind, int linkType);
    QStringList readSection(const QString& section);

    // Stores value i under key i of the key list; values beyond the key list
    // are dropped, and a shorter list stores only the positions it has.
    // false when the file could not be written (lastError() says why).
    bool writeGroup(int interfaceKind, int linkType, const QStringList& values);
    bool writeSection(const QString& section, const QStringList& values);

    // One value; empty when missing.
    QString value(const QString& section, const QString& key);
    bool setValue(const QString& section, const QString& key, const QString& value);

    static bool isOne(const QString& text) { return text == QLatin1String("1"); }
    static int triState(const QString& text);

    QString lastError() const { return m_lastError; }

private:
    void init();
    bool store(const QString& section, const QStringList& keys, const QStringList& values);

    QString m_path;
    QString m_currentGroup;
    QStringList m_currentKeys;
    QSettings* m_settings = nullptr;
    QStringList m_protocolNames;
    QStringList m_interfaceNames;
    QStringList m_protocolKeys;
    QStringList m_comKeys;
    QStringList m_ispBridgeKeys;
    QStringList m_downloadKeys;
    QStringList m_multipleKeys;
    QStringList m_superBatchKeys;
    QString m_lastError;
};
