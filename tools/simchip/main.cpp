// simchip: serves one simulated chip's serial boot loader (or a serial-to-I2C
// bridge with the chip's I2C boot loader behind it) on a pseudo-terminal.
// The first line of standard output is the slave path to open as the serial
// port; the chip is served until SIGINT or SIGTERM.
#include "tools/simchip/SimI2CBridge.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"
#ifdef SIMCHIP_WITH_CHIPDB
#include "tools/simchip/SimChipDatabase.h"

#include <QCoreApplication>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>
#include <unistd.h>

namespace {

// The caller picks the stream: --help prints to standard output and exits with 0, an unknown
// option or a missing value prints to standard error and exits with 2. The defaults in the text
// are plain words, so a default changed elsewhere must be changed here too.
void usage(FILE* out)
{
    std::fputs(
        "Usage: simchip [options]\n"
        "Serves a simulated chip's serial boot loader on a pseudo-terminal and prints\n"
        "the terminal's path on the first line. Runs until SIGINT or SIGTERM.\n"
        "\n"
        "  --part PARTNO     impersonate a chip of the chip database: its ID, sizes, size\n"
        "                    registers, flash layout and option bytes (not combined with\n"
        "                    --id, --flash-kb, --page-size, --sram-kb, --flash-base, --opt-base)\n"
        "  --id HEX          chip ID bytes as Get ID answers them, e.g. 0410000000000000\n"
        "  --flash-kb N      main flash size in KB (default 128)\n"
        "  --page-size N     flash page size in bytes (default 1024)\n"
        "  --sram-kb N       SRAM size in KB (default 20)\n"
        "  --flash-base HEX  flash start address (default 08000000)\n"
        "  --opt-base HEX    option-byte block address (default 1FFFF800)\n"
        "  --baud N          pace the line at N baud, 11 bit-times a byte (default: no pacing)\n"
        "  --link KIND       uart (default): the serial boot loader; i2c: a serial-to-I2C\n"
        "                    bridge with the I2C boot loader at address 0x38 behind it;\n"
        "                    i2c-old: the same bridge with one-byte frame lengths\n"
        "  --bl-version HEX  boot-loader version that Get reports (default 22; on I2C,\n"
        "                    22 and 24 answer Get ID with four ID bytes and no count)\n"
        "  --dump FILE       write the flash contents to FILE when it ends\n"
        "  --ospi-kb N       list the OSPI commands (08, 81, 84) and give each OSPI window\n"
        "                    N KB of external flash (default: no OSPI commands)\n"
        "  --help            show this text\n",
        out);
}

// Succeeds only when the whole text is one number no greater than max, and writes *out only then.
// With base 16 strtoull also takes a 0x prefix, so 08000000 and 0x08000000 give the same address.
bool parseUnsigned(const char* text, int base, uint64_t max, uint64_t* out)
{
    if (!text || !*text || *text == '-' || *text == '+')
        return false;
    // strtoull reports overflow through errno but never clears it, so a value left by an earlier
    // call would look like an overflow here.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, base);
    // For "12KB" the parse stops at K, so *end is not the terminator and the text is refused
    // instead of being read as 12.
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *out = v;
    return true;
}

bool parseId(std::string text, std::vector<uint8_t>* out)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text = text.substr(2);
    // Two digits make a byte, so 510 digits give the longest ID accepted, 255 bytes.
    if (text.empty() || text.size() > 2 * 255)
        return false;
    // An odd digit count gets a leading zero, which keeps the value: "410" becomes "0410" and then
    // the bytes 04 10.
    if (text.size() % 2)
        text.insert(text.begin(), '0');
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        uint64_t b;
        if (!parseUnsigned(text.substr(i, 2).c_str(), 16, 0xFF, &b))
            return false;
        out->push_back(uint8_t(b));
    }
    return true;
}

// A failed dump never leaves a half-written file in place of the old one.
bool writeAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error)
{
    // The temporary file lies in the target's own directory, because rename replaces a file in one
    // step only within a single file system. mkstemp puts the chosen name into tmp itself.
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkstemp(&tmp[0]);
    if (fd < 0) {
        *error = std::string("cannot create a temporary file beside ") + path + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        // A single write may take only part of the data, so done moves on by what was accepted. A
        // call interrupted by a signal is simply repeated.
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            ok = false;
        else
            done += size_t(w);
    }
    // The data is forced to disk before the rename, so the final name does not come to stand for
    // contents that were never stored.
    if (ok && ::fsync(fd) != 0)
        ok = false;
    if (ok) {
        // mkstemp creates the file readable by its owner only. The umask can be read only by
        // setting it, hence the two calls; with a mask of 022 the file ends up as 0644, like one
        // created normally.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
    }
    const int savedErrno = errno;
    if (::close(fd) != 0 && ok)
        ok = false;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        *error = std::string("cannot write ") + path + ": " + std::strerror(savedErrno ? savedErrno : errno);
        ::unlink(tmp.c_str());
    }
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    SimChipConfig cfg;
    int baud = 0;
    uint32_t ospiKB = 0;
    std::string link = "uart";
    std::string dumpPath;

    // Options are collected first and applied later, so --part works at any position: the part
    // fills cfg as a whole, and the remaining options are then laid over it.
    std::vector<std::pair<std::string, const char*>> options;
    std::string partNo;
    bool havePart = false;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            usage(stdout);
            return 0;
        }
        // Past --help each option takes a value, so one in last place is an error whether its name
        // is known or not.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "simchip: unknown option or missing value: %s\n", opt.c_str());
            usage(stderr);
            return 2;
        }
        if (opt == "--part") {
            partNo = argv[++i];
            havePart = true;
        } else {
            options.emplace_back(opt, argv[++i]);
        }
    }
    if (havePart) {
#ifdef SIMCHIP_WITH_CHIPDB
        // The data files are found in the current directory or beside the program.
        QCoreApplication app(argc, argv);
        std::string error;
        if (!simConfigForPart(partNo, &cfg, &error)) {
            std::fprintf(stderr, "simchip: --part %s: %s\n", partNo.c_str(), error.c_str());
            return 2;
        }
        // Options outside this list, such as --bl-version or --baud, still apply on top of the
        // part's settings.
        for (const auto& o : options)
            if (o.first == "--id" || o.first == "--flash-kb" || o.first == "--page-size" || o.first == "--sram-kb" ||
                o.first == "--flash-base" || o.first == "--opt-base") {
                std::fprintf(stderr, "simchip: --part sets the chip; %s cannot be combined with it\n", o.first.c_str());
                return 2;
            }
#else
        std::fprintf(stderr, "simchip: --part needs the chip database, which this build leaves out\n");
        return 2;
#endif
    }

    for (const auto& [opt, value] : options) {
        uint64_t v = 0;
        bool ok = true;
        if (opt == "--id") {
            ok = parseId(value, &cfg.id);
        } else if (opt == "--flash-kb") {
            // The limit of 1048576 KB is 2^30 bytes, so the product below still fits in 32 bits.
            ok = parseUnsigned(value, 10, 1024 * 1024, &v);
            cfg.flashSize = uint32_t(v * 1024);
        } else if (opt == "--page-size") {
            // Zero is refused because the flash size is later divided by the page size.
            ok = parseUnsigned(value, 10, 1u << 20, &v) && v > 0;
            cfg.pageSize = uint32_t(v);
        } else if (opt == "--sram-kb") {
            ok = parseUnsigned(value, 10, 1024 * 1024, &v);
            cfg.sramSize = uint32_t(v * 1024);
        } else if (opt == "--flash-base") {
            ok = parseUnsigned(value, 16, 0xFFFFFFFFu, &v);
            cfg.flashBase = uint32_t(v);
        } else if (opt == "--opt-base") {
            ok = parseUnsigned(value, 16, 0xFFFFFFFFu, &v);
            cfg.optionByteBase = uint32_t(v);
        } else if (opt == "--baud") {
            ok = parseUnsigned(value, 10, 100000000, &v);
            baud = int(v);
        } else if (opt == "--ospi-kb") {
            ok = parseUnsigned(value, 10, 256 * 1024, &v) && v > 0;
            ospiKB = uint32_t(v);
        } else if (opt == "--link") {
            link = value;
            ok = link == "uart" || link == "i2c" || link == "i2c-old";
        } else if (opt == "--bl-version") {
            ok = parseUnsigned(value, 16, 0xFF, &v);
            cfg.bootLoaderVersion = uint8_t(v);
        } else if (opt == "--dump") {
            dumpPath = value;
            ok = !dumpPath.empty();
        } else {
            std::fprintf(stderr, "simchip: unknown option: %s\n", opt.c_str());
            usage(stderr);
            return 2;
        }
        // A field of cfg may already hold the result of a failed parse; returning here keeps it
        // from being used.
        if (!ok) {
            std::fprintf(stderr, "simchip: bad value for %s: %s\n", opt.c_str(), value);
            return 2;
        }
    }
    if (ospiKB > 0) {
        // A part's own command list may already hold some of these codes, so each is added only
        // when absent.
        for (uint8_t code : {uint8_t(0x08), uint8_t(0x81), uint8_t(0x84)})
            if (std::find(cfg.commands.begin(), cfg.commands.end(), code) == cfg.commands.end())
                cfg.commands.push_back(code);
    }
    // With a page table the pages need not share one size, so the check applies only without one.
    if (cfg.pageTable.empty() && cfg.flashSize % cfg.pageSize != 0) {
        std::fprintf(stderr, "simchip: the flash size is not a multiple of the page size\n");
        return 2;
    }

    // The serving thread inherits this mask, so only sigwait below sees the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The chip is declared before the two front ends built on it, so it is destroyed after them.
    // Both exist in each run, but only the one that --link chose is started.
    SimTarget chip(cfg);
    SimSerialBootloader bootLoader(chip);
    SimI2CBridge bridge(chip);
    const bool i2c = link != "uart";
    bootLoader.setBaudRate(baud);
    if (ospiKB > 0)
        bootLoader.ospi().setSize(ospiKB * 1024u);
    bridge.setSingleByteLength(link == "i2c-old");
    std::string error;
    if (!(i2c ? bridge.start(&error) : bootLoader.start(&error))) {
        std::fprintf(stderr, "simchip: cannot open a pseudo-terminal: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", (i2c ? bridge.slavePath() : bootLoader.slavePath()).c_str());
    // Standard output to a pipe is buffered in full, so without the flush a program waiting for
    // the path would not see it while the chip is being served.
    std::fflush(stdout);

    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    bootLoader.stop();
    bridge.stop();

    // The flash is copied out only after both front ends have been told to stop, so the dump holds
    // the state at the end of the run.
    if (!dumpPath.empty() && !writeAtomically(dumpPath, chip.flash(), &error)) {
        std::fprintf(stderr, "simchip: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
