/*
 * Keeps the extend-configuration texts in an INI file, read once at construction and written back
 * on request. Saving hands its edits to saveSettings, which writes and checks the file; a returned
 * reason becomes lastError, and an empty one clears it.
 */
#include "operations/Config.h"
#include "operations/AppPaths.h"
#include "operations/ConfigInfo.h"

#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QTextCodec>

namespace {

QString readText(QSettings& settings, const char* key)
{
    const QVariant v = settings.value(QLatin1String(key));
    // An unquoted comma in a hand-edited file makes QSettings read a list.
    const QString text = v.type() == QVariant::StringList ? v.toStringList().join(QStringLiteral(", ")) : v.toString();
    // A text of 1500 characters comes back as its first 1023.
    return text.left(Config::kMaxValueLength);
}

} // namespace

Config::Config() : m_fileName(AppPaths::filePath(QLatin1String(kFileName)))
{
    load();
}

Config::Config(const QString& fileName) : m_fileName(fileName)
{
    load();
}

bool Config::fileExists(const QString& path)
{
    return !path.isEmpty() && QFileInfo::exists(path);
}

void Config::load()
{
    // A missing file is no error: the texts simply stay empty.
    if (!fileExists(m_fileName))
        return;
    QSettings settings(m_fileName, QSettings::IniFormat);
    settings.setIniCodec(QTextCodec::codecForName("UTF-8"));
    settings.beginGroup(QLatin1String(kSection));
    sendData = readText(settings, "SendData");
    receiveData = readText(settings, "ReceiveData");
    waitTime = readText(settings, "WaitTime");
    settings.endGroup();
}

bool Config::saveExtendConfig()
{
    // The lambda may capture by reference because saveSettings runs it before returning.
    const QString why = saveSettings(m_fileName, [&](QSettings& settings) {
        settings.beginGroup(QLatin1String(kSection));
        settings.setValue(QStringLiteral("SendData"), sendData);
        settings.setValue(QStringLiteral("ReceiveData"), receiveData);
        settings.setValue(QStringLiteral("WaitTime"), waitTime);
        settings.endGroup();
    });
    if (!why.isEmpty()) {
        // The two-argument arg() fills both places in one pass, so a "%2" inside the file name is
        // left alone.
        m_lastError = QStringLiteral("Saving %1 failed: %2").arg(m_fileName, why);
        return false;
    }
    m_lastError.clear();
    return true;
}
