/*
 * Checks the pieces that requests and reports are made of, without a service, a chip or a port:
 * typed values in the parameter map, the table of known reports, the recognition of hex paths and
 * the status text shared between threads. The map tests store with setValue and read with
 * getValue, where the type of the default decides the type of the answer. A missing key gives the
 * default, while a present value that doesn't convert gives zero or an empty container. The status
 * test works on process-wide globals, so it sets them itself before its writer thread starts.
 */
#include "operations/CommunicationParams.h"
#include "operations/OperationCodes.h"
#include "tests/common/ReportTable.h"
#include "operations/StatusGlobals.h"

#include <QElapsedTimer>
#include <QMetaType>
#include <QScopeGuard>
#include <QSequentialIterable>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

TEST(CommunicationParams, AbsentKeysGiveExactlyTheDefault)
{
    // Keys are matched exactly: a map holding only other spellings still
    // answers each wanted key with the caller's default.
    CommunicationParams p;
    // Gives each near miss the value 3, so a lookup that ignored case would be caught: BaudRate
    // would answer 3 instead of 57600.
    for (const char* other : {"baudrate", "databits", "Timeout", "nbstopbit", "verify", "PortName", "erasemode",
                              "senddata", "otpdatamap", "receivedatalist", "optionbytesmap"})
        p.setValue(other, 3);

    EXPECT_EQ(p.getValue("BaudRate", 57600L), 57600L);
    EXPECT_EQ(p.getValue("DataBits", 8), 8);
    EXPECT_EQ(p.getValue("timeout", 1000UL), 1000UL);
    EXPECT_DOUBLE_EQ(p.getValue("nbStopBit", 1.0), 1.0);
    EXPECT_TRUE(p.getValue("Verify", true));
    // The literal has to come back as a QString. Among overloads a const char* prefers the
    // built-in conversion to bool over one to QString, so without an overload of its own it could
    // silently be taken as a bool.
    EXPECT_EQ(p.getValue("portname", "COM1"), QString("COM1"));
    EXPECT_EQ(p.getValue("EraseMode", QString("NecessaryErase")), QString("NecessaryErase"));
    EXPECT_EQ(p.getValue("SendData", QByteArray("ab")), QByteArray("ab"));
    OtpDataMap otp;
    otp.insert(1UL, QByteArray("x"));
    EXPECT_EQ(p.getValue("otpDataMap", otp), otp);
    const RecDataList replies{RecDataStru(QByteArray("\x79", 1))};
    EXPECT_EQ(p.getValue("receiveDataList", replies).size(), 1);
    // This default is a pointer, and the very same address has to come back: the caller gets its
    // own map, not a copy.
    OPBMap image;
    EXPECT_EQ(p.getValue("optionBytesMap", &image), &image);
}

TEST(CommunicationParams, PresentValuesConvertOrGiveZero)
{
    CommunicationParams p;
    p.setValue("num", QString("123"));
    p.setValue("text", QString("abc"));
    p.setValue("stop", 1.5);
    p.setValue("long", 70000L);
    p.setValue("uchar", static_cast<unsigned char>(7));
    p.setValue("ushort", static_cast<unsigned short>(0xBEEF));
    p.setValue("addr", 0x08000000UL);
    p.setValue("flag", true);
    // Stored from a const char* and read back below as text. Had the pointer turned into a bool on
    // the way in, the answer would be "true" and not "UART".
    p.setValue("cstr", "UART");

    EXPECT_EQ(p.getValue("num", -1), 123);
    EXPECT_EQ(p.getValue("num", -1L), 123L);
    EXPECT_EQ(p.getValue("text", -1), 0);       // does not convert: zero, not the default
    EXPECT_EQ(p.getValue("text", -1L), 0L);
    EXPECT_DOUBLE_EQ(p.getValue("text", 2.0), 0.0);
    EXPECT_DOUBLE_EQ(p.getValue("stop", 1.0), 1.5);
    // 70000 needs more than 16 bits; cut to 16 it would come back as 70000 - 65536 = 4464.
    EXPECT_EQ(p.getValue("long", 0L), 70000L);
    EXPECT_EQ(p.getValue("uchar", 0), 7);
    // The top bit is set, so a detour through a signed 16-bit value would give 48879 - 65536 =
    // -16657.
    EXPECT_EQ(p.getValue("ushort", 0), 0xBEEF);
    EXPECT_EQ(p.getValue("addr", 0UL), 0x08000000UL);
    EXPECT_EQ(p.getValue("flag", false), true);
    EXPECT_EQ(p.getValue("flag", 0), 1);
    EXPECT_EQ(p.getValue("cstr", QString()), QString("UART"));
    EXPECT_TRUE(p.getValue("text", OtpDataMap()).isEmpty());
    EXPECT_TRUE(p.getValue("text", RecDataList()).isEmpty());
}

TEST(CommunicationParams, RecordsAndMapsTravelInsideTheMap)
{
    // Has to run before the lookups by name, where 0 means an unknown type. Qt looks argument
    // types up by name for queued signals, so the spelled-out list name counts as well.
    registerCommunicationTypes();
    EXPECT_NE(QMetaType::type("CommunicationParams"), 0);
    EXPECT_NE(QMetaType::type("RecDataStru"), 0);
    EXPECT_NE(QMetaType::type("QList<RecDataStru>"), 0);

    char reply[] = {0x79, 0x1F};
    RecDataList replies{RecDataStru(reply, 2), RecDataStru(QByteArray("\x79", 1))};
    reply[0] = 0;  // the record holds its own copy
    OtpDataMap otp;
    otp.insert(0x1FFF7000UL, QByteArray("\x01\x02", 2));
    otp.insert(0x1FFF7010UL, QByteArray("\x03", 1));

    CommunicationParams p;
    p.setValue("receiveDataList", replies);
    p.setValue("otpDataMap", otp);
    const RecDataList back = p.getValue("receiveDataList", RecDataList());
    ASSERT_EQ(back.size(), 2);
    // The 0x79 is still there although reply[0] is zero by now; a record that had kept the pointer
    // would show 00 1F.
    EXPECT_EQ(back[0].data, QByteArray("\x79\x1F", 2));
    EXPECT_EQ(back[1].length(), 1);
    EXPECT_EQ(p.getValue("otpDataMap", OtpDataMap()), otp);

    // The list is iterable as a sequence by code that only sees a QVariant.
    const QVariant v = p.params.value("receiveDataList");
    ASSERT_TRUE(v.canConvert<QVariantList>());
    EXPECT_EQ(v.value<QSequentialIterable>().size(), 2);

    // Bad input makes an empty record: a null pointer in spite of the length 5, and a negative
    // length. A plain QByteArray would take -1 to mean a zero-terminated string and hold 3 bytes.
    EXPECT_EQ(RecDataStru(nullptr, 5).length(), 0);
    EXPECT_EQ(RecDataStru("abc", -1).length(), 0);
}

// Guards the texts in one direction: a row that the known table lacks or spells otherwise fails,
// while an entry known there but not listed here goes unnoticed. Uneven wording is part of the
// contract, such as "Write OTP Data succeed!" for task 12 and "Write OTP Data Succeed!" for task
// 13, so tidying up a text breaks the match.
TEST(OperationCodes, EveryReportOfTheTableAsWritten)
{
    // The reports of the base and serial executors, as the pages match them:
    // task, step, ok and the exact text.
    struct Row {
        // Task and step alone don't identify a report: task 1, step 15 is known with ok true and
        // with ok false, both with an empty text.
        int task, step;
        bool ok;
        const char* message;
    };
    const Row rows[] = {
        {1, 1, false, "Connect Failed, Please check your interface"},
        {1, 13, true, "Received: 79 "},
        {1, 13, false, "Received data doesn't match expected data!"},
        {1, 13, false, "Receive timeout or empty data"},
        {1, 13, false, "Failed to execute extend configuration!"},
        {1, 13, false, "Send data is empty!"},
        {1, 13, false, "Please connect the chip first!"},
        {1, 2, false, "No response from device, please check your device config and connect again"},
        {1, 15, true, ""},
        {1, 15, false, ""},
        {1, 4, false, "Please choose the device type manually!"},
        {1, 4, true, ""},
        {1, 9, false, "Connect Failed, Please check your interface"},
        {1, 5, false, "Parse OptionBytes XML failed!"},
        {1, 6, false, "Device may be read-protected, try removing read protection first."},
        {1, 7, false, "Get Option Bytes failed"},
        {1, 11, true, "Init Flash Architecture successful"},
        {2, 2, true, ""},
        {2, 2, false, ""},
        {3, 11, true, "Successfully get OptionBytes!"},
        {3, 3, false, "Get OptionBytes failed!"},
        {3, 3, false, "Please connect the chip first!"},
        {4, 11, true, ""},
        {4, 4, false, "Please connect the chip first!"},
        {5, 11, true, "Successfully to download!"},
        {5, 11, false, "Key size error!"},
        {5, 11, false, "Iv size error!"},
        {5, 5, false, "Please connect the chip first!"},
        {5, 5, false, "Download file path is empty!"},
        {5, 5, false, "Failed to open the file!"},
        {5, 5, false, "Parse hex failed!"},
        {5, 5, false, "File is empty!"},
        {5, 5, false, "The file may span regions, Please confirm the Address and File size!"},
        {5, 5, false, "Some pages are write protected!"},
        {5, 5, false, "Failed to perform full chip erase!"},
        {5, 5, false, "Failed to perform necessary erase!"},
        {5, 5, false, "Failed to write data to the chip!"},
        {5, 5, false, "Verification failed!"},
        {5, 5, false, "Failed to set the AES key parameters!"},
        {5, 5, false, "Failed to set the AES iv parameters!"},
        {5, 5, false, "Failed to jump to application!"},
        {6, 11, true, "Successfully perform erase!"},
        {6, 11, false, "Failed to perform full chip erase!"},
        {6, 11, false, "Failed to perform full RRAM erase!"},
        {6, 11, false, "Failed to perform all flash erase!"},
        {6, 11, false, "Failed to perform bank 0 erase!"},
        {6, 11, false, "Failed to perform bank 1 erase!"},
        {6, 11, false, "Failed to perform DFlash erase!"},
        {6, 11, false, "Failed to perform necessary erase!"},
        {6, 11, false, "Please connect the chip first!"},
        {7, 11, true, "Successfully read Flash pages data!"},
        {7, 11, false, "Failed to read all pages data!"},
        {7, 11, false, "Failed to read selected pages data!"},
        {7, 11, false, "Failed to read RRAM pages data!"},
        {7, 11, false, "Failed to read Flash pages data!"},
        {7, 11, false, "Failed to read data!"},
        {7, 7, false, "Upload file path is empty!"},
        {7, 7, false, "Please connect the chip first!"},
        {8, 10, true, "Read protection removed successfully"},
        {8, 10, false, "Failed to remove read protection!"},
        {8, 10, false, "Please connect the chip first!"},
        {8, 2, false, "Device Init failed!"},
        {8, 4, false, "Get Device Failed, please choose the device type manually!"},
        {8, 5, false, "Parse OptionBytes XML failed!"},
        {8, 7, false, "Get Option Bytes failed"},
        {8, 11, true, ""},
        {9, 3, false, "Init MCU Para failed,please check MCU DLL!"},
        {9, 3, false, "Please connect the chip first!"},
        {9, 3, true, ""},
        {9, 9, false, "Connect Failed, Please check your interface"},
        {9, 5, false, "Parse OptionBytes XML failed!"},
        {9, 6, false, "Device may be read-protected, try removing read protection first."},
        {9, 7, false, "Get Option Bytes failed"},
        {9, 11, true, "Init Flash Architecture successful"},
        {10, 11, true, "Option Bytes set succeed!"},
        {10, 11, true, "Efuse set succeed!"},
        {10, 11, true, "OTP set succeed!"},
        {10, 11, false, "Option Bytes set failed!"},
        {10, 11, false, "Efuse set failed!"},
        {10, 11, false, "OTP set failed!"},
        {10, 11, false, "Option Bytes map is empty!"},
        {10, 11, false, "Efuse map is empty!"},
        {10, 11, false, "OTP map is empty!"},
        {10, 11, false, "Device Init Failed"},
        {11, 11, true, "AESIV data set succeed"},
        {11, 11, false, "AESIV data set Failed"},
        {11, 11, false, "AESIV map is empty!"},
        {11, 11, false, "Device Init Failed"},
        {12, 11, true, "Write OTP Data succeed!"},
        {12, 11, true, "Write OTP Lock succeed!"},
        {12, 11, false, "Write OTP Data failed!"},
        {12, 11, false, "Write OTP Lock failed!"},
        {13, 11, true, "Write OTP Data Succeed!"},
        {13, 11, false, "File open failed!"},
        {13, 11, false, "Write OTP Data Failed!"},
        {13, 11, false, "Verify Fail!"},
        {13, 11, false, "Jump to run the App program Fail!"},
    };
    for (const Row& r : rows)
        EXPECT_TRUE(isKnownReport(r.task, r.step, r.ok, QString::fromUtf8(r.message)))
            << r.task << "/" << r.step << "/" << r.ok << " \"" << r.message << "\"";
}

TEST(CommunicationParams, HexPathsByTheirLastThreeCharacters)
{
    // The last three characters decide, whatever their case, and no dot is asked for: firmwarehex
    // counts, while a.hexx ends in exx and doesn't. Names shorter than three characters, down to
    // the empty one, are no hex paths.
    const std::pair<const char*, bool> cases[] = {
        {"a.hex", true}, {"A.HEX", true}, {"a.Hex", true}, {"firmwarehex", true}, {"a.bin", false},
        {"a.hexx", false}, {"a", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isHexPath(c.first), c.second) << c.first;
}

TEST(StatusGlobals, ReadersAlwaysSeeOneWholeText)
{
    g_OperationRunning = 0;
    // The two texts differ in letter and in length, so a mixture of both, say 300 characters
    // starting with a, equals neither and counts as torn.
    const QString a(200, QChar('a'));
    const QString b(300, QChar('b'));
    g_StatusText = a;  // whatever an earlier test left is not one of the two
    constexpr int kReads = 5000;
    std::atomic<int> reads{0};  // made while the writer writes
    std::atomic<bool> writing{false};
    std::atomic<bool> stop{false};
    // The writer goes on until the reader has read often enough while it
    // wrote, so the two really overlap, even on one CPU.
    QThread* writer = QThread::create([&] {
        // Bounds the writer at 20000 ms: if the reader hardly gets to run, the loop still ends,
        // and the read count below fails the test instead of a hang.
        QElapsedTimer t;
        t.start();
        writing = true;
        for (int i = 0; reads < kReads && t.elapsed() < 20000; ++i)
            g_StatusText = (i % 2) ? a : b;
        stop = true;
    });
    // Created last, so it runs first on the way out, while the flags and texts that the thread
    // refers to still exist. The wait must come before the delete, as destroying a running QThread
    // aborts the program.
    const auto join = qScopeGuard([&] {
        stop = true;
        writer->wait();
        delete writer;
    });
    writer->start();
    int torn = 0;
    while (!stop) {
        // Sampled before the read, so a read counts just when the writer had already begun.
        // Sampled afterwards, a read made before the first write could pass as overlapping.
        const bool during = writing;
        const QString s = g_StatusText.get();
        if (during)
            ++reads;
        if (s != a && s != b)
            ++torn;
    }
    EXPECT_EQ(torn, 0);
    EXPECT_GE(reads.load(), kReads) << "the reader did not run while the writer wrote";
    // The reader's loop ends once the writer has set stop, which it does after its last write, so
    // the writer can't overwrite this text any more.
    setStatusText(Stage::Finish);
    EXPECT_EQ(statusText(), QString("Finish"));
    EXPECT_EQ(g_OperationRunning.load(), 0);
}
