#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <ostream>

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace TestTools {

// Full path of a tool on PATH, empty when it is not installed.
QString tool(const QString& name);
// Runs the tool; true when it exited 0. stdout and stderr go to the outputs.
bool run(const QString& program, const QStringList& args, QByteArray* out = nullptr, QByteArray* err = nullptr,
         const QByteArray& input = QByteArray());
QByteArray readAll(const QString& path);
bool writeAll(const QString& path, const QByteArray& data);
// Deterministic pseudo-random bytes.
QByteArray randomBytes(int n, unsigned seed);

// The image as the download encrypts it, computed by the openssl tool: every
// 16-byte unit through AES-128-CTR with the key reversed, the unit's bytes
// reversed and the counter block of its address (one openssl call per run of
// units whose counters follow each other). Trailing bytes stay as they are.
bool opensslImage(const QString& openssl, const QString& workDir, const QByteArray& plain, uint start,
                  const QByteArray& key, const QByteArray& nonce, QByteArray* expected, QString* error);

// How a child process ended and what its body gave back.
struct ChildOutcome {
    bool ended = false;  // exited rather than killed
    int signal = 0;      // the signal that killed it
    QString text;
};
// Runs body in a forked child (single-threaded, so it may change its ids,
// limits, signal dispositions or mounts for itself) and hands its text back.
ChildOutcome runInChild(const std::function<QString()>& body);

} // namespace TestTools
