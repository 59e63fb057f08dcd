#pragma once
// The reports an end-to-end test collects from CommunicationService and the
// checks made on them, shared by every end-to-end fixture.
#include "TestTools.h"
#include "operations/CommunicationExecutor.h"
#include "operations/CommunicationService.h"
#include "protocol/ProtocolGlobals.h"
#include "tests/common/ReportTable.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

struct Expected {
    int task, step;
    bool ok;
    QString message;
};

struct Report {
    int task, step;
    bool ok;
    QString message;
    CommunicationParams result;
};

inline std::string describe(const std::vector<Report>& r)
{
    std::string s;
    for (const Report& x : r)
        s += "(" + std::to_string(x.task) + "," + std::to_string(x.step) + "," + (x.ok ? "true" : "false") + ",\"" +
             x.message.toStdString() + "\") ";
    return s;
}

// How a failure's text is compared: on its first line (it may name its cause
// on the lines under the fixed text), or whole.
enum class FailureText { FirstLine, Whole };

// Every report as expected, in order, and each one in the report table.
inline void expectReports(const std::vector<Report>& actual, const std::vector<Expected>& expected,
                          const std::string& what, FailureText failureText = FailureText::FirstLine)
{
    EXPECT_EQ(actual.size(), expected.size()) << what << ": " << describe(actual);
    for (size_t i = 0; i < actual.size() && i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].task, expected[i].task) << what << " #" << i << ": " << describe(actual);
        EXPECT_EQ(actual[i].step, expected[i].step) << what << " #" << i << ": " << describe(actual);
        EXPECT_EQ(actual[i].ok, expected[i].ok) << what << " #" << i << ": " << describe(actual);
        const QString shown = actual[i].ok || failureText == FailureText::Whole
                                  ? actual[i].message
                                  : actual[i].message.section(QLatin1Char('\n'), 0, 0);
        EXPECT_EQ(shown.toStdString(), expected[i].message.toStdString()) << what << " #" << i;
    }
    for (const Report& r : actual)
        EXPECT_TRUE(isKnownReport(r.task, r.step, r.ok, r.message)) << what << ": not in the report table: "
                                                                     << describe({r});
}

// A connect record for the adapter with the given serial string.
inline CommunicationParams adapterRecord(int protocol, const char* serial)
{
    CommunicationParams p;
    p.protocol = protocol;
    p.interfaceType = InterfaceKind::UsbAdapter;
    p.setValue("devicePath", QByteArray(serial));
    return p;
}

// Makes the request and returns the reports spy saw once the worker has
// finished it (a marker queued behind the request tells when).
inline std::vector<Report> runRequest(CommunicationService& service, QSignalSpy& spy,
                                      const std::function<void(CommunicationService&)>& request,
                                      int timeoutMs = 30000)
{
    spy.clear();
    request(service);
    std::atomic<bool> done{false};
    if (CommunicationExecutor* e = service.executor())
        QMetaObject::invokeMethod(e, [&done] { done = true; }, Qt::QueuedConnection);
    else
        done = true;
    QElapsedTimer t;
    t.start();
    while (!done && t.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    EXPECT_TRUE(done) << "the worker did not finish";
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    std::vector<Report> out;
    for (const QList<QVariant>& a : spy)
        out.push_back(
            Report{a[0].toInt(), a[1].toInt(), a[2].toBool(), a[3].toString(), a[4].value<CommunicationParams>()});
    return out;
}

inline QByteArray qbytes(const std::vector<uint8_t>& b)
{
    return QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size()));
}

// Image bytes that do not end in 0xFF (the download trims those).
inline QByteArray image(int n, unsigned seed)
{
    QByteArray b = TestTools::randomBytes(n, seed);
    if (uchar(b[n - 1]) == 0xFF)
        b[n - 1] = 0x12;
    return b;
}

} // namespace e2e
