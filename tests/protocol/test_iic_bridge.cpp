// The I2C boot-loader protocol over the serial-to-I2C bridge on a real
// pseudo-terminal: for each operation, the exact transactions that reach the
// bridge (one write frame per link Write, one read frame per Read) for a
// scripted chip, and the result. Both protocol versions: 0x22/0x24 (GET count
// includes the version, Get ID answers four bytes) and the others.
#include "link/COM2IIC_Interface.h"
#include "platform/Log.h"
#include "platform/Sleep.h"
#include "protocol/IIC_BLProtocol.h"
#include "protocol/ProtocolGlobals.h"
#include "tests/protocol/RecordingLink.h"
#include "tests/protocol/ScriptedBridge.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>

namespace {

using Bytes = std::vector<unsigned char>;
using Tx = ScriptedBridge::Transaction;

// One step on the bridge: a write of these bytes, or a read of n bytes that
// the scripted chip answers with `answer` (shorter than n: a short read).
struct Step {
    // Picks how the other two fields are read: false makes the step a frame the protocol must
    // send, true a request for data that the bridge answers.
    bool read;
    // For a write, the exact bytes expected on the bridge. For a read, the bytes the chip gives
    // back; these feed the script and are not compared with the recorded transaction.
    Bytes bytes;
    // The length the protocol must ask for in a read, independent of how much the chip answers.
    // Writes leave it at 0 because their length is taken from the byte list.
    int n;
};
// Builds a write step. The whole list must arrive as one transaction, so W({0x03}), W({0xFC}) and
// W({0x03, 0xFC}) are different expectations.
Step W(Bytes b) { return {false, std::move(b), 0}; }
// Builds a read step. R(4, {0x56, 0x03}) expects a request for four bytes and answers with two,
// which is how the short-reply rows are made.
Step R(int n, Bytes answer) { return {true, std::move(answer), n}; }
Step R1(unsigned char b) { return R(1, {b}); }

const unsigned char ACK = 0x79, NACK = 0x1F;
// An address frame: four bytes, most significant first, then their XOR. Here 08 ^ 00 ^ 00 ^ 00 =
// 08, so the last byte equals the first.
const Bytes ADDR_08000000{0x08, 0x00, 0x00, 0x00, 0x08};
const Bytes ID8{0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68};
// The command list the scripted chip returns to GET. Its size sets both the announced count and
// the length of the list read in getExchange, so the two stay consistent if a code is added.
const Bytes CODES{0x00, 0x01, 0x02, 0x06, 0x11, 0x21, 0x31, 0x43, 0x44, 0x63, 0x73, 0x82, 0x92};  // 13

// Exposes the multi-page erase the slots use one page at a time.
class IicProbe : public IIC_BLProtocol {
public:
    // The Serial kind makes the base class create a COM2IIC_Interface as its transport, which the
    // fixture's cast depends on.
    IicProbe() : IIC_BLProtocol(InterfaceKind::Serial) {}
    using IIC_BLProtocol::ExtendedErasePages;
    using IIC_BLProtocol::EraseCommand;
};

// Shared by the rows and not cleared between them, so a row that checks for untouched bytes fills
// it with 0xEE first. At 300 bytes it also covers the 257-byte requests used to test the length
// limit.
uchar g_buf[300];
// Holds the longest ID accepted, eight bytes. The rows that check it fill it with 0xEE beforehand,
// which shows how far BL_GetID wrote and that a failed call left it alone.
uchar g_id[8];

// One row of the table: an operation, the traffic it must cause and what it must return. Among the
// results, 0 is success, 20 the general failure and 36 a read refused at its command byte; trial
// reads return their enum value cast to int.
struct Case {
    const char* name;
    std::function<int(IicProbe&)> op;
    // In bus order, covering the whole operation. An empty list states that the call must fail or
    // finish without any traffic.
    std::vector<Step> steps;
    int result;
    // Left empty, the buffers are not checked. For a failed operation it can hold the 0xEE filler,
    // to prove that no partial data was delivered.
    Bytes data = {};  // expected in g_buf (read) or g_id (Get ID)
    // Get ID runs its GET with a hundredth of the link time-out: give the
    // scripted bridge room to answer in time on a loaded machine.
    int timeoutMs = 1000;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so a failing row
// shows its description instead of a dump of the object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Joins step lists in order, so a row can combine shared exchanges such as getExchange with steps
// written out by hand.
std::vector<Step> cat(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The complete GET exchange: command and complement, ACK, count and version, the codes, closing
// ACK. The version decides which form of Get ID the protocol uses afterwards.
std::vector<Step> getExchange(unsigned char version)
{
    const bool shortId = version == 0x22 || version == 0x24;
    // Only the announced count differs between versions, not the number of codes read. With 13
    // codes, version 0x31 announces 13, while 0x22 announces 14 because its count takes in the
    // version byte; both are followed by a 13-byte read.
    const int n = static_cast<int>(CODES.size()) + (shortId ? 1 : 0);
    return {W({0x00, 0xFF}), R1(ACK), R(2, {static_cast<unsigned char>(n), version}),
            R(static_cast<int>(CODES.size()), CODES), R1(ACK)};
}

// A 4-byte read at 0x08000000 that the chip answers in full.
std::vector<Step> trialRead(Bytes data = {0x00, 0x50, 0x00, 0x20})
{
    // The length goes out as count minus one, so 4 bytes give 0x03, and its complement 0xFC
    // follows as a separate transaction. One ACK answers the pair; a read placed between the two
    // writes would break the expected order.
    return {W({0x11, 0xEE}), R1(ACK), W(ADDR_08000000), R1(ACK), W({0x03}), W({0xFC}), R1(ACK), R(4, data)};
}

// Repeats one failed attempt for the rows where BL_Connect gives up; its limit is 11 attempts.
std::vector<Step> repeatSteps(const std::vector<Step>& s, int times)
{
    std::vector<Step> out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), s.begin(), s.end());
    return out;
}

Bytes block3()
{
    // Count 03, the data, one pad byte, the XOR of all.
    Bytes b{0x03, 0xA1, 0xB2, 0xC3, 0xFF};
    // The checksum covers the count and the pad as well as the data: 03 ^ A1 = A2, ^ B2 = 10, ^ C3
    // = D3, ^ FF = 2C. The count byte is the padded length minus one, 4 - 1 = 3, although the
    // caller asked for three bytes.
    unsigned char x = 0;
    for (unsigned char c : b)
        x ^= c;
    b.push_back(x);
    return b;
}

// Builds the rows by value. The order of the steps within a row matters; the order of the rows
// does not, since a fresh fixture runs each of them.
std::vector<Case> table()
{
    const Bytes data4{0x00, 0x50, 0x00, 0x20};
    // Lambdas capture this by value because they run long after table() has returned; a reference
    // capture would dangle.
    const Bytes three{0xA1, 0xB2, 0xC3};
    return {
        // Synchronisation: trial reads.
        {"connect: first trial read answers", [](IicProbe& p) { return p.BL_Connect(); }, trialRead(), 0},
        {"connect: read-protected chip refuses the read and lists its commands, still a chip",
         [](IicProbe& p) { return p.BL_Connect(); }, cat({{W({0x11, 0xEE}), R1(NACK)}, getExchange(0x31)}), 0, {}, 3000},
        // A serial boot loader behind the bridge answers 0x1F to the frame
        // bytes it cannot parse: refusals only, never a command list.
        {"connect: refusals from something that lists no commands are no chip",
         [](IicProbe& p) { return p.BL_Connect(); },
         repeatSteps({W({0x11, 0xEE}), R1(NACK), W({0x00, 0xFF}), R1(NACK)}, 11), 20, {}, 3000},
        {"connect: a chip that refuses the address and lists its commands still answered",
         [](IicProbe& p) { return p.BL_Connect(); },
         cat({{W({0x11, 0xEE}), R1(ACK), W(ADDR_08000000), R1(NACK)}, getExchange(0x31)}), 0, {}, 3000},
        {"connect: a command list that does not end in ACK is no chip's",
         [](IicProbe& p) { return p.BL_Connect(); },
         cat({{W({0x11, 0xEE}), R1(NACK), W({0x00, 0xFF}), R1(ACK), R(2, {0x01, 0x31}), R(1, {0x11}), R1(NACK)},
              trialRead()}),
         0, {}, 3000},
        // The protection check: on a line in step the read alone; a refusal
        // counts only from a loader that lists its commands.
        {"trial read on a line in step is the read alone",
         [](IicProbe& p) { return int(p.BL_TrialRead(nullptr)); }, trialRead(), int(TrialRead::Readable)},
        {"trial read refused by a loader",
         [](IicProbe& p) { return int(p.BL_TrialRead(nullptr)); },
         cat({{W({0x11, 0xEE}), R1(NACK)}, getExchange(0x31)}), int(TrialRead::Refused), {}, 3000},
        {"trial read refused by something that lists no commands",
         [](IicProbe& p) { return int(p.BL_TrialRead(nullptr)); },
         {W({0x11, 0xEE}), R1(NACK), W({0x00, 0xFF}), R1(NACK)}, int(TrialRead::LineFault), {}, 3000},
        // After a stray byte the loader is brought back in step with whole
        // frames: the step's own answer, an address it refuses, GET.
        {"trial read after a stray byte: refused address frame and GET first",
         [](IicProbe& p) {
             // The result is dropped on purpose. This read takes the stray 0x00 where an ACK was
             // due, which leaves the protocol object knowing that the line is out of step when the
             // trial read starts.
             p.BL_READ(0x08000000, 4, g_buf);
             return int(p.BL_TrialRead(nullptr));
         },
         cat({{W({0x11, 0xEE}), R1(0x00), R1(ACK), W({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), R1(NACK)}, getExchange(0x31),
              trialRead()}),
         int(TrialRead::Readable), {}, 3000},
        {"trial read after a stray byte before a refusal: no address frame",
         [](IicProbe& p) {
             // The same stray byte, but the late answer is now a NACK. The loader has refused the
             // command and expects no address, so the recovery goes straight to GET.
             p.BL_READ(0x08000000, 4, g_buf);
             return int(p.BL_TrialRead(nullptr));
         },
         cat({{W({0x11, 0xEE}), R1(0x00), R1(NACK)}, getExchange(0x31), trialRead()}), int(TrialRead::Readable), {},
         3000},
        {"connect: second try after an idle bus", [](IicProbe& p) { return p.BL_Connect(); },
         cat({{W({0x11, 0xEE}), R1(0xFF)}, trialRead()}), 0},
        {"connect: no chip behind the bridge fails after 11 tries", [](IicProbe& p) { return p.BL_Connect(); },
         repeatSteps({W({0x11, 0xEE}), R1(0xFF)}, 11), 20},

        // Get ID, version by version.
        {"get id: version 0x22 answers four ID bytes",
         [](IicProbe& p) { std::memset(g_id, 0xEE, 8); return p.BL_GetID(g_id); },
         cat({getExchange(0x22), {W({0x06, 0xF9}), R1(ACK), R(4, {0x56, 0x03, 0x04, 0x01}), R1(ACK)}}), 0,
         {0x56, 0x03, 0x04, 0x01, 0xEE, 0xEE, 0xEE, 0xEE}, 3000},
        {"get id: version 0x24 answers four ID bytes",
         [](IicProbe& p) { std::memset(g_id, 0xEE, 8); return p.BL_GetID(g_id); },
         cat({getExchange(0x24), {W({0x06, 0xF9}), R1(ACK), R(4, {0x11, 0x22, 0x33, 0x44}), R1(ACK)}}), 0,
         {0x11, 0x22, 0x33, 0x44, 0xEE, 0xEE, 0xEE, 0xEE}, 3000},
        {"get id: version 0x31 answers a count and the bytes",
         [](IicProbe& p) { std::memset(g_id, 0xEE, 8); return p.BL_GetID(g_id); },
         cat({getExchange(0x31), {W({0x06, 0xF9}), R1(ACK), R1(0x08), R(8, ID8), R1(ACK)}}), 0, ID8, 3000},
        {"get id: refused GET reads the counted form",
         [](IicProbe& p) { std::memset(g_id, 0xEE, 8); return p.BL_GetID(g_id); },
         {W({0x00, 0xFF}), R1(NACK), W({0x06, 0xF9}), R1(ACK), R1(0x02), R(2, {0x04, 0x10}), R1(ACK)}, 0,
         {0x04, 0x10, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"get id: a count above 8 is refused before the bytes",
         [](IicProbe& p) { std::memset(g_id, 0xEE, 8); return p.BL_GetID(g_id); },
         cat({getExchange(0x31), {W({0x06, 0xF9}), R1(ACK), R1(0x09)}}), 20,
         Bytes(8, 0xEE), 3000},
        {"get id: fewer ID bytes than announced",
         [](IicProbe& p) { std::memset(g_id, 0xEE, 8); return p.BL_GetID(g_id); },
         cat({getExchange(0x22), {W({0x06, 0xF9}), R1(ACK), R(4, {0x56, 0x03})}}), 20, Bytes(8, 0xEE), 3000},
        {"get id: the closing byte must be ACK",
         [](IicProbe& p) { std::memset(g_id, 0xEE, 8); return p.BL_GetID(g_id); },
         cat({getExchange(0x31), {W({0x06, 0xF9}), R1(ACK), R1(0x02), R(2, {0x04, 0x10}), R1(NACK)}}), 20,
         Bytes(8, 0xEE), 3000},
        {"get id: refused", [](IicProbe& p) { return p.BL_GetID(g_id); },
         cat({getExchange(0x31), {W({0x06, 0xF9}), R1(NACK)}}), 20, {}, 3000},

        // Read memory.
        {"read 4", [](IicProbe& p) { return p.BL_READ(0x08000000, 4, g_buf); }, trialRead(data4), 0, data4},
        {"read 1 sends 00 and FF", [](IicProbe& p) { return p.BL_READ(0x08000000, 1, g_buf); },
         {W({0x11, 0xEE}), R1(ACK), W(ADDR_08000000), R1(ACK), W({0x00}), W({0xFF}), R1(ACK), R(1, {0x42})}, 0,
         {0x42}},
        {"read refused at the command gives 36", [](IicProbe& p) { return p.BL_READ(0x08000000, 4, g_buf); },
         {W({0x11, 0xEE}), R1(NACK)}, 36},
        {"read refused at the address", [](IicProbe& p) { return p.BL_READ(0x08000000, 4, g_buf); },
         {W({0x11, 0xEE}), R1(ACK), W(ADDR_08000000), R1(NACK)}, 20},
        {"read with a short data reply fails",
         [](IicProbe& p) { std::memset(g_buf, 0xEE, 4); return p.BL_READ(0x08000000, 4, g_buf); },
         {W({0x11, 0xEE}), R1(ACK), W(ADDR_08000000), R1(ACK), W({0x03}), W({0xFC}), R1(ACK), R(4, {0x01, 0x02})},
         20, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"read of 0 sends nothing", [](IicProbe& p) { return p.BL_READ(0x08000000, 0, g_buf); }, {}, 20},
        {"read of 257 sends nothing", [](IicProbe& p) { return p.BL_READ(0x08000000, 257, g_buf); }, {}, 20},

        // Write memory.
        {"write 3: one data transaction with pad and checksum",
         [three](IicProbe& p) { return p.BL_WRITE(0x08000000, 3, three.data(), 0); },
         {W({0x31, 0xCE}), R1(ACK), W(ADDR_08000000), R1(ACK), W(block3()), R1(ACK)}, 0},
        {"write refused at the end", [three](IicProbe& p) { return p.BL_WRITE(0x08000000, 3, three.data(), 0); },
         {W({0x31, 0xCE}), R1(ACK), W(ADDR_08000000), R1(ACK), W(block3()), R1(NACK)}, 20},
        {"write refused at the command", [three](IicProbe& p) { return p.BL_WRITE(0x08000000, 3, three.data(), 0); },
         {W({0x31, 0xCE}), R1(NACK)}, 20},
        {"write of 0 sends nothing", [three](IicProbe& p) { return p.BL_WRITE(0x08000000, 0, three.data(), 0); }, {},
         20},
        {"write of 257 sends nothing", [](IicProbe& p) { return p.BL_WRITE(0x08000000, 257, g_buf, 0); }, {}, 20},

        // Go: the address goes as five single-byte transactions.
        {"jump", [](IicProbe& p) { return p.BL_JumpToRun(0x08000000); },
         {W({0x21, 0xDE}), R1(ACK), W({0x08}), W({0x00}), W({0x00}), W({0x00}), W({0x08}), R1(ACK)}, 0},
        {"jump refused", [](IicProbe& p) { return p.BL_JumpToRun(0x08000000); }, {W({0x21, 0xDE}), R1(NACK)}, 20},

        // Protection and reset: code and complement as two transactions.
        {"readout unprotect", [](IicProbe& p) { return p.BL_ReadoutUnprotect(); },
         {W({0x92}), W({0x6D}), R1(ACK), R1(ACK)}, 0},
        {"readout unprotect, second ACK missing", [](IicProbe& p) { return p.BL_ReadoutUnprotect(); },
         {W({0x92}), W({0x6D}), R1(ACK), R1(NACK)}, 20},
        {"readout protect", [](IicProbe& p) { return p.BL_ReadoutProtect(); },
         {W({0x82}), W({0x7D}), R1(ACK), R1(ACK)}, 0},
        {"write unprotect", [](IicProbe& p) { return p.BL_WriteUnprotect(); },
         {W({0x73}), W({0x8C}), R1(ACK), R1(ACK)}, 0},
        {"reset", [](IicProbe& p) { return p.BL_Reset(); }, {W({0x22}), W({0xDD}), R1(ACK)}, 0},
        {"reset refused", [](IicProbe& p) { return p.BL_Reset(); }, {W({0x22}), W({0xDD}), R1(NACK)}, 20},

        // Erase: the series picks the command.
        {"mass erase, series 4: Erase FF 00", [](IicProbe& p) { return p.BL_MassErase(4); },
         {W({0x43}), W({0xBC}), R1(ACK), W({0xFF}), W({0x00}), R1(ACK)}, 0},
        {"mass erase, series 23: Extended Erase FFFF", [](IicProbe& p) { return p.BL_MassErase(23); },
         {W({0x44}), W({0xBB}), R1(ACK), W({0xFF, 0xFF, 0x00}), R1(ACK)}, 0},
        {"mass erase, series 40: Extended Erase", [](IicProbe& p) { return p.BL_MassErase(40); },
         {W({0x44}), W({0xBB}), R1(ACK), W({0xFF, 0xFF, 0x00}), R1(ACK)}, 0},
        {"mass erase refused", [](IicProbe& p) { return p.BL_MassErase(23); },
         {W({0x44}), W({0xBB}), R1(ACK), W({0xFF, 0xFF, 0x00}), R1(NACK)}, 20},
        {"bank 0", [](IicProbe& p) { return p.BL_EraseBank0(2); },
         {W({0x44}), W({0xBB}), R1(ACK), W({0xFF, 0xFE, 0x01}), R1(ACK)}, 0},
        {"bank 1", [](IicProbe& p) { return p.BL_EraseBank1(2); },
         {W({0x44}), W({0xBB}), R1(ACK), W({0xFF, 0xFD, 0x02}), R1(ACK)}, 0},
        {"page 5, series 4: Erase", [](IicProbe& p) { return p.BL_ErasePage(0x08001400, 5, 4); },
         {W({0x43}), W({0xBC}), R1(ACK), W({0x00}), W({0x05}), W({0x05}), R1(ACK)}, 0},
        {"page 300 cannot go with Erase", [](IicProbe& p) { return p.BL_ErasePage(0, 300, 4); }, {}, 20},
        {"page 0x0102, series 2: count acknowledged on its own",
         [](IicProbe& p) { return p.BL_ErasePage(0, 0x0102, 2); },
         {W({0x44}), W({0xBB}), R1(ACK), W({0x00, 0x00, 0x00}), R1(ACK), W({0x01, 0x02, 0x03}), R1(ACK)}, 0},
        {"pages 1 and 2", [](IicProbe& p) {
             // The count frame holds the number of pages minus one in two bytes plus their XOR: 00
             // 01 01. The page frame then carries 00 01 00 02 and the checksum 03, which covers
             // the page numbers alone because the count was already acknowledged.
             const quint16 pages[2] = {1, 2};
             return p.ExtendedErasePages(2, pages);
         },
         {W({0x44}), W({0xBB}), R1(ACK), W({0x00, 0x01, 0x01}), R1(ACK), W({0x00, 0x01, 0x00, 0x02, 0x03}), R1(ACK)},
         0},
        {"page count refused: no page list follows", [](IicProbe& p) { return p.BL_ErasePage(0, 7, 2); },
         {W({0x44}), W({0xBB}), R1(ACK), W({0x00, 0x00, 0x00}), R1(NACK)}, 20},
        {"Erase of pages 5 and 9", [](IicProbe& p) {
             // Erase takes one byte per page, and the list goes out from its last entry to its
             // first: 09, then 05. The checksum includes the count byte: 01 ^ 09 ^ 05 = 0D. No ACK
             // is read between the count and the checksum.
             const quint16 pages[2] = {5, 9};
             return p.EraseCommand(2, pages);
         },
         {W({0x43}), W({0xBC}), R1(ACK), W({0x01}), W({0x09}), W({0x05}), W({0x0D}), R1(ACK)}, 0},

        // Commands this link does not carry fail without traffic.
        {"RRAM erase is not carried", [](IicProbe& p) { return p.BL_EraseFullRRAM(2); }, {}, 20},
        {"all-flash erase is not carried", [](IicProbe& p) { return p.BL_EraseAllFlash(2); }, {}, 20},
        {"data-flash erase is not carried", [](IicProbe& p) { return p.BL_EraseDFlash(2); }, {}, 20},
        {"write protect is not carried", [](IicProbe& p) {
             // One entry, matching the count passed. The row expects failure with no transaction
             // at all, not a refusal by the chip.
             const uchar s[1] = {1};
             return p.BL_WriteProtect(1, s);
         }, {}, 20},

        // The shared slots.
        {"check readable", [](IicProbe& p) { return p.BL_CheckReadable(); }, trialRead(), 0},
        {"check readable on a protected chip", [](IicProbe& p) { return p.BL_CheckReadable(); },
         {W({0x11, 0xEE}), R1(NACK)}, 1},
        {"write block", [three](IicProbe& p) { return p.BL_WriteBlock(0x08000000, 3, three.data()); },
         {W({0x31, 0xCE}), R1(ACK), W(ADDR_08000000), R1(ACK), W(block3()), R1(ACK)}, 0},

        // Raw exchange.
        {"send and receive", [](IicProbe& p) {
             // In and out parameter: the number of bytes wanted before the call, the number
             // received after it.
             int n = 2;
             const uchar out[2] = {0xAA, 0x55};
             // SendAndReceive reports success as 1, unlike the BL_ operations, which return 0. The
             // row translates it to the table's 0 and 20.
             return p.SendAndReceive(out, 2, g_buf, &n) == 1 && n == 2 ? 0 : 20;
         },
         {W({0xAA, 0x55}), R(2, {0x79, 0x1F})}, 0, {0x79, 0x1F}},
        {"send and receive, short reply reports its count", [](IicProbe& p) {
             // Three bytes are asked for and one arrives. Here that is still a success with n
             // lowered to 1, whereas BL_READ fails on a short data reply.
             int n = 3;
             const uchar out[1] = {0x7F};
             return p.SendAndReceive(out, 1, g_buf, &n) == 1 && n == 1 ? 0 : 20;
         },
         {W({0x7F}), R(3, {0x79})}, 0, {0x79}},
    };
}

// GoogleTest builds a new fixture for each row, so the protocol's memory of a line out of step
// cannot leak from one row into the next. The global buffers do carry over.
class BridgeBytes : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // The hook ignores the requested time. It is set through a static call and therefore
        // outlives the fixture, so TearDown has to clear it.
        Sleep::setHook([](int) {});
        ASSERT_TRUE(bridge.ok());
        // The transport is held through a base pointer, and the port settings belong to the
        // concrete bridge link. A failed assertion here skips the test body, but TearDown still
        // runs.
        auto* link = dynamic_cast<COM2IIC_Interface*>(protocol.transport);
        ASSERT_NE(link, nullptr);
        SerialPortSettings s;
        s.portName = QString::fromStdString(bridge.path());
        // BL_GetID divides this by 100 for its GET, so 1000 leaves the scripted bridge 10 ms to
        // answer and 3000 leaves it 30 ms. The settings have to be in place before Open.
        s.timeoutMs = GetParam().timeoutMs;
        link->setParam(s);
        ASSERT_TRUE(link->Open());
    }
    void TearDown() override { Sleep::setHook({}); }

    // Declared before the protocol and so destroyed after it: the pseudo-terminal still exists
    // while the protocol object is torn down.
    ScriptedBridge bridge;
    IicProbe protocol;
};

} // namespace

// Splits the row into the chip's answers and the expected transactions, runs the operation against
// the bridge, then compares traffic, result and buffer contents.
TEST_P(BridgeBytes, SendsExactlyTheseTransactions)
{
    const Case& c = GetParam();
    std::vector<Bytes> answers;
    std::vector<Tx> expected;
    for (const Step& s : c.steps) {
        // Only reads consume an answer, so the answers are queued without gaps for the writes
        // between them.
        if (s.read)
            answers.push_back(s.bytes);
        // A read is expected by its requested length alone. R(4, {0x01, 0x02}) becomes a read of
        // length 4 with no bytes, and W({0x11, 0xEE}) a write of those bytes with length 2.
        expected.push_back(Tx{s.read, s.read ? Bytes() : s.bytes, s.read ? s.n : static_cast<int>(s.bytes.size())});
    }
    // The answers must be queued before the operation starts, because it reads them as it goes.
    bridge.script(answers);
    // A wrong result does not stop the test, so the transactions that led to it are still compared
    // and reported.
    EXPECT_EQ(c.op(protocol), c.result);
    const std::vector<Tx> seen = bridge.seen();
    // Fatal on a mismatch, since the loop below indexes both lists with the same counter. It also
    // catches extra traffic after an otherwise correct sequence.
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].read, expected[i].read) << "transaction " << i;
        if (expected[i].read)
            EXPECT_EQ(seen[i].length, expected[i].length) << "transaction " << i;
        else
            EXPECT_EQ(seen[i].bytes, expected[i].bytes) << "transaction " << i;
    }
    EXPECT_EQ(bridge.bad(), 0);
    if (!c.data.empty()) {
        // The buffer is chosen by the row's name and data size: eight expected bytes and a name
        // starting with "get id" mean g_id, anything else g_buf. A Get ID row that is renamed, or
        // given fewer than eight bytes, would be compared with the wrong buffer.
        const uchar* where = c.data.size() == 8 && std::string(c.name).rfind("get id", 0) == 0 ? g_id : g_buf;
        EXPECT_EQ(Bytes(where, where + c.data.size()), c.data);
    }
}

// Each row is named by what it does: its description as an identifier.
std::string rowName(const ::testing::TestParamInfo<Case>& info)
{
    // GoogleTest accepts only letters, digits and underscores in these names and requires them to
    // be unique. "read 1 sends 00 and FF" becomes read_1_sends_00_and_FF; two descriptions that
    // differ only in punctuation would collide.
    std::string out;
    // Remembers that separators were skipped. The underscore is written when the next letter or
    // digit arrives, so a run such as ": " gives one underscore and trailing punctuation gives
    // none.
    bool gap = false;
    for (const char* c = info.param.name; *c; ++c) {
        // The cast is needed because std::isalnum is undefined for negative values, which a plain
        // char can hold.
        if (std::isalnum(static_cast<unsigned char>(*c))) {
            if (gap && !out.empty())
                out += '_';
            out += *c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(I2C, BridgeBytes, ::testing::ValuesIn(table()), rowName);

// ---------------------------------------------------------------------------
// Over any link: the adapter's I2C channel reports a write by its reply length,
// which may be 0; the bridge by its frame length.

namespace {

// A link whose successful writes return 0 instead of the frame length. It shows that the protocol
// must not take 0, or any value other than the length, for a failed write.
class AdapterLikeLink : public RecordingLink {
public:
    int Write(int len, const uchar* data) override
    {
        // Still records the call, so the writes can be counted; only the return value is replaced.
        RecordingLink::Write(len, data);
        return 0;  // an empty reply: the write went through
    }
};

} // namespace

TEST(IicProtocol, RunsOverAnyLinkThatMovesWholeTransactions)
{
    Sleep::setHook([](int) {});
    // Clears the hook when the test leaves its scope by any path, the job TearDown does for the
    // fixture.
    struct Restore { ~Restore() { Sleep::setHook({}); } } restore;
    // With this kind the constructor leaves the transport null, so a link has to be supplied
    // before any operation can succeed.
    IIC_BLProtocol p(InterfaceKind::UsbDevice);
    EXPECT_EQ(p.transport, nullptr);
    EXPECT_EQ(p.BL_Connect(), 20);  // no link: fails without touching one
    auto* link = new AdapterLikeLink();
    p.ReplaceTransport(link);
    // One answer per read: the ACKs for command, address and length, then the data.
    link->answer({{ACK}, {ACK}, {ACK}, {0x01, 0x02, 0x03, 0x04}});
    uchar buf[4] = {};
    EXPECT_EQ(p.BL_READ(0x08000000, 4, buf), 0);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x01, 0x02, 0x03, 0x04}));
    // The four writes are the command pair, the address frame, the length byte and its complement.
    // The last two count separately because they are separate transactions.
    EXPECT_EQ(link->count(RecordingLink::WriteCall), 4);

    // A link that refuses a write ends the operation at once.
    class RefusingLink : public RecordingLink {
    public:
        int Write(int, const uchar*) override { return -1; }
    };
    auto* refusing = new RefusingLink();
    p.ReplaceTransport(refusing);
    // An ACK is waiting, so a read after the refused write would find an answer. The zero read
    // count below therefore shows that the operation stopped at the write.
    refusing->answer({{ACK}});
    EXPECT_EQ(p.BL_READ(0x08000000, 4, buf), 20);
    EXPECT_EQ(refusing->count(RecordingLink::ReadCall), 0);
}

TEST(IicProtocol, ChunkSizesAndConstruction)
{
    IIC_BLProtocol p(InterfaceKind::Serial);
    EXPECT_NE(dynamic_cast<COM2IIC_Interface*>(p.transport), nullptr);
    // Both chunk sizes start at 16, and the two setters change them independently.
    EXPECT_EQ(p.downloadSize, 16);
    EXPECT_EQ(p.uploadSize, 16);
    p.SetDownloadSize(128);
    p.SetUploadSize(64);
    EXPECT_EQ(p.downloadSize, 128);
    EXPECT_EQ(p.uploadSize, 64);
    // Their own series list: 23 and 26 use Extended Erase here, unlike on the serial line.
    for (int s : {0, 1, 4, 6, 8, 11, 12, 13, 15, 31})
        EXPECT_TRUE(IIC_BLProtocol::UsesLegacyErase(s)) << s;
    // False selects Extended Erase, so that is also the fallback for numbers outside the list,
    // including -1 and 100.
    for (int s : {-1, 2, 3, 5, 23, 26, 30, 32, 100})
        EXPECT_FALSE(IIC_BLProtocol::UsesLegacyErase(s)) << s;
}

// BL_GetID shortens the link's time-out while it sends GET. Whether GET is accepted, refused or
// unanswered, the time-out must be put back and the ID still read.
TEST(IicProtocol, GetIdRestoresTheLinkTimeOutWhateverTheGetDid)
{
    struct Case {
        const char* what;
        std::vector<Bytes> script;
    };
    // In the first script GET announces two codes for version 0x31 and lists them. The three
    // scripts then share the same ending: ACK, count 01, the ID byte 0x42, ACK. An empty entry
    // stands for a read that brings nothing.
    const std::vector<Case> cases = {
        {"GET accepted", {{ACK}, {0x02, 0x31}, {0x11, 0x31}, {ACK}, {ACK}, {0x01}, {0x42}, {ACK}}},
        {"GET refused", {{NACK}, {ACK}, {0x01}, {0x42}, {ACK}}},
        {"GET silent", {{}, {ACK}, {0x01}, {0x42}, {ACK}}},
    };
    for (const Case& c : cases) {
        IIC_BLProtocol p(InterfaceKind::UsbDevice);
        auto* link = new RecordingLink();
        p.ReplaceTransport(link);
        // Set before the call because BL_GetID works from the value it finds on the link.
        link->timeoutMs = 1500;
        link->answer(c.script);
        uchar id[8] = {};
        EXPECT_EQ(p.BL_GetID(id), 0) << c.what;
        EXPECT_EQ(id[0], 0x42) << c.what;
        const std::vector<int> t = link->timeOuts();
        ASSERT_FALSE(t.empty()) << c.what;
        // The middle value is 1500 / 100 = 15, used for GET; the last entry is the restored one. A
        // version that returned early after a refused or silent GET would lack it.
        EXPECT_EQ(t, (std::vector<int>{1500, 15, 1500})) << c.what;
        EXPECT_EQ(link->timeoutMs, 1500) << c.what;
    }
}

namespace {

// Collects log messages delivered to its slot. It needs the Qt event loop to run before the lines
// appear, and Q_OBJECT with the included moc file for the slot to be found by name.
class IicLogWriter : public QObject {
    Q_OBJECT
public:
    QStringList lines;
    // Filled in step with the lines, one level per message.
    QList<int> levels;

    // Installs itself and drops whatever earlier tests of this process left waiting.
    void install()
    {
        // The leading 1 is what Qt's SLOT macro puts before a slot signature. The name is resolved
        // at run time, so renaming the slot or changing its parameters without changing this
        // string would compile and deliver nothing.
        Logger::instance().installLogWriter(this, "1onLogWrite(int, LogContext, QString)");
        Logger::instance().loggerStart();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Cleared after the event loop has run, not before, or the leftover messages would arrive
        // in the emptied lists.
        lines.clear();
        levels.clear();
    }
public slots:
    void onLogWrite(int level, LogContext, QString message)
    {
        levels << level;
        lines << message;
    }
};

} // namespace

// Pins the exact text, order and level of the log lines for a successful read, a write refused at
// its data, a jump and a read refused at its command.
TEST(IicProtocol, LogLinesOfReadWriteAndGo)
{
    IicLogWriter writer;
    writer.install();
    IIC_BLProtocol p(InterfaceKind::UsbDevice);
    auto* link = new RecordingLink();
    p.ReplaceTransport(link);
    // The three ACKs give one log line apiece; the data reply adds none.
    link->answer({{ACK}, {ACK}, {ACK}, {1, 2, 3, 4}});
    ASSERT_EQ(p.BL_READ(0x08000000u, 4, g_buf), 0);
    const uchar data[4] = {1, 2, 3, 4};
    // The NACK answers the data frame, so the write logs three lines, the last with 0x1F, and
    // returns 20.
    link->answer({{ACK}, {ACK}, {NACK}});
    ASSERT_EQ(p.BL_WRITE(0x08000000u, 4, data, 0), 20);
    link->answer({{ACK}, {ACK}});
    ASSERT_EQ(p.BL_JumpToRun(0x08000000u), 0);
    // Refused at the command, the read stops after one log line and returns 36. That brings the
    // total to 3 + 3 + 2 + 1 = 9.
    link->answer({{NACK}});
    ASSERT_EQ(p.BL_READ(0x08000000u, 4, g_buf), 36);

    QElapsedTimer t;
    t.start();
    // Waits for the nine lines but gives up after ten seconds, so a missing line shows up as a
    // failed comparison instead of a hang.
    while (writer.lines.size() < 9 && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The prefixes are compared literally: the BL_READ lines have a single colon after the class
    // name, the BL_WRITE and BL_JumpToRun lines two.
    const QStringList expected = {
        "[IIC_BLProtocol:BL_READ]:The return value of the READ_CMD is 0x79",
        "[IIC_BLProtocol:BL_READ]:The return value of the Address_CMD is 0x79",
        "[IIC_BLProtocol:BL_READ]:The return value of the DataLength_CMD is 0x79",
        "[IIC_BLProtocol::BL_WRITE]:The return value of the WRITE_CMD is 0x79",
        "[IIC_BLProtocol::BL_WRITE]:The return value of the Address_CMD is 0x79",
        "[IIC_BLProtocol::BL_WRITE]:The return value of the Writedata_CMD is 0x1F",
        "[IIC_BLProtocol::BL_JumpToRun]:The return value of the GO_CMD is 0x79",
        "[IIC_BLProtocol::BL_JumpToRun]:The return value of the Address_CMD is 0x79",
        "[IIC_BLProtocol:BL_READ]:The return value of the READ_CMD is 0x1F",
    };
    EXPECT_EQ(writer.lines, expected);
    // Refusals are logged at the same level as acknowledgements, so the level does not tell them
    // apart.
    for (int level : writer.levels)
        EXPECT_EQ(level, LogInfo);
}

#include "test_iic_bridge.moc"
