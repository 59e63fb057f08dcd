// The serial boot-loader protocol against a recording link: the exact bytes
// each operation sends for a given reply script, and its result.
#include "platform/Log.h"
#include "protocol/ProtocolGlobals.h"
#include "protocol/UART_BLProtocol.h"
#include "tests/protocol/RecordingLink.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <set>
#include <string>

namespace {

using Bytes = std::vector<unsigned char>;
using Script = std::vector<Bytes>;

// Exposes the multi-page erase forms the slots use one page at a time.
class UartProbe : public UART_BLProtocol {
public:
    // Swaps the transport for a recorder right after construction, so the operations run against
    // the script. The probe keeps the pointer for scripting and inspection and does not delete it.
    UartProbe() : UART_BLProtocol(InterfaceKind::UsbDevice)
    {
        link = new RecordingLink();
        ReplaceTransport(link);
    }
    using UART_BLProtocol::EraseCommand;
    using UART_BLProtocol::ExtendedErasePages;
    RecordingLink* link;
};

// Counts upward from the start value and wraps at 256 through the cast, so seq(0, 256) holds each
// byte value once, 0x00 to 0xFF.
Bytes seq(int from, int count)
{
    Bytes b(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        b[static_cast<size_t>(i)] = static_cast<unsigned char>(from + i);
    return b;
}

// Joins the parts in order, which lets a row spell a frame as command, address and data block.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Used for the sync rows, where eleven attempts give eleven 0x7F bytes. Zero times gives an empty
// result.
Bytes repeat(const Bytes& b, int times)
{
    Bytes out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The XOR checksum that closes a frame; an empty input gives 0. For kWrite5Block the data XOR to
// 0x11, with the count 0x07 that makes 0x16, and the three 0xFF pads turn it into 0xE9.
unsigned char xorOf(const Bytes& b)
{
    // The casts bring the result back to a byte, since ^ on two unsigned chars yields an int.
    return std::accumulate(b.begin(), b.end(), static_cast<unsigned char>(0),
                           [](unsigned char a, unsigned char c) { return static_cast<unsigned char>(a ^ c); });
}

// Five bytes are not a multiple of four, so writing them needs three pad bytes; the first four
// serve the rows without padding.
const Bytes kData5{0x11, 0x22, 0x33, 0x44, 0x55};
// The largest block one write or read takes. Its bytes XOR to 0, so the checksum of the full write
// equals the count byte 0xFF.
const Bytes kData256 = seq(0, 256);
const Bytes kSectors{0x01, 0x03};
// Large enough for the 257-byte rows to pass a valid pointer, so that the length is what gets them
// refused. The byte table does not look at what lands here.
uchar g_buf[300];

struct ByteCase {
    // Ends up in the gtest test name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::function<int(UartProbe&)> op;
    // One element answers one read step; an empty element is a read that times out with nothing
    // received. When the script runs out the line is silent as well.
    Script script;
    // All bytes written during the operation, joined across writes. An empty list states that the
    // input was refused before anything went out, even though the script holds an ACK.
    Bytes sent;
    // 0 is success and 20 the general failure. Other values carry more detail: 36 for a NACK to
    // the read command, 18 for a sync that ended on an unexpected byte, and 0 or 1 as the answer
    // of the erase check.
    int result;
};

// gtest finds this overload by argument-dependent lookup and prints the row's name on a failure
// instead of a byte dump of the struct.
void PrintTo(const ByteCase& c, std::ostream* os) { *os << c.name; }

const Bytes ACK{0x79};
const Bytes NACK{0x1F};
// The ACK and the count 0x0B = 11. The list that follows is 13 bytes long: the version, eleven
// commands and the closing ACK.
const Bytes GET_REPLY_HEAD{0x79, 0x0B};
const Bytes GET_REPLY_LIST{0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x43, 0x63, 0x73, 0x82, 0x92, 0x79};
// The same length as GET_REPLY_LIST with 0x43 replaced by a second 0x31, so the erase check fails
// on content and not on a short reply.
const Bytes GET_REPLY_NO_ERASE{0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x31, 0x63, 0x73, 0x82, 0x92, 0x79};
// An address goes out high byte first, followed by the XOR of its four bytes: 08 ^ 00 ^ 00 ^ 00 =
// 08.
const Bytes ADDR_08000000{0x08, 0x00, 0x00, 0x00, 0x08};
// Two non-zero bytes make the checksum differ from the first byte: 08 ^ 04 = 0C.
const Bytes ADDR_08000400{0x08, 0x00, 0x04, 0x00, 0x0C};
// Eight bytes is the longest ID the protocol accepts; a count of 9 is refused.
const Bytes ID8{0x04, 0x10, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78};

// Write of 5 bytes: count 0x07, the data, three pad bytes, then the XOR of all of them.
const Bytes kWrite5Block = cat({{0x07}, kData5, {0xFF, 0xFF, 0xFF}});
// The count byte is the length minus one, so 256 fits as 0xFF, and no padding is needed. This
// constant has to stay below kData256, because objects in one source file are initialised in the
// order they are defined.
const Bytes kWrite256Block = cat({{0xFF}, kData256});

// Each row is one operation on a fresh probe. A command is a code and its complement, as 0x11
// 0xEE, and the next part is sent after an ACK. Read sends the length minus one with its
// complement: 4 bytes give 03 FC. Write pads the data to a multiple of four with 0xFF, and the
// count includes the pads: 5 bytes become 8, sent as 07. Erase (0x43) has one byte per page
// number, Extended Erase (0x44) two, which is why page 256 is refused for one and page 0x0102 goes
// out with the other.
std::vector<ByteCase> byteTable()
{
    // Synchronisation makes up to eleven attempts, one 0x7F each. ACK and NACK both count as in
    // sync. A leading 0x00 is skipped by reading once more within the same attempt; any other byte
    // starts a new attempt. If none succeeds, the last attempt decides the result: silence gives
    // 20, an unexpected byte 18, so ten times 0x42 followed by silence is 20.
    return {
        // Synchronisation
        {"connect_ack", [](UartProbe& p) { return p.BL_Connect(); }, {ACK}, {0x7F}, 0},
        {"connect_nack_means_synchronised", [](UartProbe& p) { return p.BL_Connect(); }, {NACK}, {0x7F}, 0},
        {"connect_00_then_ack", [](UartProbe& p) { return p.BL_Connect(); }, {{0x00}, ACK}, {0x7F}, 0},
        {"connect_00_then_nack", [](UartProbe& p) { return p.BL_Connect(); }, {{0x00}, NACK}, {0x7F}, 0},
        {"connect_00_then_42_tries_again", [](UartProbe& p) { return p.BL_Connect(); },
         {{0x00}, {0x42}, ACK}, {0x7F, 0x7F}, 0},
        {"connect_stray_byte_then_ack", [](UartProbe& p) { return p.BL_Connect(); }, {{0x42}, ACK}, {0x7F, 0x7F}, 0},
        {"connect_silent", [](UartProbe& p) { return p.BL_Connect(); }, {}, repeat({0x7F}, 11), 20},
        {"connect_only_unexpected_bytes", [](UartProbe& p) { return p.BL_Connect(); },
         Script(11, Bytes{0x42}), repeat({0x7F}, 11), 18},
        {"connect_unexpected_then_silent_last", [](UartProbe& p) { return p.BL_Connect(); },
         Script{{0x42}, {0x42}, {0x42}, {0x42}, {0x42}, {0x42}, {0x42}, {0x42}, {0x42}, {0x42}, {}},
         repeat({0x7F}, 11), 20},

        // GET
        {"get", [](UartProbe& p) { return p.BL_GetCommand(); }, {GET_REPLY_HEAD, GET_REPLY_LIST}, {0x00, 0xFF}, 0},
        {"get_nack", [](UartProbe& p) { return p.BL_GetCommand(); }, {NACK}, {0x00, 0xFF}, 20},
        {"get_short_list", [](UartProbe& p) { return p.BL_GetCommand(); },
         {GET_REPLY_HEAD, {0x31, 0x00, 0x01}}, {0x00, 0xFF}, 20},
        {"get_list_without_closing_ack", [](UartProbe& p) { return p.BL_GetCommand(); },
         {GET_REPLY_HEAD, cat({Bytes(GET_REPLY_LIST.begin(), GET_REPLY_LIST.end() - 1), NACK})}, {0x00, 0xFF}, 20},
        {"check_erase_listed", [](UartProbe& p) { return p.BL_CheckEraseCommand(); },
         {GET_REPLY_HEAD, GET_REPLY_LIST}, {0x00, 0xFF}, 1},
        {"check_erase_extended_listed", [](UartProbe& p) { return p.BL_CheckEraseCommand(); },
         {{0x79, 0x02}, {0x31, 0x00, 0x44, 0x79}}, {0x00, 0xFF}, 1},
        {"check_erase_none", [](UartProbe& p) { return p.BL_CheckEraseCommand(); },
         {GET_REPLY_HEAD, GET_REPLY_NO_ERASE}, {0x00, 0xFF}, 0},
        {"check_erase_version_byte_counts", [](UartProbe& p) { return p.BL_CheckEraseCommand(); },
         {{0x79, 0x02}, {0x43, 0x00, 0x11, 0x79}}, {0x00, 0xFF}, 1},
        {"check_erase_failed_exchange", [](UartProbe& p) { return p.BL_CheckEraseCommand(); }, {}, {0x00, 0xFF}, 20},

        // Get ID
        {"get_id", [](UartProbe& p) { return p.BL_GetID(g_buf); }, {ACK, {0x08}, ID8, ACK}, {0x06, 0xF9}, 0},
        // Anything but ACK after the ID bytes: the reply was read out of step
        // (a stray byte taken for the count), so its bytes are no ID.
        {"get_id_closing_byte_not_ack_refused", [](UartProbe& p) { return p.BL_GetID(g_buf); },
         {ACK, {0x02}, {0x04, 0x10}, {0x42}}, {0x06, 0xF9}, 20},
        {"get_id_stray_byte_taken_for_the_count_refused", [](UartProbe& p) { return p.BL_GetID(g_buf); },
         {ACK, {0x00}, {0x08}, ID8, ACK}, {0x06, 0xF9}, 20},
        {"get_id_nack", [](UartProbe& p) { return p.BL_GetID(g_buf); }, {NACK}, {0x06, 0xF9}, 20},
        {"get_id_more_than_8_refused", [](UartProbe& p) { return p.BL_GetID(g_buf); },
         {ACK, {0x09}, seq(1, 9), ACK}, {0x06, 0xF9}, 20},
        {"get_id_short", [](UartProbe& p) { return p.BL_GetID(g_buf); }, {ACK, {0x04}, {0x04, 0x10}}, {0x06, 0xF9}, 20},
        {"get_id_no_closing_byte", [](UartProbe& p) { return p.BL_GetID(g_buf); },
         {ACK, {0x02}, {0x04, 0x10}}, {0x06, 0xF9}, 20},

        // Read Memory
        {"read_1", [](UartProbe& p) { return p.BL_READ(0x08000000u, 1, g_buf); }, {ACK, ACK, {0x79, 0xAB}},
         cat({{0x11, 0xEE}, ADDR_08000000, {0x00, 0xFF}}), 0},
        {"read_256", [](UartProbe& p) { return p.BL_READ(0x08000400u, 256, g_buf); },
         {ACK, ACK, cat({ACK, kData256})}, cat({{0x11, 0xEE}, ADDR_08000400, {0xFF, 0x00}}), 0},
        {"read_address_checksum", [](UartProbe& p) { return p.BL_READ(0x12345678u, 4, g_buf); },
         {ACK, ACK, {0x79, 1, 2, 3, 4}}, {0x11, 0xEE, 0x12, 0x34, 0x56, 0x78, 0x08, 0x03, 0xFC}, 0},
        {"read_refused_at_command", [](UartProbe& p) { return p.BL_READ(0x08000000u, 4, g_buf); }, {NACK},
         {0x11, 0xEE}, 36},
        {"read_stray_byte_at_command", [](UartProbe& p) { return p.BL_READ(0x08000000u, 4, g_buf); }, {{0x42}},
         {0x11, 0xEE}, 20},
        {"read_silent_at_command", [](UartProbe& p) { return p.BL_READ(0x08000000u, 4, g_buf); }, {},
         {0x11, 0xEE}, 20},
        {"read_refused_address", [](UartProbe& p) { return p.BL_READ(0x08000000u, 4, g_buf); }, {ACK, NACK},
         cat({{0x11, 0xEE}, ADDR_08000000}), 20},
        {"read_refused_count", [](UartProbe& p) { return p.BL_READ(0x08000000u, 4, g_buf); },
         {ACK, ACK, {0x1F, 0, 0, 0, 0}}, cat({{0x11, 0xEE}, ADDR_08000000, {0x03, 0xFC}}), 20},
        {"read_short_data", [](UartProbe& p) { return p.BL_READ(0x08000000u, 4, g_buf); },
         {ACK, ACK, {0x79, 1, 2}}, cat({{0x11, 0xEE}, ADDR_08000000, {0x03, 0xFC}}), 20},
        {"read_0_refused_before_sending", [](UartProbe& p) { return p.BL_READ(0x08000000u, 0, g_buf); }, {ACK}, {},
         20},
        {"read_257_refused_before_sending", [](UartProbe& p) { return p.BL_READ(0x08000000u, 257, g_buf); }, {ACK},
         {}, 20},
        {"read_null_buffer_refused", [](UartProbe& p) { return p.BL_READ(0x08000000u, 4, nullptr); }, {ACK}, {}, 20},
        {"check_readable", [](UartProbe& p) { return p.BL_CheckReadable(); }, {ACK, ACK, {0x79, 1, 2, 3, 4}},
         cat({{0x11, 0xEE}, ADDR_08000000, {0x03, 0xFC}}), 0},
        {"check_readable_refused", [](UartProbe& p) { return p.BL_CheckReadable(); }, {NACK}, {0x11, 0xEE}, 1},
        {"read_block", [](UartProbe& p) { return p.BL_ReadBlock(0x1FFFF800u, 16, g_buf); },
         {ACK, ACK, cat({ACK, seq(0, 16)})}, {0x11, 0xEE, 0x1F, 0xFF, 0xF8, 0x00, 0x18, 0x0F, 0xF0}, 0},

        // Write Memory
        {"write_5_padded", [](UartProbe& p) { return p.BL_WRITE(0x08000400u, 5, kData5.data(), 0); },
         {ACK, ACK, ACK}, cat({{0x31, 0xCE}, ADDR_08000400, kWrite5Block, {xorOf(kWrite5Block)}}), 0},
        {"write_4_no_pad", [](UartProbe& p) { return p.BL_WRITE(0x08000400u, 4, kData5.data(), 0); },
         {ACK, ACK, ACK}, cat({{0x31, 0xCE}, ADDR_08000400, {0x03, 0x11, 0x22, 0x33, 0x44, 0x03 ^ 0x11 ^ 0x22 ^ 0x33 ^ 0x44}}),
         0},
        {"write_256", [](UartProbe& p) { return p.BL_WRITE(0x08000000u, 256, kData256.data(), 0); },
         {ACK, ACK, ACK}, cat({{0x31, 0xCE}, ADDR_08000000, kWrite256Block, {xorOf(kWrite256Block)}}), 0},
        {"write_block_no_pause", [](UartProbe& p) { return p.BL_WriteBlock(0x08000400u, 5, kData5.data()); },
         {ACK, ACK, ACK}, cat({{0x31, 0xCE}, ADDR_08000400, kWrite5Block, {xorOf(kWrite5Block)}}), 0},
        {"write_0_refused_before_sending", [](UartProbe& p) { return p.BL_WRITE(0x08000000u, 0, kData5.data(), 0); },
         {ACK}, {}, 20},
        {"write_257_refused_before_sending", [](UartProbe& p) { return p.BL_WRITE(0x08000000u, 257, g_buf, 0); },
         {ACK}, {}, 20},
        {"write_null_data_refused", [](UartProbe& p) { return p.BL_WRITE(0x08000000u, 4, nullptr, 0); }, {ACK}, {},
         20},
        {"write_refused_at_command", [](UartProbe& p) { return p.BL_WRITE(0x08000400u, 5, kData5.data(), 0); },
         {NACK}, {0x31, 0xCE}, 20},
        {"write_refused_address", [](UartProbe& p) { return p.BL_WRITE(0x08000400u, 5, kData5.data(), 0); },
         {ACK, NACK}, cat({{0x31, 0xCE}, ADDR_08000400}), 20},
        {"write_refused_data", [](UartProbe& p) { return p.BL_WRITE(0x08000400u, 5, kData5.data(), 0); },
         {ACK, ACK, NACK}, cat({{0x31, 0xCE}, ADDR_08000400, kWrite5Block, {xorOf(kWrite5Block)}}), 20},
        {"write_silent_after_data", [](UartProbe& p) { return p.BL_WRITE(0x08000400u, 5, kData5.data(), 0); },
         {ACK, ACK, {}}, cat({{0x31, 0xCE}, ADDR_08000400, kWrite5Block, {xorOf(kWrite5Block)}}), 20},

        // Go
        {"go", [](UartProbe& p) { return p.BL_JumpToRun(0x08000000u); }, {ACK, ACK},
         cat({{0x21, 0xDE}, ADDR_08000000}), 0},
        {"go_refused", [](UartProbe& p) { return p.BL_JumpToRun(0x08000000u); }, {NACK}, {0x21, 0xDE}, 20},
        {"go_refused_address", [](UartProbe& p) { return p.BL_JumpToRun(0x08000000u); }, {ACK, NACK},
         cat({{0x21, 0xDE}, ADDR_08000000}), 20},

        // Erase by series
        {"mass_erase_series_23_erase", [](UartProbe& p) { return p.BL_MassErase(23); }, {ACK, ACK},
         {0x43, 0xBC, 0xFF, 0x00}, 0},
        {"mass_erase_series_0_erase", [](UartProbe& p) { return p.BL_MassErase(0); }, {ACK, ACK},
         {0x43, 0xBC, 0xFF, 0x00}, 0},
        {"mass_erase_series_31_erase", [](UartProbe& p) { return p.BL_MassErase(31); }, {ACK, ACK},
         {0x43, 0xBC, 0xFF, 0x00}, 0},
        {"mass_erase_series_2_extended", [](UartProbe& p) { return p.BL_MassErase(2); }, {ACK, ACK},
         {0x44, 0xBB, 0xFF, 0xFF, 0x00}, 0},
        {"mass_erase_series_30_extended", [](UartProbe& p) { return p.BL_MassErase(30); }, {ACK, ACK},
         {0x44, 0xBB, 0xFF, 0xFF, 0x00}, 0},
        {"mass_erase_series_40_extended", [](UartProbe& p) { return p.BL_MassErase(40); }, {ACK, ACK},
         {0x44, 0xBB, 0xFF, 0xFF, 0x00}, 0},
        {"mass_erase_negative_series_extended", [](UartProbe& p) { return p.BL_MassErase(-1); }, {ACK, ACK},
         {0x44, 0xBB, 0xFF, 0xFF, 0x00}, 0},
        {"mass_erase_refused", [](UartProbe& p) { return p.BL_MassErase(23); }, {NACK}, {0x43, 0xBC}, 20},
        {"mass_erase_refused_at_end", [](UartProbe& p) { return p.BL_MassErase(2); }, {ACK, NACK},
         {0x44, 0xBB, 0xFF, 0xFF, 0x00}, 20},
        {"erase_bank0", [](UartProbe& p) { return p.BL_EraseBank0(23); }, {ACK, ACK}, {0x44, 0xBB, 0xFF, 0xFE, 0x01},
         0},
        {"erase_bank1", [](UartProbe& p) { return p.BL_EraseBank1(23); }, {ACK, ACK}, {0x44, 0xBB, 0xFF, 0xFD, 0x02},
         0},
        {"erase_full_rram", [](UartProbe& p) { return p.BL_EraseFullRRAM(0); }, {ACK, ACK},
         {0x44, 0xBB, 0xFF, 0xFC, 0x03}, 0},
        {"erase_all_flash", [](UartProbe& p) { return p.BL_EraseAllFlash(0); }, {ACK, ACK},
         {0x44, 0xBB, 0xFF, 0xFB, 0x04}, 0},
        {"erase_data_flash", [](UartProbe& p) { return p.BL_EraseDFlash(0); }, {ACK, ACK},
         {0x44, 0xBB, 0xFF, 0xFA, 0x05}, 0},
        {"erase_page_5_erase", [](UartProbe& p) { return p.BL_ErasePage(0x08001400u, 5, 0); }, {ACK, ACK},
         {0x43, 0xBC, 0x00, 0x05, 0x05}, 0},
        {"erase_page_255_erase", [](UartProbe& p) { return p.BL_ErasePage(0, 255, 1); }, {ACK, ACK},
         {0x43, 0xBC, 0x00, 0xFF, 0xFF}, 0},
        {"erase_page_256_refused_before_sending", [](UartProbe& p) { return p.BL_ErasePage(0, 256, 23); },
         {ACK, ACK}, {}, 20},
        {"erase_page_negative_refused", [](UartProbe& p) { return p.BL_ErasePage(0, -1, 2); }, {ACK, ACK}, {}, 20},
        {"erase_page_0x0102_extended", [](UartProbe& p) { return p.BL_ErasePage(0, 0x0102, 2); }, {ACK, ACK},
         {0x44, 0xBB, 0x00, 0x00, 0x01, 0x02, 0x03}, 0},
        {"erase_page_above_16_bits_refused", [](UartProbe& p) { return p.BL_ErasePage(0, 0x10000, 2); }, {ACK, ACK},
         {}, 20},
        {"erase_pages_5_and_9", [](UartProbe& p) {
             // The page numbers go out last one first: 01 is the count minus one, then 09 and 05,
             // then 01 ^ 09 ^ 05 = 0D.
             const quint16 pages[2] = {5, 9};
             return p.EraseCommand(2, pages);
         },
         {ACK, ACK}, {0x43, 0xBC, 0x01, 0x09, 0x05, 0x0D}, 0},
        {"extended_erase_three_pages", [](UartProbe& p) {
             // Here the pages keep their order, each as two bytes with the high byte first, behind
             // a two-byte count minus one (00 02). The checksum is 02 ^ 01 ^ 02 ^ 03 ^ 10 = 0x12.
             const quint16 pages[3] = {0x0001, 0x0203, 0x1000};
             return p.ExtendedErasePages(3, pages);
         },
         {ACK, ACK}, {0x44, 0xBB, 0x00, 0x02, 0x00, 0x01, 0x02, 0x03, 0x10, 0x00, 0x02 ^ 0x01 ^ 0x02 ^ 0x03 ^ 0x10}, 0},
        {"erase_page_refused_at_end", [](UartProbe& p) { return p.BL_ErasePage(0, 5, 0); }, {ACK, NACK},
         {0x43, 0xBC, 0x00, 0x05, 0x05}, 20},

        // Protection
        {"readout_unprotect", [](UartProbe& p) { return p.BL_ReadoutUnprotect(); }, {ACK, ACK}, {0x92, 0x6D}, 0},
        {"readout_unprotect_second_refused", [](UartProbe& p) { return p.BL_ReadoutUnprotect(); }, {ACK, NACK},
         {0x92, 0x6D}, 20},
        {"readout_unprotect_silent_second", [](UartProbe& p) { return p.BL_ReadoutUnprotect(); }, {ACK},
         {0x92, 0x6D}, 20},
        {"readout_protect", [](UartProbe& p) { return p.BL_ReadoutProtect(); }, {ACK, ACK}, {0x82, 0x7D}, 0},
        {"readout_protect_refused", [](UartProbe& p) { return p.BL_ReadoutProtect(); }, {NACK}, {0x82, 0x7D}, 20},
        {"write_unprotect", [](UartProbe& p) { return p.BL_WriteUnprotect(); }, {ACK, ACK}, {0x73, 0x8C}, 0},
        {"write_unprotect_cnvm", [](UartProbe& p) { return p.BL_WriteUnprotectCNVM(); }, {ACK, ACK}, {0x75, 0x8A},
         0},
        {"readout_unprotect_single_ack", [](UartProbe& p) { return p.BL_ReadoutUnprotectSingleAck(); }, {ACK},
         {0x92, 0x6D}, 0},
        {"readout_protect_single_ack", [](UartProbe& p) { return p.BL_ReadoutProtectSingleAck(); }, {ACK},
         {0x82, 0x7D}, 0},
        {"write_unprotect_single_ack", [](UartProbe& p) { return p.BL_WriteUnprotectSingleAck(); }, {ACK},
         {0x73, 0x8C}, 0},
        {"write_unprotect_single_ack_refused", [](UartProbe& p) { return p.BL_WriteUnprotectSingleAck(); }, {NACK},
         {0x73, 0x8C}, 20},
        {"write_protect_two_sectors", [](UartProbe& p) { return p.BL_WriteProtect(2, kSectors.data()); },
         {ACK, ACK}, {0x63, 0x9C, 0x01, 0x01, 0x03, 0x01 ^ 0x01 ^ 0x03}, 0},
        {"write_protect_cnvm", [](UartProbe& p) { return p.BL_WriteProtectCNVM(2, kSectors.data()); }, {ACK, ACK},
         {0x65, 0x9A, 0x01, 0x01, 0x03, 0x03}, 0},
        {"write_protect_refused", [](UartProbe& p) { return p.BL_WriteProtect(2, kSectors.data()); }, {NACK},
         {0x63, 0x9C}, 20},
        {"write_protect_refused_at_end", [](UartProbe& p) { return p.BL_WriteProtect(2, kSectors.data()); },
         {ACK, NACK}, {0x63, 0x9C, 0x01, 0x01, 0x03, 0x03}, 20},
        {"write_protect_0_refused_before_sending", [](UartProbe& p) { return p.BL_WriteProtect(0, kSectors.data()); },
         {ACK}, {}, 20},
        {"write_protect_257_refused_before_sending", [](UartProbe& p) { return p.BL_WriteProtect(257, g_buf); },
         {ACK}, {}, 20},

        // Raw exchange
        {"send_and_receive", [](UartProbe& p) {
             const uchar cmd[2] = {0x01, 0xFE};
             // On input this is the reply length wanted. A complete five-byte reply gives the
             // result 1, not 0.
             int n = 5;
             return p.SendAndReceive(cmd, 2, g_buf, &n);
         },
         {{0x79, 0x22, 0x00, 0x00, 0x79}}, {0x01, 0xFE}, 1},
        {"send_and_receive_short_reply", [](UartProbe& p) {
             const uchar cmd[2] = {0x01, 0xFE};
             // Five bytes are wanted and two arrive, so the exchange fails with 20.
             int n = 5;
             return p.SendAndReceive(cmd, 2, g_buf, &n);
         },
         {{0x79, 0x22}}, {0x01, 0xFE}, 20},
        {"send_and_receive_no_reply_wanted", [](UartProbe& p) {
             const uchar cmd[1] = {0x7F};
             // With no reply wanted the call sends its byte and returns 0; the empty script shows
             // that silence is no error here.
             int n = 0;
             return p.SendAndReceive(cmd, 1, g_buf, &n);
         },
         {}, {0x7F}, 0},
        {"send_and_receive_reply_above_1024_refused", [](UartProbe& p) {
             const uchar cmd[1] = {0x7F};
             // One above the limit of 1024. The check has to come before the send and before any
             // store, since g_buf is far smaller than this length.
             int n = 1025;
             return p.SendAndReceive(cmd, 1, g_buf, &n);
         },
         {ACK}, {}, 20},
        {"send_and_receive_send_above_1024_refused", [](UartProbe& p) {
             // The sending side has the same limit of 1024; nothing may go out when it is
             // exceeded, not even a first part.
             static const Bytes big(1025, 0x00);
             int n = 1;
             return p.SendAndReceive(big.data(), 1025, g_buf, &n);
         },
         {ACK}, {}, 20},
    };
}

class ByteTable : public ::testing::TestWithParam<ByteCase> {
protected:
    // The recording switch and the record list are globals shared by the whole process, so each
    // row starts with recording off and an empty list, whatever ran before it.
    void SetUp() override
    {
        g_RecordTraffic = 0;
        g_TrafficRecords.clear();
    }
};

} // namespace

TEST_P(ByteTable, SendsExactlyTheseBytes)
{
    const ByteCase& c = GetParam();
    UartProbe p;
    // BL_Connect derives its short time-out from this value: 100 / 100 = 1 ms for an attempt.
    p.link->timeoutMs = 100;
    p.link->answer(c.script);
    // The operation has to run before sent() is read; a refused step shows as a frame that ends
    // there.
    EXPECT_EQ(c.op(p), c.result);
    EXPECT_EQ(p.link->sent(), c.sent);
}

// The row name becomes the suffix of the test name, as in
// Serial/ByteTable.SendsExactlyTheseBytes/connect_ack, so a single row can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Serial, ByteTable, ::testing::ValuesIn(byteTable()),
                         [](const ::testing::TestParamInfo<ByteCase>& info) { return std::string(info.param.name); });

TEST(SerialProtocol, SynchronisationShortensTheTimeOutAndRestoresIt)
{
    // The short time-out is a hundredth of the configured one and at least 1 ms: 250 gives 2,
    // while 99 and 0 would both give 0 and are raised to 1.
    struct Case { int configured; int shortened; };
    for (const Case c : {Case{1000, 10}, Case{15000, 150}, Case{250, 2}, Case{99, 1}, Case{0, 1}}) {
        SCOPED_TRACE(c.configured);
        UartProbe p;
        p.link->timeoutMs = c.configured;
        p.link->answer({{}, {0x42}, ACK});  // silent, unexpected, then in sync
        EXPECT_EQ(p.BL_Connect(), 0);
        // The third attempt answered: the line is drained before the time-out goes back.
        const int settle = std::max(c.configured / 10, 20);
        // A failed attempt puts the configured time-out back before the next one shortens it
        // again. After the late success the settle time-out comes in between, and the configured
        // value must be the last one set, or later commands would run with the short one.
        EXPECT_EQ(p.link->timeOuts(), (std::vector<int>{c.shortened, c.configured, c.shortened, c.configured,
                                                        c.shortened, settle, c.configured}));
        // Each attempt purges before it sends.
        ASSERT_GE(p.link->events.size(), 3u);
        // Shortening, purging and sending come in this order: a purge after the send could discard
        // the answer it is waiting for.
        EXPECT_EQ(p.link->events[0].kind, RecordingLink::TimeOutCall);
        EXPECT_EQ(p.link->events[1].kind, RecordingLink::ClearCall);
        EXPECT_EQ(p.link->events[2].kind, RecordingLink::WriteCall);
        EXPECT_EQ(p.link->events.back().kind, RecordingLink::TimeOutCall);
    }
}

// A sync attempt that timed out may still be answered: that late ACK is taken
// as the next attempt's answer, and the chip's answer to that attempt (NACK,
// it is already in sync) waits on the line. It must not become the first byte
// of the next command's reply.
TEST(SerialProtocol, LateSyncAnswersAreDrainedBeforeTheNextCommand)
{
    // One script for BL_Connect together with the extra reads it has to make after it got its
    // answer.
    struct Case {
        const char* what;
        Script script;
        int drainReads;  // reads after the sync's answer, the last one silent
    };
    // In the second row attempt one is silent, attempt two reads the late ACK, and the drain then
    // reads the NACK and a silent step: two reads. An answer to the first attempt leaves nothing
    // outstanding, so no drain read is demanded there.
    const Case cases[] = {
        {"first attempt answered: nothing to drain", {ACK}, 0},
        {"late ACK, then the second attempt's NACK", {{}, ACK, NACK, {}}, 2},
        {"late 00 79 after a silent attempt", {{}, {}, {0x00, 0x79}, NACK, {}}, 2},
        {"quiet after a late answer", {{}, ACK, {}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UartProbe p;
        p.link->timeoutMs = 1000;
        p.link->answer(c.script);
        ASSERT_EQ(p.BL_Connect(), 0);
        // Marks the end of the sync, so that the reads of the GET below are not counted as drain
        // reads.
        const size_t before = p.link->events.size();
        const Bytes syncs = p.link->sent();
        // After a late answer the loader may hold one of the extra sync bytes
        // as a command byte: the next command first brings it back in step
        // (the line quiet, a lone 0x7F unanswered, a second one refused).
        if (c.drainReads > 0)
            p.link->answer({{}, {}, {NACK}});
        // Queued behind the resync answers. If one stale byte were left over, GET would take it
        // for its ACK and fail.
        p.link->answer({GET_REPLY_HEAD, GET_REPLY_LIST});
        EXPECT_EQ(p.BL_GetCommand(), 0) << "the reply starts with the command's own ACK";
        const Bytes sent = p.link->sent();
        ASSERT_GE(sent.size(), 2u);
        // Looks at the last two bytes alone, because after a late answer the resynchronising 0x7F
        // bytes go out ahead of the command.
        EXPECT_EQ(Bytes(sent.end() - 2, sent.end()), (Bytes{0x00, 0xFF}));
        int reads = 0;
        for (size_t i = 0; i < before; ++i)
            reads += p.link->events[i].kind == RecordingLink::ReadCall;
        // An attempt sends one 0x7F and reads at least once, so the reads beyond the number of
        // sync bytes are the additional ones. The comparison below is a lower bound because an
        // attempt that meets 0x00 reads twice.
        const int syncReads = int(std::count(syncs.begin(), syncs.end(), uchar(0x7F)));
        EXPECT_GE(reads - syncReads, c.drainReads);
        // An empty script rules out that a late answer was skipped and would still wait on the
        // line.
        EXPECT_TRUE(p.link->script.empty()) << "every scripted byte was read";
    }
}

TEST(SerialProtocol, EraseCommandFollowsTheSeriesCode)
{
    // The series that erase with Erase (0x43); every other code, negative or
    // above the table included, uses Extended Erase (0x44).
    const std::set<int> legacy = {0, 1, 4, 6, 8, 11, 12, 13, 15, 23, 26, 31};
    // The range runs past both ends of the set, so negative codes and those above 31 are shown to
    // fall back to Extended Erase.
    for (int series = -3; series <= 40; ++series) {
        SCOPED_TRACE(series);
        const bool erase43 = legacy.count(series) != 0;
        UartProbe page;
        // Both forms take two ACKs, one for the command and one for the page list, so one script
        // serves either choice.
        page.link->answer({ACK, ACK});
        EXPECT_EQ(page.BL_ErasePage(0x08000C00u, 3, series), 0);
        // Page 3 in both forms: count minus one, page and XOR are 00 03 03 with one-byte fields
        // and 00 00 00 03 03 with two-byte fields.
        const Bytes pageBytes =
            erase43 ? Bytes{0x43, 0xBC, 0x00, 0x03, 0x03} : Bytes{0x44, 0xBB, 0x00, 0x00, 0x00, 0x03, 0x03};
        EXPECT_EQ(page.link->sent(), pageBytes);
        // Mass erase makes the same choice (the extended form pauses 200 ms,
        // so the byte table covers it for a few codes only).
        if (erase43) {
            // A second probe keeps the bytes of the page erase out of the comparison.
            UartProbe mass;
            mass.link->answer({ACK, ACK});
            EXPECT_EQ(mass.BL_MassErase(series), 0);
            EXPECT_EQ(mass.link->sent(), (Bytes{0x43, 0xBC, 0xFF, 0x00}));
        }
    }
}

namespace {

// The link calls of one exchange in short: C purge, T<ms> time-out, W write
// (back-to-back writes of one step count once), R read.
std::string linkTrace(const RecordingLink& link)
{
    // Turns the recorded events into one line of text, so a wrong order shows up as a readable
    // string difference.
    std::string out;
    std::string last;
    for (const RecordingLink::Event& e : link.events) {
        std::string t;
        switch (e.kind) {
        case RecordingLink::ClearCall: t = "C"; break;
        // The value is part of the token: T1 and T100 are different steps.
        case RecordingLink::TimeOutCall: t = "T" + std::to_string(e.value); break;
        case RecordingLink::WriteCall: t = "W"; break;
        case RecordingLink::ReadCall: t = "R"; break;
        // An event kind without a letter appears as ? and makes the comparison fail instead of
        // dropping out of the trace.
        default: t = "?"; break;
        }
        // Keeps the trace independent of how many writes a step is split into: C W W R becomes C W
        // R. Repeated reads are kept, since their number is part of the exchange.
        if (t == "W" && last == "W")
            continue;
        out += (out.empty() ? "" : " ") + t;
        last = t;
    }
    return out;
}

struct TraceCase {
    const char* name;
    std::function<int(UartProbe&)> op;
    Script script;
    // For example, T1 C W R T100 means: shorten the time-out to 1 ms, purge, send, read the
    // answer, restore 100 ms.
    const char* trace;
};

} // namespace

// Purges sit where no reply can be in flight, and the time-outs are the ones
// the exchange needs: a purge after an ACK was awaited but before it was read
// would throw the chip's answer away on a real line.
TEST(SerialProtocol, PurgesAndTimeOutsOfEachExchange)
{
    // Where purges belong shows best in read: the one in the middle comes after the address ACK
    // has been read and before the count is sent, when the chip owes no answer. Readout unprotect
    // purges ahead of its command and not between its two reads, because the second ACK may
    // already be on its way.
    const std::vector<TraceCase> cases = {
        {"connect", [](UartProbe& p) { return p.BL_Connect(); }, {ACK}, "T1 C W R T100"},
        {"connect_00_then_ack", [](UartProbe& p) { return p.BL_Connect(); }, {{0x00}, ACK}, "T1 C W R R T100"},
        {"get", [](UartProbe& p) { return p.BL_GetCommand(); }, {{0x79, 0x01}, {0x31, 0x11, 0x79}}, "W R R"},
        {"get_id", [](UartProbe& p) { return p.BL_GetID(g_buf); }, {ACK, {0x02}, {0x04, 0x10}, ACK},
         "C T100 W R R R R"},
        {"read", [](UartProbe& p) { return p.BL_READ(0x08000000u, 2, g_buf); }, {ACK, ACK, {0x79, 1, 2}},
         "W R W R C W R"},
        {"write", [](UartProbe& p) { return p.BL_WRITE(0x08000000u, 4, kData5.data(), 0); }, {ACK, ACK, ACK},
         "C W R C W R W R"},
        {"go", [](UartProbe& p) { return p.BL_JumpToRun(0x08000000u); }, {ACK, ACK}, "W R W R"},
        {"erase", [](UartProbe& p) { return p.BL_MassErase(0); }, {ACK, ACK}, "W R W R"},
        {"extended_erase", [](UartProbe& p) { return p.BL_MassErase(2); }, {ACK, ACK}, "W R W R"},
        {"readout_unprotect", [](UartProbe& p) { return p.BL_ReadoutUnprotect(); }, {ACK, ACK}, "C W R R"},
        {"readout_protect", [](UartProbe& p) { return p.BL_ReadoutProtect(); }, {ACK, ACK}, "C W R R"},
        {"write_unprotect", [](UartProbe& p) { return p.BL_WriteUnprotect(); }, {ACK, ACK}, "C W R R"},
        {"write_unprotect_cnvm", [](UartProbe& p) { return p.BL_WriteUnprotectCNVM(); }, {ACK, ACK}, "C W R R"},
        {"readout_unprotect_single", [](UartProbe& p) { return p.BL_ReadoutUnprotectSingleAck(); }, {ACK}, "C W R"},
        {"readout_protect_single", [](UartProbe& p) { return p.BL_ReadoutProtectSingleAck(); }, {ACK}, "C W R"},
        {"write_unprotect_single", [](UartProbe& p) { return p.BL_WriteUnprotectSingleAck(); }, {ACK}, "C W R"},
        {"write_protect", [](UartProbe& p) { return p.BL_WriteProtect(2, kSectors.data()); }, {ACK, ACK}, "W R W R"},
    };
    for (const TraceCase& c : cases) {
        SCOPED_TRACE(c.name);
        UartProbe p;
        // The T values in the table depend on this setting: T100 is the restored value and T1 a
        // hundredth of it.
        p.link->timeoutMs = 100;
        p.link->answer(c.script);
        // A successful result makes sure the trace covers the whole exchange and not one that was
        // cut short.
        EXPECT_EQ(c.op(p), 0);
        EXPECT_EQ(linkTrace(*p.link), c.trace);
    }
}

TEST(SerialProtocol, GetIdStoresTheAnnouncedBytesOnly)
{
    UartProbe p;
    // Longer than the eight bytes an ID may have, so that the bytes behind it can be checked for
    // stray stores.
    uchar id[12];
    std::fill(std::begin(id), std::end(id), 0xEE);
    p.link->answer({ACK, {0x02}, {0x04, 0x10}, ACK});
    ASSERT_EQ(p.BL_GetID(id), 0);
    EXPECT_EQ(id[0], 0x04);
    EXPECT_EQ(id[1], 0x10);
    // The 0xEE fill survives behind the two announced bytes, so a short ID does not clear or fill
    // the rest of the buffer.
    EXPECT_EQ(id[2], 0xEE);

    std::fill(std::begin(id), std::end(id), 0xEE);
    p.link->answer({ACK, {0x08}, ID8, ACK});
    ASSERT_EQ(p.BL_GetID(id), 0);
    EXPECT_EQ(Bytes(id, id + 8), ID8);
    // The first byte after a full eight-byte ID must be untouched, because callers may pass a
    // buffer of just eight bytes.
    EXPECT_EQ(id[8], 0xEE);

    // An announced count beyond the 8-byte buffer stores nothing.
    std::fill(std::begin(id), std::end(id), 0xEE);
    // The announced count is 12 and twelve bytes do follow, so the refusal comes from the count
    // and not from a short reply.
    p.link->answer({ACK, {0x0C}, seq(1, 12), ACK});
    EXPECT_EQ(p.BL_GetID(id), 20);
    // Compares the full array: a version that stored the first eight bytes before it refused the
    // reply would fail here.
    EXPECT_EQ(Bytes(id, id + 12), Bytes(12, 0xEE));
}

TEST(SerialProtocol, ReadCopiesTheDataAfterTheAck)
{
    UartProbe p;
    // Eight zero bytes for a four-byte read; the fifth one is checked to be still 0 afterwards.
    uchar buf[8] = {};
    // The ACK and the data arrive in one chunk, so the first byte has to be dropped and the copy
    // must start at the second.
    p.link->answer({ACK, ACK, {0x79, 9, 8, 7, 6}});
    ASSERT_EQ(p.BL_READ(0x20000000u, 4, buf), 0);
    EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{9, 8, 7, 6, 0}));
}

TEST(SerialProtocol, WriteSendsOneFramePerStepAndPausesBeforeTheLastAck)
{
    UartProbe p;
    p.link->answer({ACK, ACK, ACK});
    // 240 is a multiple of four, so no pad bytes disturb the size check below.
    ASSERT_EQ(p.BL_WRITE(0x08000000u, 240, kData256.data(), 0), 0);
    // Command, address, then count + data + checksum: three writes for 252 wire bytes.
    EXPECT_EQ(p.link->count(RecordingLink::WriteCall), 3);
    // Command 2, address with checksum 5, count 1, data 240 and checksum 1 add up to 249 bytes.
    EXPECT_EQ(p.link->sent().size(), 2u + 5u + 1u + 240u + 1u);

    // A fresh probe for the timed write, whose last argument is a pause of 120 ms.
    UartProbe q;
    q.link->answer({ACK, ACK, ACK});
    QElapsedTimer t;
    t.start();
    ASSERT_EQ(q.BL_WRITE(0x08000000u, 4, kData256.data(), 120), 0);
    // Just the lower bound is checked; how much longer the call takes depends on the load of the
    // machine.
    EXPECT_GE(t.elapsed(), 120);
}

namespace {

struct RecordCase {
    const char* name;
    std::function<int(UartProbe&)> op;
    Script script;
    // The first number of a record is the direction, 0 for sent and 1 for received; the bytes
    // follow it.
    std::vector<TrafficRecord> records;
};

} // namespace

TEST(SerialProtocol, TrafficRecordsWhileRecordingIsOn)
{
    // The records follow the protocol's own steps and are not a copy of the wire. In write_5 the
    // five data bytes appear without their pads, while the recorded checksum does cover them. In
    // extended_erase_page the page bytes 01 02 go out but are not recorded; the count bytes and
    // the checksum are. Read, write and both erase forms record, and the rows named not_recorded
    // expect an empty list.
    const std::vector<RecordCase> cases = {
        {"connect", [](UartProbe& p) { return p.BL_Connect(); }, {{0x00}, ACK},
         {{0, 0x7F}, {1, 0x00}, {1, 0x79}}},
        {"get", [](UartProbe& p) { return p.BL_GetCommand(); }, {{0x79, 0x01}, {0x31, 0x11, 0x79}},
         {{0, 0x00, 0xFF}, {1, 0x79, 0x01}, {1, 0x31, 0x11, 0x79}}},
        {"read_2", [](UartProbe& p) { return p.BL_READ(0x08000000u, 2, g_buf); }, {ACK, ACK, {0x79, 0xAA, 0xBB}},
         {{0, 0x11, 0xEE},
          {1, 0x79},
          {0, 0x08, 0x00, 0x00, 0x00, 0x08},
          {1, 0x79},
          {0, 0x01},
          {0, 0xFE},
          {1, 0x79, 0xAA, 0xBB}}},
        {"write_5", [](UartProbe& p) { return p.BL_WRITE(0x08000400u, 5, kData5.data(), 0); }, {ACK, ACK, ACK},
         {{0, 0x31, 0xCE},
          {1, 0x79},
          {0, 0x08},
          {0, 0x00},
          {0, 0x04},
          {0, 0x00},
          {0, 0x0C},
          {1, 0x79},
          {0, 0x07},
          {0, 0x11, 0x22, 0x33, 0x44, 0x55},
          {0, xorOf(kWrite5Block)},
          {1, 0x79}}},
        {"erase_page_legacy", [](UartProbe& p) { return p.BL_ErasePage(0, 5, 0); }, {ACK, ACK},
         {{0, 0x43}, {0, 0xBC}, {1, 0x79}, {0, 0x00}, {0, 0x05}, {0, 0x05}, {1, 0x79}}},
        {"mass_erase_legacy", [](UartProbe& p) { return p.BL_MassErase(23); }, {ACK, ACK},
         {{0, 0x43}, {0, 0xBC}, {1, 0x79}, {0, 0xFF}, {0, 0x00}, {1, 0x79}}},
        {"extended_erase_page", [](UartProbe& p) { return p.BL_ErasePage(0, 0x0102, 2); }, {ACK, ACK},
         {{0, 0x44}, {0, 0xBB}, {1, 0x79}, {0, 0x00}, {0, 0x00}, {0, 0x03}, {1, 0x79}}},
        {"extended_erase_special", [](UartProbe& p) { return p.BL_MassErase(2); }, {ACK, ACK},
         {{0, 0x44}, {0, 0xBB}, {1, 0x79}, {0, 0xFF, 0xFF, 0x00}, {1, 0x79}}},
        {"readout_unprotect", [](UartProbe& p) { return p.BL_ReadoutUnprotect(); }, {ACK, ACK},
         {{0, 0x92}, {0, 0x6D}, {1, 0x79}, {1, 0x79}}},
        {"readout_unprotect_single_ack", [](UartProbe& p) { return p.BL_ReadoutUnprotectSingleAck(); }, {ACK},
         {{0, 0x92}, {0, 0x6D}, {1, 0x79}}},
        {"readout_protect_not_recorded", [](UartProbe& p) { return p.BL_ReadoutProtect(); }, {ACK, ACK}, {}},
        {"get_id_not_recorded", [](UartProbe& p) { return p.BL_GetID(g_buf); }, {ACK, {0x01}, {0x04}, ACK}, {}},
        {"go_not_recorded", [](UartProbe& p) { return p.BL_JumpToRun(0x08000000u); }, {ACK, ACK}, {}},
        {"send_and_receive", [](UartProbe& p) {
             const uchar cmd[2] = {0x01, 0xFE};
             // The raw exchange leaves one record per direction, holding the full command and the
             // full reply.
             int n = 5;
             return p.SendAndReceive(cmd, 2, g_buf, &n);
         },
         {{0x79, 0x22, 0x00, 0x00, 0x79}}, {{0, 0x01, 0xFE}, {1, 0x79, 0x22, 0x00, 0x00, 0x79}}},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops records left by an earlier test, since the list is global.
        g_TrafficRecords.clear();
        g_RecordTraffic = 1;
        UartProbe p;
        p.link->answer(c.script);
        c.op(p);
        // Switched off before the comparison, so that the second half of the loop runs with
        // recording off.
        g_RecordTraffic = 0;
        // takeAll also empties the list, which is why the size check after the second run can
        // expect 0.
        EXPECT_EQ(g_TrafficRecords.takeAll(), c.records);

        // Off: nothing is recorded.
        UartProbe q;
        q.link->answer(c.script);
        c.op(q);
        EXPECT_EQ(g_TrafficRecords.size(), 0u);
    }
}

namespace {

// Receives log messages through a Qt slot and keeps them for comparison. Because this Q_OBJECT
// class is defined in a .cpp file, the generated test_uart_bytes.moc has to be included at the end
// of it.
class LogWriter : public QObject {
    Q_OBJECT
public:
    // lines and levels grow together, so the same index in both belongs to the same message.
    QStringList lines;
    QList<int> levels;

    // Installs itself and drops whatever earlier tests of this process left waiting.
    void install()
    {
        // The leading 1 is the prefix Qt's SLOT() macro puts before a signature. The text has to
        // match the slot's parameter types, as the connection is looked up by name at run time.
        Logger::instance().installLogWriter(this, "1onLogWrite(int, LogContext, QString)");
        Logger::instance().loggerStart();
        // Several short rounds of the event loop let messages that are already waiting arrive, so
        // that clear() removes them and the line counts of the tests start at zero.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        lines.clear();
        levels.clear();
    }
public slots:
    // Runs when a message is delivered, which is why the tests below turn the event loop before
    // they look at the lists.
    void onLogWrite(int level, LogContext, QString message)
    {
        levels << level;
        lines << message;
    }
};

} // namespace

TEST(SerialProtocol, LogLinesOfReadWriteAndGo)
{
    LogWriter writer;
    // Installed before the first operation; earlier lines would be missing from the comparison.
    writer.install();
    UartProbe p;
    p.link->answer({ACK, ACK, {0x79, 1, 2, 3, 4}});
    ASSERT_EQ(p.BL_READ(0x08000000u, 4, g_buf), 0);
    // The NACK to the data block still gives a log line, with 0x1F as its value, while the write
    // itself returns 20.
    p.link->answer({ACK, ACK, NACK});
    ASSERT_EQ(p.BL_WRITE(0x08000000u, 4, kData5.data(), 0), 20);
    p.link->answer({ACK, ACK});
    ASSERT_EQ(p.BL_JumpToRun(0x08000000u), 0);
    // Refused at the command, this read ends after one step and adds one line instead of three.
    p.link->answer({NACK});
    ASSERT_EQ(p.BL_READ(0x08000000u, 4, g_buf), 36);

    QElapsedTimer t;
    t.start();
    // Nine lines are due: three for the read, three for the write, two for the go and one for the
    // refused read. The ten-second limit turns a lost line into a failed comparison instead of an
    // endless loop.
    while (writer.lines.size() < 9 && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const QStringList expected = {
        "[UART_BLProtocol:BL_READ]:The return value of the READ_CMD is 0x79",
        "[UART_BLProtocol:BL_READ]:The return value of the Address_CMD is 0x79",
        "[UART_BLProtocol:BL_READ]:The return value of the DataLength_CMD is 0x79",
        "[UART_BLProtocol::BL_WRITE]:The return value of the WRITE_CMD is 0x79",
        "[UART_BLProtocol::BL_WRITE]:The return value of the Address_CMD is 0x79",
        "[UART_BLProtocol::BL_WRITE]:The return value of the Writedata_CMD is 0x1F",
        "[UART_BLProtocol::BL_JumpToRun]:The return value of the GO_CMD is 0x79",
        "[UART_BLProtocol::BL_JumpToRun]:The return value of the Address_CMD is 0x79",
        "[UART_BLProtocol:BL_READ]:The return value of the READ_CMD is 0x1F",
    };
    // Compares texts and order, so the lines must arrive in the sequence in which the steps ran.
    EXPECT_EQ(writer.lines, expected);
    // A reply of 0x1F is logged at the same level as an ACK: the line reports what the chip
    // answered.
    for (int level : writer.levels)
        EXPECT_EQ(level, LogInfo);
}

TEST(SerialProtocol, RefusedInputIsLoggedAsAnError)
{
    LogWriter writer;
    writer.install();
    UartProbe p;
    // Series 23 erases with the one-byte page form, whose highest page is 255, so 300 cannot be
    // expressed.
    EXPECT_EQ(p.BL_ErasePage(0, 300, 23), 20);
    QElapsedTimer t;
    t.start();
    // Waits for the first message, again with a limit so that a missing one fails the test.
    while (writer.lines.isEmpty() && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Ends the test if the count is wrong, since the next lines index the first entry.
    ASSERT_EQ(writer.lines.size(), 1);
    EXPECT_EQ(writer.levels[0], LogError);
    // The message has to name the refused page number; its remaining wording is left open.
    EXPECT_TRUE(writer.lines[0].contains("300"));
    // The page number is checked ahead of any use of the link, so not even a purge or a time-out
    // call is recorded.
    EXPECT_TRUE(p.link->events.empty());
}

#include "test_uart_bytes.moc"
