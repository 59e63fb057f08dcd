#pragma once
// Intel HEX images read and written, and the small file helpers.
#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <memory>

// Decoded image: length bytes from startAddress. data holds length + 1 bytes
// (gaps between records are 0xFF) and is owned by the image.
struct HexImage {
    HexImage() = default;
    ~HexImage();
    HexImage(const HexImage&) = delete;
    HexImage& operator=(const HexImage&) = delete;
    // Takes the old data along with it, so it is freed once.
    void adopt(unsigned char* bytes, int n, uint32_t start);
    // A copy of the length bytes.
    QByteArray bytes() const;

    int length = 0;
    uint32_t startAddress = 0;
    unsigned char* data = nullptr;
};

// One parsed record.
struct HexRecord {
    unsigned char data[255];
    uint8_t length = 0;
    uint32_t address = 0;  // the 16-bit address field
    uint8_t type = 0;
};

// One stretch of flash written by the writer: size bytes from start, taken
// back to back from the data buffer.
struct HexSegment {
    uint32_t start = 0;
    uint32_t size = 0;
};

// Largest span from first to last byte an image may cover (the 256 MB
// external-flash window fits).
constexpr int64_t kMaxHexImageSpan = int64_t(256) * 1024 * 1024;

// Reads a zero-terminated Intel HEX text. 0 on success (out->data then belongs
// to the caller), -1 on refusal with nothing allocated and, when error is given,
// the reason. Refused: a malformed line, a wrong checksum, no extended linear
// address record, no data record, no end-of-file record, data that lies before
// the start address or overlaps or precedes the record before it, a span
// larger than kMaxHexImageSpan, an extended segment address record (02) whose
// value is not 0 (other tools would move the data by it), a start-address
// record (03, 05) whose length is not 4 and an unknown record type (above 05),
// the last three with their line number. Start-address records are otherwise
// ignored.
int readHexFile(const char* text, HexImage* out, QString* error = nullptr);
int readHexFile(const QByteArray& text, HexImage* out, QString* error = nullptr);

// Start address of an Intel HEX text: the first extended linear address
// record's base plus the first data record's address field. 0 on success, -1 when the text is
// refused as readHexFile refuses it.
int getHexStartAddress(const char* text, uint* startAddress, uint* extendedBase);

// Parses one record line (from its ':' to its end; trailing blanks and line
// ends are allowed). -1 when the line is malformed or its checksum is wrong.
int parseHexRecord(const char* line, HexRecord* out);

// Value of two hexadecimal digits, either case (0 for non-digits).
unsigned char hexByte(const char* twoChars);

// Room of a line buffer for getHexLine: at most kHexLineMax - 1 characters
// and the terminating zero.
constexpr int kHexLineMax = 128;

// The next record line at or after from: it starts at the next ':' and runs to
// just past the first line end (LF or CR LF) that follows, else to the end of
// the text. Copies it, zero-terminated, into line (kHexLineMax bytes; a
// longer line is cut there) and returns its whole length counted from the ':',
// so the next line begins that many characters after the ':'. -1 when no ':'
// remains.
int getHexLine(const char* from, char* line);

// First well-formed record of the given type in the text: 0 and *out filled,
// else -1.
int findHexRecord(const char* text, unsigned char type, HexRecord* out);

// Applies the next record at or after from to the running addresses: an
// extended linear address record sets *extendedBase to its value shifted left
// by 16, a data record sets *address to *extendedBase plus its address field;
// other records change nothing. Returns the line's length as getHexLine does,
// -1 when no line remains or the line is not a well-formed record.
int hexRecordAddress(const char* from, uint* extendedBase, uint* address);

// Intel HEX text of the segments: an extended linear address record per
// segment and after each 64 KB boundary, 16-byte data records, a shorter tail,
// then the end-of-file record; CR LF line ends. Empty when a segment runs past
// the 4 GB address space or the segments need more than dataLength bytes.
QByteArray hexText(const unsigned char* data, int64_t dataLength, const QList<HexSegment>& segments);

// Writes hexText to path through a temporary file that replaces path only when
// every byte was written. false (with the reason) when anything failed; the old
// file is then left as it was.
bool writeHexFile(const unsigned char* data, int64_t dataLength, const QString& path,
                  const QList<HexSegment>& segments, QString* error = nullptr);

// Writes length bytes to path (replacing its contents) as OutputFile does.
// false when the file cannot be written; the old file then stays as it was.
bool writeFile(const QString& path, const char* data, int length, QString* error = nullptr);

// A file written for the user, and the one way every save goes. A regular
// file, a new name or a symbolic link to either is written to a temporary file
// beside the target and renamed into place by commit (through a link, the file
// it points to is replaced and the link stays); commit first makes sure every
// byte reached the disk (write, flush, close). A replaced file keeps its owner
// and mode; an existing file we may not write is refused ("permission
// denied"), as a plain save refuses it. A FIFO or a character device is
// written in place, never replaced. A regular file with other hard links, one
// in a folder that takes no temporary file, or another user's file whose
// owner a new file could not carry, is written over in place, so its other
// names see the new contents and its owner stays: its new contents are held
// until commit, which makes sure there is room for all of them (space and
// size limit) before the first old byte changes, then writes them and flushes
// them to the disk. A folder or any other kind of file is refused. Until
// commit, an existing regular file stays as it was; dropping the object
// without commit removes the temporary file. Failures name the file and the
// cause ("no space left on the device", ...).
class OutputFile {
public:
    OutputFile();
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Checks the target and creates what will be written (the temporary file,
    // or the open FIFO or device), so a target that cannot be written fails
    // here, before anything is produced for it. false with the reason.
    bool open(const QString& path, QString* error = nullptr);
    bool write(const char* data, qint64 length, QString* error = nullptr);
    // Puts the written bytes in place. false (old file kept) when that fails.
    bool commit(QString* error = nullptr);
    // Drops what was written; an existing file stays as it was.
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// The whole of bytes to path through OutputFile.
bool writeUserFile(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// What an errno value means for a file being written, in words for the user
// ("no space left on the device", "permission denied", ...).
QString fileErrorCause(int code);

// Makes a write past the process's file-size limit fail (EFBIG) rather than
// end the program through SIGXFSZ. Every save calls it; safe from any thread.
void ignoreFileSizeSignal();

// Keeps only the digits and points of a text ("3.3V" gives "3.3").
QString keepDigits(const QString& text);
