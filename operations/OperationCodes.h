/*
 * Gives the operations one set of numbers and texts for their reports: a report carries a Task
 * code, a Step code, a success flag and a text, often from Msg, as in report(Task::Connect,
 * Step::Sync, false, ...). Stage texts go a separate way, through g_StatusText, and show progress
 * while an operation runs. Since receivers match on these values, a changed number or letter can
 * break a match without a compile error.
 */
#pragma once
// Task and step codes, report messages and stage texts of the operations.
// Pages and dialogs match on these, so the texts are fixed.
#include <QString>

namespace Task {
// Unscoped with int underneath, so a code passes as a plain int yet still needs the Task:: prefix.
// The numbers are written out, so adding a line in between does not shift the others.
enum : int {
    Connect = 1,
    Disconnect = 2,
    GetOptionBytes = 3,
    GetOTP = 4,
    Download = 5,
    Erase = 6,
    Upload = 7,
    RemoveProtection = 8,
    PartNoChanged = 9,
    ApplyOptionBytes = 10,
    ApplyAESIV = 11,
    ApplyOTP = 12,
    DownloadOTP = 13,
};
}

namespace Step {
// A step number has a meaning only together with its task: 5 is both OptionBytesXml and
// DownloadFailed, so one switch cannot hold both as case labels. The numbers 8, 12 and 14 have no
// name here.
enum : int {
    LinkOpen = 1,          // connect: the link did not open
    Sync = 2,              // connect and remove protection: synchronisation; disconnect's only step
    PartNo = 3,            // part-number change: the part was selected (or not)
    Identify = 4,          // connect and remove protection: identification
    OptionBytesXml = 5,    // description file
    DownloadFailed = 5,    // every download failure but the key and IV files
    // Also the name of a Msg text; the namespace prefix decides whether the number or the text is
    // meant.
    ReadProtected = 6,     // the chip refuses reads
    GetOptionBytes = 7,    // option-byte read; also upload input failures
    Reopen = 9,            // reopening the link for the family chip object
    Unprotect = 10,        // remove protection: the unprotect command
    Final = 11,            // the outcome report of every operation
    ExtendConfig = 13,     // the extend-configuration exchange
    CommandList = 15,      // after synchronisation: whether the loader lists an erase command
};
}

namespace Msg {
// connect
inline constexpr char ConnectFailed[] = "Connect Failed, Please check your interface";
// Ends in a space, so text appended to it stands apart.
inline constexpr char ReceivedPrefix[] = "Received: ";
inline constexpr char ReplyMismatch[] = "Received data doesn't match expected data!";
inline constexpr char ReceiveTimeout[] = "Receive timeout or empty data";
inline constexpr char ExtendConfigFailed[] = "Failed to execute extend configuration!";
inline constexpr char SendDataEmpty[] = "Send data is empty!";
inline constexpr char ConnectFirst[] = "Please connect the chip first!";
// The bridge executor reports this with Step::Sync when VexaMCU::Connect returns anything but 0,
// after the link itself did open.
inline constexpr char NoResponse[] = "No response from device, please check your device config and connect again";
inline constexpr char ChooseDevice[] = "Please choose the device type manually!";
inline constexpr char ChipDatabaseUnreadable[] = "The chip database could not be read!";
inline constexpr char ParseXmlFailed[] = "Parse OptionBytes XML failed!";
inline constexpr char ReadProtected[] = "Device may be read-protected, try removing read protection first.";
// Differs from GetOptionBytesFailed below in spacing and the final mark, so a receiver that
// compares whole texts must tell the two apart.
inline constexpr char GetOptionBytesFailedConnect[] = "Get Option Bytes failed";
// Handed to rereadChip by the bridge executor at the end of its connect.
inline constexpr char InitFlashOk[] = "Init Flash Architecture successful";
inline constexpr char InitFlashFailed[] = "Init Flash Architecture failed!";
inline constexpr char FlashDetailFailed[] = "Get flash detail failed!";
// get option bytes
inline constexpr char GetOptionBytesOk[] = "Successfully get OptionBytes!";
inline constexpr char GetOptionBytesFailed[] = "Get OptionBytes failed!";
// download
inline constexpr char DownloadOk[] = "Successfully to download!";
inline constexpr char KeySizeError[] = "Key size error!";
inline constexpr char IvSizeError[] = "Iv size error!";
inline constexpr char DownloadPathEmpty[] = "Download file path is empty!";
// readDownloadImage gives this for a file that cannot be opened and also for one larger than
// kMaxImageFile, 512 MiB.
inline constexpr char OpenFileFailed[] = "Failed to open the file!";
// Comes from readDownloadImage with a newline and the parser's reason behind it, so a receiver has
// to compare the start of the text, not the whole.
inline constexpr char ParseHexFailed[] = "Parse hex failed!";
inline constexpr char FileEmpty[] = "File is empty!";
inline constexpr char SpanRegions[] = "The file may span regions, Please confirm the Address and File size!";
inline constexpr char WriteProtected[] = "Some pages are write protected!";
inline constexpr char FullEraseFailed[] = "Failed to perform full chip erase!";
inline constexpr char NecessaryEraseFailed[] = "Failed to perform necessary erase!";
inline constexpr char WriteFailed[] = "Failed to write data to the chip!";
inline constexpr char VerifyFailed[] = "Verification failed!";
inline constexpr char VerifyReadFailed[] =
    "Verification could not read the chip back: it refused or did not answer within the time-out!";
inline constexpr char AesKeyFailed[] = "Failed to set the AES key parameters!";
// The download's text for the IV; the apply operation has its own, AesIvFailedMsg, worded
// differently.
inline constexpr char AesIvFailed[] = "Failed to set the AES iv parameters!";
inline constexpr char JumpFailed[] = "Failed to jump to application!";
inline constexpr char EnableAesNeedsEncrypt[] = "EnableAES requires Encrypt!";
inline constexpr char EncryptFailed[] = "Failed to encrypt the image!";
inline constexpr char AddressPastFlashEnd[] = "Download address exceeds flash end address!";
inline constexpr char AddressBelowFlashBase[] = "Download address is less than flash base address!";
inline constexpr char FullEraseNotSupported[] = "Full chip erase not supported!";
// erase
inline constexpr char EraseOk[] = "Successfully perform erase!";
inline constexpr char FullRRAMEraseFailed[] = "Failed to perform full RRAM erase!";
inline constexpr char AllFlashEraseFailed[] = "Failed to perform all flash erase!";
inline constexpr char Bank0EraseFailed[] = "Failed to perform bank 0 erase!";
inline constexpr char Bank1EraseFailed[] = "Failed to perform bank 1 erase!";
inline constexpr char DFlashEraseFailed[] = "Failed to perform DFlash erase!";
inline constexpr char EraseNotSupported[] = "The requested erase operation is not supported!";
// upload
inline constexpr char UploadOk[] = "Successfully read Flash pages data!";
inline constexpr char ReadAllPagesFailed[] = "Failed to read all pages data!";
inline constexpr char ReadSelectedPagesFailed[] = "Failed to read selected pages data!";
inline constexpr char ReadRRAMPagesFailed[] = "Failed to read RRAM pages data!";
inline constexpr char ReadFlashPagesFailed[] = "Failed to read Flash pages data!";
inline constexpr char ReadDataFailed[] = "Failed to read data!";
inline constexpr char UploadPathEmpty[] = "Upload file path is empty!";
inline constexpr char UploadWriteFailed[] = "Failed to write the upload file!";
inline constexpr char UploadHasBootloader[] = "The upload area contains the bootloader area for the HID HID_IAP!";
// remove protection
inline constexpr char UnprotectOk[] = "Read protection removed successfully";
inline constexpr char UnprotectFailed[] = "Failed to remove read protection!";
// Not the same text as DeviceInitFailed: "failed!" here, "Failed" without a mark there.
inline constexpr char DeviceInitFailedUnprotect[] = "Device Init failed!";
// Carries the advice of ChooseDevice with a small p, so a case-sensitive search for that text does
// not find it here.
inline constexpr char GetDeviceFailed[] = "Get Device Failed, please choose the device type manually!";
// part number changed
inline constexpr char InitMcuParaFailed[] = "Init MCU Para failed,please check MCU DLL!";
// apply option bytes / AES IV
inline constexpr char OptionBytesSetOk[] = "Option Bytes set succeed!";
inline constexpr char EfuseSetOk[] = "Efuse set succeed!";
inline constexpr char OtpSetOk[] = "OTP set succeed!";
inline constexpr char OptionBytesSetFailed[] = "Option Bytes set failed!";
inline constexpr char EfuseSetFailed[] = "Efuse set failed!";
inline constexpr char OtpSetFailed[] = "OTP set failed!";
inline constexpr char OptionBytesMapEmpty[] = "Option Bytes map is empty!";
inline constexpr char EfuseMapEmpty[] = "Efuse map is empty!";
inline constexpr char OtpMapEmpty[] = "OTP map is empty!";
inline constexpr char DeviceInitFailed[] = "Device Init Failed";
// The line under an apply's verdict when the chip reads protected afterwards.
inline constexpr char NowReadProtected[] =
    "The chip is now read-protected: its option bytes and its flash can no longer be read.";
// Starts with the same words as NowReadProtected, so a test for "The chip is now read-protected"
// matches both; the character after them, a colon there and a comma here, tells them apart.
inline constexpr char ProtectedUnasked[] =
    "The chip is now read-protected, although the option bytes written did not ask for it.";
inline constexpr char AesIvOk[] = "AESIV data set succeed";
inline constexpr char AesIvFailedMsg[] = "AESIV data set Failed";
inline constexpr char AesIvMapEmpty[] = "AESIV map is empty!";
// apply OTP / download OTP
inline constexpr char WriteOtpDataOk[] = "Write OTP Data succeed!";
inline constexpr char WriteOtpLockOk[] = "Write OTP Lock succeed!";
inline constexpr char WriteOtpDataFailed[] = "Write OTP Data failed!";
inline constexpr char WriteOtpLockFailed[] = "Write OTP Lock failed!";
// Only the capital S sets this apart from WriteOtpDataOk, as the capital F sets OtpDownloadFailed
// apart from WriteOtpDataFailed: a comparison that ignores case would mix up apply and download.
inline constexpr char OtpDownloadOk[] = "Write OTP Data Succeed!";
inline constexpr char OtpFileOpenFailed[] = "File open failed!";
inline constexpr char OtpDownloadFailed[] = "Write OTP Data Failed!";
inline constexpr char OtpVerifyFailed[] = "Verify Fail!";
inline constexpr char OtpJumpFailed[] = "Jump to run the App program Fail!";
} // namespace Msg

// Stage texts written to g_StatusText.
namespace Stage {
inline constexpr char ExtendConfiguring[] = "ExtendConfiguring";
inline constexpr char Failed[] = "Failed";
inline constexpr char Erasing[] = "Erasing";
inline constexpr char Encrypting[] = "Encrypting";
inline constexpr char Downloading[] = "Downloading";
inline constexpr char Verifying[] = "Verifying";
// Begins with the Verifying text, so a prefix test for Verifying is also true for the failure.
inline constexpr char VerifyingFailed[] = "Verifying Failed";
inline constexpr char SettingAES[] = "Setting AES parameters";
inline constexpr char Jumping[] = "Jumping";
inline constexpr char Finish[] = "Finish";
inline constexpr char Uploading[] = "Uploading";
inline constexpr char LoadingOptionBytes[] = "Loading Option Bytes";
inline constexpr char LoadingOTP[] = "Loading OTP data";
inline constexpr char RemovingProtection[] = "Removing read protection";
// The same words as Msg::UnprotectOk, but held separately: one is the stage text, the other the
// report, and changing one leaves the other as it was.
inline constexpr char ProtectionRemoved[] = "Read protection removed successfully";
} // namespace Stage
