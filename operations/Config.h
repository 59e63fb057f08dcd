#pragma once
// The three texts of the extend-configuration dialog, kept between runs in
// "QzExtendConfig.ini", section "ExtendConfig".
#include <QString>

class Config {
public:
    // Loads the texts when the file exists (the file in the program's
    // directory, or the user's config directory when that is not writable).
    Config();
    explicit Config(const QString& fileName);
    virtual ~Config() = default;

    static constexpr char kFileName[] = "QzExtendConfig.ini";
    static constexpr char kSection[] = "ExtendConfig";
    // Longest value read back, as the dialog's buffers always held.
    static constexpr int kMaxValueLength = 1023;

    // Writes the three texts under "ExtendConfig" ("SendData", "ReceiveData",
    // "WaitTime"), creating the file when missing and keeping every other
    // section and key. false when the file could not be written.
    bool saveExtendConfig();

    static bool fileExists(const QString& path);

    QString fileName() const { return m_fileName; }
    QString lastError() const { return m_lastError; }

    QString sendData;
    QString receiveData;
    QString waitTime;

private:
    void load();

    QString m_fileName;
    QString m_lastError;
};
