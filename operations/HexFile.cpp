#include "operations/HexFile.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

HexImage::~HexImage()
{
    std::free(data);
}

void HexImage::adopt(unsigned char* bytes, int n, uint32_t start)
{
    std::free(data);
    data = bytes;
    length = n;
    startAddress = start;
}

QByteArray HexImage::bytes() const
{
    return data ? QByteArray(reinterpret_cast<const char*>(data), length) : QByteArray();
}

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

enum : uint8_t { kData = 0x00, kEof = 0x01, kSegment = 0x02, kStartSegment = 0x03, kLinear = 0x04, kStartLinear = 0x05 };

// Parses the record in [begin, end) (blanks already trimmed). Empty error on success.
QString parseRecord(const char* begin, const char* end, HexRecord* out)
{
    if (begin == end || *begin != ':')
        return QStringLiteral("does not begin with ':'");
    const char* p = begin + 1;
    const ptrdiff_t digits = end - p;
    for (const char* q = p; q < end; ++q)
        if (hexDigit(*q) < 0)
            return QStringLiteral("holds a character that is not a hexadecimal digit");
    if (digits < 10 || digits % 2 != 0)
        return QStringLiteral("is too short or has an odd number of digits");
    const int bytes = int(digits / 2);
    uint8_t raw[5 + 255 + 1];
    if (bytes > int(sizeof raw))
        return QStringLiteral("is too long");
    uint8_t sum = 0;
    for (int i = 0; i < bytes; ++i) {
        raw[i] = uint8_t(hexDigit(p[2 * i]) << 4 | hexDigit(p[2 * i + 1]));
        sum = uint8_t(sum + raw[i]);
    }
    const int count = raw[0];
    if (bytes != count + 5)
        return QStringLiteral("has a byte count that does not match its length");
    if (sum != 0)
        return QStringLiteral("has a wrong checksum");
    out->length = uint8_t(count);
    out->address = uint32_t(raw[1]) << 8 | raw[2];
    out->type = raw[3];
    std::memcpy(out->data, raw + 4, size_t(count));
    switch (out->type) {
    case kData:
        break;
    case kEof:
        if (count != 0)
            return QStringLiteral("is an end-of-file record that carries data");
        break;
    case kSegment:
    case kLinear:
        if (count != 2)
            return QStringLiteral("is an address record whose length is not 2");
        break;
    case kStartSegment:
    case kStartLinear:
        // Four bytes of address; any other count is a damaged record (a data
        // record whose type byte changed), not one to pass over.
        if (count != 4)
            return QStringLiteral("is a start address record whose length is not 4");
        break;
    default:
        return QStringLiteral("has the unknown record type %1").arg(out->type, 2, 16, QLatin1Char('0'));
    }
    return QString();
}

struct DataRef {
    uint64_t address;  // absolute
    const char* digits;  // first data digit in the text
    int count;
};

struct Parsed {
    bool haveLinear = false;
    uint32_t firstLinearBase = 0;
    bool haveData = false;
    uint32_t firstDataField = 0;
    std::vector<DataRef> data;
};

// Walks every record up to the end-of-file record, checking each line.
bool scan(const char* text, size_t size, Parsed* out, QString* error)
{
    const char* p = text;
    const char* const end = text + size;
    int lineNo = 1;
    uint64_t base = 0;
    bool sawEof = false;
    HexRecord rec;
    while (p < end && !sawEof) {
        const char* lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r')
            ++lineEnd;
        const int thisLine = lineNo;
        if (lineEnd < end && (*lineEnd == '\n' || lineEnd + 1 >= end || lineEnd[1] != '\n'))
            ++lineNo;
        const char* b = p;
        const char* e = lineEnd;
        while (b < e && isBlank(*b))
            ++b;
        while (e > b && isBlank(e[-1]))
            --e;
        p = lineEnd < end ? lineEnd + 1 : end;
        if (b == e)
            continue;
        const QString why = parseRecord(b, e, &rec);
        if (!why.isEmpty()) {
            if (error)
                *error = QStringLiteral("Line %1 %2.").arg(thisLine).arg(why);
            return false;
        }
        switch (rec.type) {
        case kData:
            if (!out->haveData) {
                out->haveData = true;
                out->firstDataField = rec.address;
            }
            out->data.push_back(DataRef{base + rec.address, b + 9, rec.length});
            break;
        case kEof:
            sawEof = true;
            break;
        case kLinear: {
            const uint32_t value = uint32_t(rec.data[0]) << 8 | rec.data[1];
            base = uint64_t(value) << 16;
            if (!out->haveLinear) {
                out->haveLinear = true;
                out->firstLinearBase = value << 16;
            }
            break;
        }
        case kSegment: {
            // Other tools place the data after a segment record at segment x 16
            // + offset; this reader knows only linear addresses, so a segment
            // other than 0 would put the image somewhere else than they do.
            const uint32_t segment = uint32_t(rec.data[0]) << 8 | rec.data[1];
            if (segment != 0) {
                if (error)
                    *error = QStringLiteral("Line %1 is an extended segment address record (0x%2): segment "
                                            "addresses are not supported, the data would land elsewhere.")
                                 .arg(thisLine)
                                 .arg(segment, 4, 16, QLatin1Char('0'));
                return false;
            }
            break;
        }
        default:
            break;  // start-address records play no part in the image
        }
    }
    if (!sawEof) {
        if (error)
            *error = QStringLiteral("The file has no end-of-file record; it may be cut short.");
        return false;
    }
    if (!out->haveLinear) {
        if (error)
            *error = QStringLiteral("The file has no extended linear address record.");
        return false;
    }
    if (!out->haveData) {
        if (error)
            *error = QStringLiteral("The file has no data record.");
        return false;
    }
    return true;
}

uint64_t startOf(const Parsed& parsed)
{
    return uint64_t(parsed.firstLinearBase) + parsed.firstDataField;
}

// Checks order and span; gives the image length from the start address.
bool layout(const Parsed& parsed, uint64_t start, int64_t* length, QString* error)
{
    if (start > 0xFFFFFFFFull) {
        if (error)
            *error = QStringLiteral("The start address lies beyond the 32-bit address space.");
        return false;
    }
    uint64_t previousEnd = start;
    for (size_t i = 0; i < parsed.data.size(); ++i) {
        const DataRef& d = parsed.data[i];
        if (d.address < start) {
            if (error)
                *error = QStringLiteral("A data record at 0x%1 lies before the start address 0x%2.")
                             .arg(d.address, 8, 16, QLatin1Char('0'))
                             .arg(start, 8, 16, QLatin1Char('0'));
            return false;
        }
        if (d.address < previousEnd) {
            if (error)
                *error = QStringLiteral("The data record at 0x%1 is out of order or overlaps the one before it.")
                             .arg(d.address, 8, 16, QLatin1Char('0'));
            return false;
        }
        const uint64_t recordEnd = d.address + uint64_t(d.count);
        if (recordEnd > 0x100000000ull) {
            if (error)
                *error = QStringLiteral("A data record runs past the 32-bit address space.");
            return false;
        }
        if (recordEnd - start > uint64_t(kMaxHexImageSpan)) {
            if (error)
                *error = QStringLiteral("The data span from 0x%1 to 0x%2 is too large.")
                             .arg(start, 8, 16, QLatin1Char('0'))
                             .arg(recordEnd, 8, 16, QLatin1Char('0'));
            return false;
        }
        if (d.count > 0)
            previousEnd = recordEnd;
    }
    *length = int64_t(previousEnd - start);
    return true;
}

int readHexText(const char* text, size_t size, HexImage* out, QString* error)
{
    if (!out) {
        if (error)
            *error = QStringLiteral("No place for the image.");
        return -1;
    }
    if (!text) {
        if (error)
            *error = QStringLiteral("The file is empty.");
        return -1;
    }
    Parsed parsed;
    if (!scan(text, size, &parsed, error))
        return -1;
    const uint64_t start = startOf(parsed);
    int64_t length = 0;
    if (!layout(parsed, start, &length, error))
        return -1;
    auto* data = static_cast<unsigned char*>(std::malloc(size_t(length) + 1));
    if (!data) {
        if (error)
            *error = QStringLiteral("Not enough memory for the image.");
        return -1;
    }
    std::memset(data, 0xFF, size_t(length) + 1);
    for (const DataRef& d : parsed.data) {
        unsigned char* dst = data + (d.address - start);
        for (int i = 0; i < d.count; ++i)
            dst[i] = uint8_t(hexDigit(d.digits[2 * i]) << 4 | hexDigit(d.digits[2 * i + 1]));
    }
    out->adopt(data, int(length), uint32_t(start));
    return 0;
}

void appendRecord(QByteArray* text, uint8_t type, uint16_t address, const unsigned char* bytes, int count,
                  bool upper)
{
    static const char lowerDigits[] = "0123456789abcdef";
    static const char upperDigits[] = "0123456789ABCDEF";
    const char* digits = upper ? upperDigits : lowerDigits;
    auto put = [&](uint8_t b) {
        text->append(digits[b >> 4]);
        text->append(digits[b & 0xF]);
    };
    uint8_t sum = uint8_t(count + (address >> 8) + (address & 0xFF) + type);
    text->append(':');
    put(uint8_t(count));
    put(uint8_t(address >> 8));
    put(uint8_t(address));
    put(type);
    for (int i = 0; i < count; ++i) {
        put(bytes[i]);
        sum = uint8_t(sum + bytes[i]);
    }
    put(uint8_t(0x100 - sum));
    text->append("\r\n");
}

void appendLinear(QByteArray* text, uint32_t upper)
{
    const unsigned char value[2] = {uint8_t(upper >> 8), uint8_t(upper)};
    appendRecord(text, kLinear, 0, value, 2, false);
}

} // namespace

int readHexFile(const char* text, HexImage* out, QString* error)
{
    return readHexText(text, text ? std::strlen(text) : 0, out, error);
}

int readHexFile(const QByteArray& text, HexImage* out, QString* error)
{
    // A zero byte inside would end the text early: it cannot be a HEX file.
    const int zero = text.indexOf('\0');
    if (zero >= 0) {
        if (error)
            *error = QStringLiteral("The file holds a zero byte; it is not an Intel HEX text.");
        return -1;
    }
    return readHexText(text.constData(), size_t(text.size()), out, error);
}

int getHexStartAddress(const char* text, uint* startAddress, uint* extendedBase)
{
    if (!text)
        return -1;
    Parsed parsed;
    if (!scan(text, std::strlen(text), &parsed, nullptr))
        return -1;
    const uint64_t start = startOf(parsed);
    int64_t length = 0;
    if (!layout(parsed, start, &length, nullptr))
        return -1;
    if (startAddress)
        *startAddress = uint(start);
    if (extendedBase)
        *extendedBase = parsed.firstLinearBase;
    return 0;
}

int parseHexRecord(const char* line, HexRecord* out)
{
    if (!line || !out)
        return -1;
    const char* b = line;
    while (*b && isBlank(*b))
        ++b;
    const char* e = b + std::strlen(b);
    while (e > b && isBlank(e[-1]))
        --e;
    return parseRecord(b, e, out).isEmpty() ? 0 : -1;
}

unsigned char hexByte(const char* twoChars)
{
    if (!twoChars)
        return 0;
    const int hi = hexDigit(twoChars[0]);
    if (hi < 0)
        return 0;
    const int lo = hexDigit(twoChars[1]);
    if (lo < 0)
        return 0;
    return uint8_t(hi << 4 | lo);
}

int getHexLine(const char* from, char* line)
{
    if (line)
        line[0] = '\0';
    if (!from)
        return -1;
    const char* start = std::strchr(from, ':');
    if (!start)
        return -1;
    // The first line end closes the line (LF, the LF of CR LF). Searching
    // for a CR LF first would swallow the next record of a file whose line
    // ends are mixed, and that record would be lost.
    const char* end = std::strchr(start, '\n');
    end = end ? end + 1 : start + std::strlen(start);
    const ptrdiff_t length = end - start;
    if (line) {
        const size_t copied = size_t(qMin<ptrdiff_t>(length, kHexLineMax - 1));
        std::memcpy(line, start, copied);
        line[copied] = '\0';
    }
    return int(qMin<ptrdiff_t>(length, INT32_MAX));
}

namespace {

// The next line after from as a record: its length (see getHexLine), -1 when
// none remains, and whether it parsed.
int nextRecord(const char* from, const char** lineStart, HexRecord* rec, bool* ok)
{
    char line[kHexLineMax];
    const int length = getHexLine(from, line);
    if (length < 0)
        return -1;
    *lineStart = std::strchr(from, ':');
    *ok = length < kHexLineMax && parseHexRecord(line, rec) == 0;
    return length;
}

} // namespace

int findHexRecord(const char* text, unsigned char type, HexRecord* out)
{
    if (!text || !out)
        return -1;
    const char* p = text;
    HexRecord rec;
    for (;;) {
        const char* start = nullptr;
        bool ok = false;
        const int length = nextRecord(p, &start, &rec, &ok);
        if (length <= 0)
            return -1;
        if (ok && rec.type == type) {
            *out = rec;
            return 0;
        }
        p = start + length;
    }
}

int hexRecordAddress(const char* from, uint* extendedBase, uint* address)
{
    if (!extendedBase || !address)
        return -1;
    const char* start = nullptr;
    bool ok = false;
    HexRecord rec;
    const int length = nextRecord(from, &start, &rec, &ok);
    if (length < 0 || !ok)
        return -1;
    if (rec.type == kLinear)
        *extendedBase = (uint(rec.data[0]) << 8 | rec.data[1]) << 16;
    else if (rec.type == kData)
        *address = *extendedBase + rec.address;
    return length;
}

QByteArray hexText(const unsigned char* data, int64_t dataLength, const QList<HexSegment>& segments)
{
    int64_t total = 0;
    for (const HexSegment& s : segments) {
        if (uint64_t(s.start) + s.size > 0x100000000ull)
            return QByteArray();
        total += s.size;
    }
    if (total > dataLength || (total > 0 && !data))
        return QByteArray();

    QByteArray text;
    text.reserve(int(qMin<int64_t>(total * 3 + 64 * segments.size() + 16, 512 * 1024 * 1024)));
    const unsigned char* p = data;
    for (const HexSegment& s : segments) {
        uint32_t upper = s.start >> 16;
        uint32_t offset = s.start & 0xFFFF;
        appendLinear(&text, upper);
        uint32_t remaining = s.size;
        while (remaining > 0) {
            // A record never crosses a 64 KB boundary.
            const uint32_t chunk = qMin<uint32_t>(qMin<uint32_t>(16, remaining), 0x10000 - offset);
            appendRecord(&text, kData, uint16_t(offset), p, int(chunk), chunk == 16);
            p += chunk;
            remaining -= chunk;
            offset += chunk;
            if (offset == 0x10000) {
                offset = 0;
                ++upper;
                if ((chunk == 16 || remaining > 0) && upper <= 0xFFFF)
                    appendLinear(&text, upper);
            }
        }
    }
    text.append(":00000001FF\r\n");
    return text;
}

bool writeHexFile(const unsigned char* data, int64_t dataLength, const QString& path,
                  const QList<HexSegment>& segments, QString* error)
{
    const QByteArray text = hexText(data, dataLength, segments);
    if (text.isEmpty()) {
        if (error)
            *error = QStringLiteral("The pages do not fit the data or the address space.");
        return false;
    }
    return writeFile(path, text.constData(), text.size(), error);
}

bool writeFile(const QString& path, const char* data, int length, QString* error)
{
    if (path.isEmpty() || length < 0 || (length > 0 && !data)) {
        if (error)
            *error = QStringLiteral("Nothing to write, or no file name.");
        return false;
    }
    return writeUserFile(path, QByteArray::fromRawData(data, length), error);
}

// ---------------------------------------------------------------------------
// OutputFile

namespace {

// How long a FIFO may take no bytes before the write gives up.
constexpr int kStalledPipeMs = 10000;

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// The path a write through path lands on: symbolic links followed (also to a
// target that does not exist yet). Empty for a loop.
QString resolveLinks(const QString& path)
{
    QFileInfo info(path);
    for (int depth = 0; depth < 40; ++depth) {
        if (!info.isSymLink())
            return info.absoluteFilePath();
        QString target = QFile::symLinkTarget(info.absoluteFilePath());
        if (target.isEmpty())
            return QString();
        info.setFile(target);
    }
    return QString();
}

// Runs a write to a pipe with SIGPIPE held back on this thread, so a reader
// that goes away gives EPIPE rather than ending the program.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t n)
{
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    const ssize_t r = ::write(fd, data, n);
    const int code = errno;
    if (r < 0 && code == EPIPE && !wasPending) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = code;
    return r;
}

} // namespace

QString fileErrorCause(int code)
{
    switch (code) {
    case ENOSPC:
        return QStringLiteral("no space left on the device");
    case EDQUOT:
        return QStringLiteral("the disk quota is used up");
    case EFBIG:
        return QStringLiteral("no room for the file: it is larger than the file system or the size limit allows");
    case EACCES:
    case EPERM:
        return QStringLiteral("permission denied");
    case EROFS:
        return QStringLiteral("the file system is read-only");
    case EPIPE:
        return QStringLiteral("the program reading the pipe has closed it");
    case EIO:
        return QStringLiteral("input/output error");
    default: {
        QString text = QString::fromLocal8Bit(std::strerror(code));
        if (!text.isEmpty())
            text[0] = text.at(0).toLower();
        return text;
    }
    }
}

struct OutputFile::Impl {
    QString path;    // as the user gave it
    QString target;  // where the bytes land (links followed)
    QString temp;    // the temporary file beside target, when replacing
    int fd = -1;
    bool inPlace = false;    // a FIFO or a device: written as a stream
    bool overwrite = false;  // a regular file written over in place
    std::vector<char> staged;  // its new contents, held until commit

    // Opens the existing regular file target for writing over, without
    // creating anything. false with errno set when it cannot be.
    bool openForOverwrite(const QByteArray& native)
    {
        // Non-blocking, so a FIFO put there meanwhile cannot hang the open.
        const int f = ::open(native.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (f < 0)
            return false;
        struct stat now {};
        if (::fstat(f, &now) != 0 || !S_ISREG(now.st_mode)) {
            ::close(f);
            errno = EINVAL;
            return false;
        }
        // Back to blocking writes; a regular file writes the same either way.
        const int flags = ::fcntl(f, F_GETFL);
        if (flags >= 0)
            (void)::fcntl(f, F_SETFL, flags & ~O_NONBLOCK);
        fd = f;
        overwrite = true;
        staged.clear();
        return true;
    }
    bool stage(const char* data, qint64 length)
    {
        try {
            staged.insert(staged.end(), data, data + length);
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            return false;
        }
        return true;
    }
    // Puts the staged bytes over the old contents. Room for all of them is
    // made sure of before the first old byte changes, so a full disk or the
    // size limit leaves the file (and its other names) as it was. 0 or errno.
    int writeOver()
    {
        const off_t total = off_t(staged.size());
        struct stat old {};
        if (::fstat(fd, &old) != 0)
            return errno;
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            uint64_t(total) > uint64_t(limit.rlim_cur))
            return EFBIG;
        if (total > 0) {
            int r;
            do
                r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, total);
            while (r != 0 && errno == EINTR);
            if (r != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
                const int code = errno;
                // Gives back what was reserved past the end; the contents stay.
                if (::ftruncate(fd, old.st_size) != 0) {
                }
                return code;
            }
            if (r != 0) {
                // Nothing can be reserved here: the free space must at least be there.
                struct statvfs fs {};
                const int64_t held = int64_t(old.st_blocks) * 512;
                if (::fstatvfs(fd, &fs) == 0 && int64_t(fs.f_bavail) * int64_t(fs.f_frsize) < int64_t(total) - held)
                    return ENOSPC;
            }
        }
        off_t done = 0;
        while (done < total) {
            const size_t piece = size_t(qMin<off_t>(total - done, 1 << 20));
            const ssize_t n = ::pwrite(fd, staged.data() + done, piece, done);
            if (n > 0)
                done += n;
            else if (n < 0 && errno != EINTR)
                return errno;
            else if (n == 0)
                return EIO;
        }
        // The old tail, when the new contents are shorter.
        if (::ftruncate(fd, total) != 0)
            return errno;
        return 0;
    }
    // The replacement carries the old file's owner and mode (owner first: a
    // change of owner clears the set-user-ID bit). false when it cannot.
    bool takeOver(const struct stat& old)
    {
        struct stat now {};
        if (::fstat(fd, &now) != 0)
            return false;
        if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
            ::fchown(fd, now.st_uid == old.st_uid ? uid_t(-1) : old.st_uid,
                     now.st_gid == old.st_gid ? gid_t(-1) : old.st_gid) != 0)
            return false;
        return ::fchmod(fd, old.st_mode & 07777) == 0;
    }

    void closeFd()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    void dropTemp()
    {
        if (!temp.isEmpty())
            ::unlink(QFile::encodeName(temp).constData());
        temp.clear();
    }
    bool fail(QString* error, const char* what, int code)
    {
        setError(error, QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(what), path, fileErrorCause(code)));
        closeFd();
        dropTemp();
        return false;
    }
};

OutputFile::OutputFile() : d(std::make_unique<Impl>()) {}

OutputFile::~OutputFile()
{
    cancel();
}

bool OutputFile::open(const QString& path, QString* error)
{
    cancel();
    d->path = path;
    d->inPlace = false;
    d->overwrite = false;
    d->staged.clear();
    ignoreFileSizeSignal();
    if (path.isEmpty()) {
        setError(error, QStringLiteral("No file name."));
        return false;
    }
    const QString target = resolveLinks(path);
    if (target.isEmpty()) {
        setError(error, QStringLiteral("Cannot write %1: too many levels of symbolic links").arg(path));
        return false;
    }
    d->target = target;
    const QByteArray native = QFile::encodeName(target);
    struct stat st {};
    bool exists = false;
    if (::stat(native.constData(), &st) != 0) {
        if (errno == ENOTDIR) {
            setError(error, QStringLiteral("Cannot write %1: a part of the path is not a folder").arg(path));
            return false;
        }
        if (errno != ENOENT) {
            setError(error, QStringLiteral("Cannot write %1: %2").arg(path, fileErrorCause(errno)));
            return false;
        }
    } else if (S_ISDIR(st.st_mode)) {
        setError(error, QStringLiteral("Cannot write %1: it is a folder").arg(path));
        return false;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // Written in place: replacing a pipe or a device node by a regular
        // file would break whatever uses it.
        const int fd = ::open(native.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            const int code = errno;
            setError(error, code == ENXIO && S_ISFIFO(st.st_mode)
                                ? QStringLiteral("Cannot write %1: no program reads from this pipe").arg(path)
                                : QStringLiteral("Cannot write %1: %2").arg(path, fileErrorCause(code)));
            return false;
        }
        d->fd = fd;
        d->inPlace = true;
        return true;
    } else if (!S_ISREG(st.st_mode)) {
        setError(error, QStringLiteral("Cannot write %1: it is not a regular file").arg(path));
        return false;
    } else if (st.st_nlink > 1) {
        // Replacing by rename would cut this name off from the file's other
        // names, which would keep the old contents: write it in place.
        if (!d->openForOverwrite(native)) {
            setError(error, QStringLiteral("Cannot write %1: %2").arg(path, fileErrorCause(errno)));
            return false;
        }
        return true;
    } else {
        exists = true;
    }

    const QFileInfo info(target);
    const QFileInfo folder(info.absolutePath());
    if (!folder.exists()) {
        setError(error, QStringLiteral("Cannot write %1: the folder %2 does not exist").arg(path, folder.filePath()));
        return false;
    }
    if (!folder.isDir()) {
        setError(error, QStringLiteral("Cannot write %1: %2 is not a folder").arg(path, folder.filePath()));
        return false;
    }
    // A new name beside the target, created exclusively (mode 0666 less the
    // umask, as a plain new file gets); an existing file's mode is kept.
    int tempFailure = 0;
    for (int attempt = 0; attempt < 100 && d->fd < 0 && tempFailure == 0; ++attempt) {
        const QString candidate = QStringLiteral("%1/.%2.%3.tmp")
                                      .arg(info.absolutePath(), info.fileName())
                                      .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        const int fd = ::open(QFile::encodeName(candidate).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            d->fd = fd;
            d->temp = candidate;
        } else if (errno != EEXIST) {
            tempFailure = errno;
        }
    }
    if (d->fd < 0) {
        // A folder that takes no new file may still hold a file that can be
        // written: then it is written in place, as a plain save would.
        if (exists && d->openForOverwrite(native))
            return true;
        if (tempFailure != 0)
            setError(error, QStringLiteral("Cannot write %1: the folder %2 cannot take a file: %3")
                                .arg(path, folder.filePath(), fileErrorCause(tempFailure)));
        else
            setError(error, QStringLiteral("Cannot write %1: no temporary name is free").arg(path));
        return false;
    }
    if (exists) {
        // A file we may not write is refused as a plain save refuses it, even
        // though the folder would let it be replaced.
        if (::faccessat(AT_FDCWD, native.constData(), W_OK, AT_EACCESS) != 0) {
            const int code = errno;
            cancel();
            setError(error, QStringLiteral("Cannot write %1: %2").arg(path, fileErrorCause(code)));
            return false;
        }
        // Another user's file that we may write keeps its owner only when
        // written over in place, as a plain save would write it.
        if (!d->takeOver(st)) {
            cancel();
            if (!d->openForOverwrite(native)) {
                setError(error, QStringLiteral("Cannot write %1: %2").arg(path, fileErrorCause(errno)));
                return false;
            }
        }
    }
    return true;
}

bool OutputFile::write(const char* data, qint64 length, QString* error)
{
    if (length < 0 || (length > 0 && !data)) {
        setError(error, QStringLiteral("Nothing to write."));
        return false;
    }
    if (d->fd < 0) {
        setError(error, QStringLiteral("Writing %1 failed: the file is not open").arg(d->path));
        return false;
    }
    if (d->overwrite) {
        if (!d->stage(data, length))
            return d->fail(error, "Writing", errno);
        return true;
    }
    // Every byte is accounted for: a short write is followed by another one,
    // which then names the cause (no space left, size limit, ...).
    qint64 done = 0;
    QDeadlineTimer stalled(kStalledPipeMs);
    while (done < length) {
        const size_t piece = size_t(qMin<qint64>(length - done, 1 << 20));
        const ssize_t n = d->inPlace ? writeWithoutSigpipe(d->fd, data + done, piece)
                                     : ::write(d->fd, data + done, piece);
        if (n > 0) {
            done += n;
            stalled.setRemainingTime(kStalledPipeMs);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stalled.hasExpired()) {
            pollfd p{d->fd, POLLOUT, 0};
            ::poll(&p, 1, int(qBound<qint64>(1, stalled.remainingTime(), 200)));
            continue;
        }
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            setError(error, QStringLiteral("Writing %1 failed: %2")
                                .arg(d->path, n == 0 ? QStringLiteral("the device takes no more bytes")
                                                     : QStringLiteral("nothing was taken for %1 s")
                                                           .arg(kStalledPipeMs / 1000)));
            cancel();
            return false;
        }
        return d->fail(error, "Writing", errno);
    }
    return true;
}

bool OutputFile::commit(QString* error)
{
    if (d->fd < 0) {
        setError(error, QStringLiteral("Writing %1 failed: the file is not open").arg(d->path));
        return false;
    }
    if (d->overwrite) {
        const int code = d->writeOver();
        if (code != 0)
            return d->fail(error, "Writing", code);
    }
    // A file system may report a full disk only when the data are flushed
    // or the file is closed: both are checked before the file counts as written.
    if (!d->inPlace && ::fsync(d->fd) != 0 && errno != EINVAL && errno != EROFS)
        return d->fail(error, "Writing", errno);
    const int closed = ::close(d->fd);
    const int code = errno;
    d->fd = -1;
    if (closed != 0 && code != EINTR)
        return d->fail(error, "Writing", code);
    if (d->inPlace || d->overwrite)
        return true;
    if (::rename(QFile::encodeName(d->temp).constData(), QFile::encodeName(d->target).constData()) != 0)
        return d->fail(error, "Writing", errno);
    d->temp.clear();
    // The rename itself reaches the disk with the folder.
    const int dirFd = ::open(QFile::encodeName(QFileInfo(d->target).absolutePath()).constData(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        if (::fsync(dirFd) != 0) {
        }
        ::close(dirFd);
    }
    return true;
}

void OutputFile::cancel()
{
    d->closeFd();
    d->dropTemp();
    d->overwrite = false;
    std::vector<char>().swap(d->staged);
}

void ignoreFileSizeSignal()
{
    // Only the default disposition is changed: a handler someone installed
    // stays. Setting SIG_IGN twice from two threads does no harm.
    struct sigaction now {};
    if (::sigaction(SIGXFSZ, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL)
        return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

bool writeUserFile(const QString& path, const QByteArray& bytes, QString* error)
{
    if (path.isEmpty()) {
        setError(error, QStringLiteral("No file name."));
        return false;
    }
    OutputFile file;
    return file.open(path, error) && file.write(bytes.constData(), bytes.size(), error) && file.commit(error);
}

QString keepDigits(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        if ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.'))
            out.append(c);
    return out;
}
