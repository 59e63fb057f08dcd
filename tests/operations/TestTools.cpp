/*
 * Helpers for tests that compare results with an external tool or must run code in a process of
 * its own. The file and process helpers report failure through their return values, and the cipher
 * reference is built on them: it writes a run of units to a work file, has openssl encrypt it and
 * reads the result back. The fork helper stands apart and passes a child's text to the parent
 * through a pipe.
 */
#include "TestTools.h"

#include "operations/AESEncrypt.h"

#include <algorithm>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestTools {

QString tool(const QString& name)
{
    return QStandardPaths::findExecutable(name);
}

// Waits up to 10 s for the start and 30 s for the end. On either timeout the outputs stay
// untouched, while a tool that exits non-zero still fills them, so its stderr can be reported.
bool run(const QString& program, const QStringList& args, QByteArray* out, QByteArray* err, const QByteArray& input)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return false;
    if (!input.isEmpty())
        p.write(input);
    // Signals end of input; a tool that reads stdin to its end would otherwise wait until the
    // timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    if (err)
        *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// An unreadable file and an empty one both give an empty array.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

bool writeAll(const QString& path, const QByteArray& data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}

QByteArray randomBytes(int n, unsigned seed)
{
    QByteArray b(n, Qt::Uninitialized);
    // Unsigned arithmetic wraps, so a seed gives the same bytes each time; seed 0 starts from
    // 12345, since xorshift would never leave a zero state.
    unsigned x = seed * 2654435761u + 12345u;
    for (int i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = char(x & 0xFF);
    }
    return b;
}

static QByteArray reversedUnits(const QByteArray& in, int units)
{
    QByteArray out = in;
    for (int i = 0; i < units; ++i)
        std::reverse(out.begin() + i * 16, out.begin() + (i + 1) * 16);
    return out;
}

bool opensslImage(const QString& openssl, const QString& workDir, const QByteArray& plain, uint start,
                  const QByteArray& key, const QByteArray& nonce, QByteArray* expected, QString* error)
{
    QByteArray cipherKey = key;
    std::reverse(cipherKey.begin(), cipherKey.end());
    const int units = plain.size() / 16;
    const QByteArray rev = reversedUnits(plain, units);
    QByteArray out = plain;
    int first = 0;
    while (first < units) {
        int last = first;
        // A run stops before a unit whose address bits 4 to 23 are all zero. With start
        // 0x08FFFFF0, unit 1 lies at 0x09000000, so unit 0 is encrypted alone and unit 1 gets a
        // fresh counter block.
        while (last + 1 < units && (((start + uint(last + 1) * 16) >> 4) & 0xFFFFF) != 0)
            ++last;
        uchar block[16];
        AESEncrypt::counterBlock(reinterpret_cast<const uchar*>(nonce.constData()), start + uint(first) * 16, block);
        const QString in = workDir + "/openssl-in.bin";
        const QString outPath = workDir + "/openssl-out.bin";
        if (!writeAll(in, rev.mid(first * 16, (last - first + 1) * 16)))
            return false;
        const QStringList args{"enc", "-aes-128-ctr", "-nosalt", "-K", QString(cipherKey.toHex()), "-iv",
                               QString(QByteArray(reinterpret_cast<char*>(block), 16).toHex()), "-in", in,
                               "-out", outPath};
        QByteArray err;
        if (!run(openssl, args, nullptr, &err)) {
            if (error)
                *error = QString::fromLocal8Bit(err);
            return false;
        }
        out.replace(first * 16, (last - first + 1) * 16, readAll(outPath));
        first = last + 1;
    }
    *expected = reversedUnits(out.left(units * 16), units) + plain.mid(units * 16);
    return true;
}

ChildOutcome runInChild(const std::function<QString()>& body)
{
    ChildOutcome o;
    int fds[2];
    // Close-on-exec keeps a program started by the body from holding the write end open, which
    // would delay the parent's end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        o.text = QStringLiteral("no pipe");
        return o;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const QByteArray text = body().toUtf8();
        ssize_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fds[1], text.constData() + done, size_t(text.size() - done));
            if (n <= 0)
                break;
            done += n;
        }
        // No destructors or exit handlers of the parent's objects run twice.
        ::_exit(0);
    }
    ::close(fds[1]);
    // Drained before waitpid, because a child whose text exceeds the pipe's capacity blocks until
    // someone reads. After a failed fork no writer remains, so the loop ends at once.
    QByteArray got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0)
            got.append(buf, int(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(fds[0]);
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    o.ended = pid > 0 && WIFEXITED(status);
    o.signal = pid > 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    o.text = pid > 0 ? QString::fromUtf8(got) : QStringLiteral("no child process");
    return o;
}

} // namespace TestTools
