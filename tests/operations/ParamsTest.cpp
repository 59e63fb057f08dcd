#include "operations/CommunicationParams.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"

#include <QMetaType>
#include <QSequentialIterable>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

TEST(CommunicationParams, AbsentKeysGiveExactlyTheDefault)
{
    CommunicationParams p;
    EXPECT_EQ(p.protocol, 0);
    EXPECT_EQ(p.interfaceType, 0);
    EXPECT_TRUE(p.filePath.isEmpty());
    EXPECT_TRUE(p.params.isEmpty());

    EXPECT_EQ(p.getValue("BaudRate", 57600L), 57600L);
    EXPECT_EQ(p.getValue("DataBits", 8), 8);
    EXPECT_EQ(p.getValue("timeout", 1000UL), 1000UL);
    EXPECT_DOUBLE_EQ(p.getValue("nbStopBit", 1.0), 1.0);
    EXPECT_TRUE(p.getValue("Verify", true));
    EXPECT_EQ(p.getValue("portname", "COM1"), QString("COM1"));
    EXPECT_EQ(p.getValue("EraseMode", QString("NecessaryErase")), QString("NecessaryErase"));
    EXPECT_EQ(p.getValue("SendData", QByteArray("ab")), QByteArray("ab"));
    EXPECT_TRUE(p.getValue("otpDataMap", OtpDataMap()).isEmpty());
    EXPECT_TRUE(p.getValue("receiveDataList", RecDataList()).isEmpty());
    EXPECT_EQ(p.getValue("optionBytesMap", static_cast<OPBMap*>(nullptr)), nullptr);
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
    p.setValue("cstr", "UART");

    EXPECT_EQ(p.getValue("num", -1), 123);
    EXPECT_EQ(p.getValue("num", -1L), 123L);
    EXPECT_EQ(p.getValue("text", -1), 0);       // does not convert: zero, not the default
    EXPECT_EQ(p.getValue("text", -1L), 0L);
    EXPECT_DOUBLE_EQ(p.getValue("text", 2.0), 0.0);
    EXPECT_DOUBLE_EQ(p.getValue("stop", 1.0), 1.5);
    EXPECT_EQ(p.getValue("long", 0L), 70000L);
    EXPECT_EQ(p.getValue("uchar", 0), 7);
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
    EXPECT_EQ(back[0].data, QByteArray("\x79\x1F", 2));
    EXPECT_EQ(back[1].length(), 1);
    EXPECT_EQ(p.getValue("otpDataMap", OtpDataMap()), otp);

    // The list is iterable as a sequence by code that only sees a QVariant.
    const QVariant v = p.params.value("receiveDataList");
    ASSERT_TRUE(v.canConvert<QVariantList>());
    EXPECT_EQ(v.value<QSequentialIterable>().size(), 2);

    EXPECT_EQ(RecDataStru(nullptr, 5).length(), 0);
    EXPECT_EQ(RecDataStru("abc", -1).length(), 0);
}

TEST(CommunicationParams, RecordCrossesThreadsByValue)
{
    registerCommunicationTypes();
    CommunicationParams p;
    p.protocol = 8;
    p.interfaceType = 0;
    p.filePath = "/tmp/x.hex";
    p.setValue("BootOption", 3);
    const QVariant v = QVariant::fromValue(p);
    CommunicationParams copy;
    QThread* t = QThread::create([&] { copy = v.value<CommunicationParams>(); });
    t->start();
    t->wait();
    delete t;
    EXPECT_EQ(copy.protocol, 8);
    EXPECT_EQ(copy.filePath, QString("/tmp/x.hex"));
    EXPECT_EQ(copy.getValue("BootOption", 0), 3);
}

TEST(OperationCodes, ReportTableKnowsEveryReportShape)
{
    struct Case {
        int task, step;
        bool ok;
        const char* message;
        bool known;
    };
    const Case cases[] = {
        {1, 1, false, "Connect Failed, Please check your interface", true},
        {1, 13, true, "Received: 79 1F ", true},
        {1, 15, true, "", true},
        {1, 15, false, "", true},
        {1, 11, true, "Init Flash Architecture successful", true},
        {1, 11, false, "Init Flash Architecture successful", false},
        {2, 2, false, "", true},
        {4, 4, false, "whatever the chip says", true},
        {5, 11, false, "Key size error!", true},
        {5, 5, false, "Key size error!", false},
        {5, 5, false, "Verification failed!", true},
        {8, 11, true, "", true},
        {9, 3, true, "", true},
        {12, 11, true, "Write OTP Lock succeed!", true},
        {13, 11, true, "Write OTP Data Succeed!", true},
        {14, 11, true, "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isKnownReport(c.task, c.step, c.ok, QString::fromUtf8(c.message)), c.known)
            << c.task << "/" << c.step << " " << c.message;
}

TEST(CommunicationParams, HexPathsByTheirLastThreeCharacters)
{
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
    std::atomic<bool> stop{false};
    const QString a(200, QChar('a'));
    const QString b(300, QChar('b'));
    QThread* writer = QThread::create([&] {
        for (int i = 0; i < 20000 && !stop; ++i)
            g_StatusText = (i % 2) ? a : b;
        stop = true;
    });
    writer->start();
    int torn = 0;
    while (!stop) {
        const QString s = g_StatusText.get();
        if (!s.isEmpty() && s != a && s != b)
            ++torn;
    }
    writer->wait();
    delete writer;
    EXPECT_EQ(torn, 0);
    setStatusText(Stage::Finish);
    EXPECT_EQ(statusText(), QString("Finish"));
    EXPECT_EQ(g_OperationRunning.load(), 0);
}
