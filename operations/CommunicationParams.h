#pragma once
// The request record every operation travels in from the pages to the worker
// thread, and the result record that comes back with each report.
#include "regmodel/RegisterTypes.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantMap>

// One accepted reply of the extend-configuration exchange. The bytes are a
// copy owned by the record, so a request never points into a page's buffers.
struct RecDataStru {
    QByteArray data;

    RecDataStru() = default;
    explicit RecDataStru(const QByteArray& bytes) : data(bytes) {}
    RecDataStru(const char* bytes, int count)
        : data(bytes && count > 0 ? QByteArray(bytes, count) : QByteArray()) {}
    int length() const { return data.size(); }
    bool operator==(const RecDataStru& other) const { return data == other.data; }
};
Q_DECLARE_METATYPE(RecDataStru)

using RecDataList = QList<RecDataStru>;
// OTP data and lock bytes by address.
using OtpDataMap = QMap<unsigned long, QByteArray>;

// The protocol codes (LinkType) and interface kinds (InterfaceKind) are in
// protocol/ProtocolGlobals.h.

// Keys of the params map.
namespace ParamKey {
// connect
inline constexpr char PortName[] = "portname";
inline constexpr char BaudRate[] = "BaudRate";
inline constexpr char DataBits[] = "DataBits";
inline constexpr char Parity[] = "parity";
inline constexpr char StopBits[] = "nbStopBit";
inline constexpr char Timeout[] = "timeout";
inline constexpr char DownloadSize[] = "DownloadSize";
inline constexpr char UploadSize[] = "UploadSize";
inline constexpr char SingleByteLen[] = "SingleByteLen";
inline constexpr char IfExtendConfig[] = "IfExtendConfig";
inline constexpr char SendData[] = "SendData";
inline constexpr char SendLength[] = "SendLength";
inline constexpr char ReceiveLength[] = "ReceiveLength";
inline constexpr char WaitTime[] = "WaitTime";
inline constexpr char ReceiveDataList[] = "receiveDataList";
inline constexpr char BootOption[] = "BootOption";
inline constexpr char DevicePath[] = "devicePath";
inline constexpr char IndexType[] = "indexType";
inline constexpr char Voltage[] = "voltage";
inline constexpr char Clock[] = "clock";
inline constexpr char SlaveAddress[] = "slaveAddress";
inline constexpr char AdapterTimeOut[] = "TimeOut";
inline constexpr char TEControl[] = "TEControl";
inline constexpr char ResetSpeed[] = "ResetSpeed";
// operations
inline constexpr char DownloadAddress[] = "DownloadAddress";
inline constexpr char EraseMode[] = "EraseMode";
inline constexpr char Verify[] = "Verify";
inline constexpr char JumpToRun[] = "JumpToRun";
inline constexpr char Encrypt[] = "Encrypt";
inline constexpr char KeyPath[] = "KeyPath";
inline constexpr char IvPath[] = "IvPath";
inline constexpr char IfOutEncryptFile[] = "IfOutEncryptFile";
inline constexpr char EnableAES[] = "EnableAES";
inline constexpr char FlashType[] = "FlashType";
inline constexpr char MCUPartNo[] = "MCUPartNo";
inline constexpr char UploadFilePath[] = "UploadFilePath";
inline constexpr char UploadMode[] = "UploadMode";
inline constexpr char DialogName[] = "DialogName";
inline constexpr char OptionBytesMap[] = "optionBytesMap";
inline constexpr char ApplyRange[] = "ApplyRange";
inline constexpr char IfDisconnect[] = "IfDisconnect";
inline constexpr char OtpDataMapKey[] = "otpDataMap";
inline constexpr char OtpLockMapKey[] = "otpLockMap";
inline constexpr char OtpFilePath[] = "filePath";
inline constexpr char OtpDownloadAddress[] = "downloadAddress";
inline constexpr char OptimizeFileLength[] = "optimizeFileLength";
inline constexpr char IsVerify[] = "isVerify";
inline constexpr char IsJump[] = "isJump";
// results
inline constexpr char FlashSize[] = "FlashSize";
inline constexpr char SRAMSize[] = "SRAMSize";
inline constexpr char OpenDialog[] = "OpenDialog";
inline constexpr char BootBoundaryAddress[] = "BootBoundaryAddress";
} // namespace ParamKey

// Values of "EraseMode", "UploadMode" and "DialogName".
namespace ParamValue {
inline constexpr char FullErase[] = "FullErase";
inline constexpr char NecessaryErase[] = "NecessaryErase";
inline constexpr char NoErase[] = "NoErase";
inline constexpr char FullRRAMErase[] = "FullRRAMErase";
inline constexpr char AllFlashErase[] = "AllFlashErase";
inline constexpr char Bank0Erase[] = "Bank0Erase";
inline constexpr char Bank1Erase[] = "Bank1Erase";
inline constexpr char DFlashErase[] = "DFlashErase";
inline constexpr char FullChipUpload[] = "FullChipUpload";
inline constexpr char SelectedPagesUpload[] = "SelectedPagesUpload";
inline constexpr char CNVMUpload[] = "CNVMUpload";
inline constexpr char FlashUpload[] = "FlashUpload";
inline constexpr char DialogMain[] = "MRW";
inline constexpr char DialogOptionBytes[] = "OPB";
} // namespace ParamValue

struct CommunicationParams {
    int protocol = 0;
    int interfaceType = 0;
    QString filePath;
    QVariantMap params;

    bool contains(const QString& key) const { return params.contains(key); }

    // Typed getters: the default when the key is absent; else the stored
    // value, converted by QVariant when it has another type (a failed
    // conversion gives zero, false, empty or null).
    int getValue(const QString& key, int defaultValue) const { return get<int>(key, defaultValue); }
    long getValue(const QString& key, long defaultValue) const { return get<long>(key, defaultValue); }
    unsigned long getValue(const QString& key, unsigned long defaultValue) const
    {
        return get<unsigned long>(key, defaultValue);
    }
    bool getValue(const QString& key, bool defaultValue) const { return get<bool>(key, defaultValue); }
    double getValue(const QString& key, double defaultValue) const { return get<double>(key, defaultValue); }
    QString getValue(const QString& key, const QString& defaultValue) const
    {
        return get<QString>(key, defaultValue);
    }
    // Keeps a text default from decaying to the bool overload.
    QString getValue(const QString& key, const char* defaultValue) const
    {
        return get<QString>(key, QString::fromUtf8(defaultValue));
    }
    QByteArray getValue(const QString& key, const QByteArray& defaultValue) const
    {
        return get<QByteArray>(key, defaultValue);
    }
    OtpDataMap getValue(const QString& key, const OtpDataMap& defaultValue) const
    {
        return get<OtpDataMap>(key, defaultValue);
    }
    RecDataList getValue(const QString& key, const RecDataList& defaultValue) const
    {
        return get<RecDataList>(key, defaultValue);
    }
    // The option-byte image travels as a pointer owned by the chip object.
    OPBMap* getValue(const QString& key, OPBMap* defaultValue) const { return get<OPBMap*>(key, defaultValue); }

    // Any registered type (the option-byte image pointer, for one).
    template <typename T>
    T get(const QString& key, const T& defaultValue) const
    {
        const auto it = params.constFind(key);
        if (it == params.constEnd())
            return defaultValue;
        const QVariant& v = it.value();
        const int wanted = qMetaTypeId<T>();
        if (v.userType() == wanted)
            return v.value<T>();
        QVariant copy(v);
        if (copy.convert(wanted))
            return copy.value<T>();
        return T();
    }

    void setValue(const QString& key, int value) { params.insert(key, value); }
    void setValue(const QString& key, unsigned int value) { params.insert(key, value); }
    void setValue(const QString& key, unsigned char value) { params.insert(key, QVariant::fromValue(value)); }
    void setValue(const QString& key, unsigned short value) { params.insert(key, QVariant::fromValue(value)); }
    void setValue(const QString& key, long value) { params.insert(key, QVariant::fromValue(value)); }
    void setValue(const QString& key, unsigned long value) { params.insert(key, QVariant::fromValue(value)); }
    void setValue(const QString& key, bool value) { params.insert(key, value); }
    void setValue(const QString& key, double value) { params.insert(key, value); }
    void setValue(const QString& key, const QByteArray& value) { params.insert(key, value); }
    void setValue(const QString& key, const QString& value) { params.insert(key, value); }
    void setValue(const QString& key, const char* value) { params.insert(key, QString::fromUtf8(value)); }
    void setValue(const QString& key, const OtpDataMap& value) { params.insert(key, QVariant::fromValue(value)); }
    void setValue(const QString& key, const RecDataList& value) { params.insert(key, QVariant::fromValue(value)); }
    void setValue(const QString& key, OPBMap* value) { params.insert(key, QVariant::fromValue(value)); }
    template <typename T>
    void set(const QString& key, const T& value) { params.insert(key, QVariant::fromValue(value)); }
};
Q_DECLARE_METATYPE(CommunicationParams)

// Registers "CommunicationParams", "RecDataStru", "QList<RecDataStru>", "OPBMap*"
// and the OTP map type once; safe to call from anywhere, any number of times.
void registerCommunicationTypes();

// True when the path's last three characters read "HEX" in any case.
bool isHexPath(const QString& path);
