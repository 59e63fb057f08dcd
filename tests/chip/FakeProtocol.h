/*
 * Stands in for a boot loader so that chip code can run without a device. An overridden command
 * usually goes through record(), which logs it, lets answer force a failure and then runs after;
 * only when the status is 0 do reads copy from memory and writes change it. Tests set the verdict
 * fields, memory and hooks first, run the chip code, then inspect calls, callsOf(), ops() or
 * peek(). FakeLink plays the same part for the transport below and accepts everything.
 */
#pragma once
// A boot-loader protocol that records every call the chip object makes and
// answers from a small memory, so the chip's chunking, routing and edits can
// be checked call by call.
#include "protocol/FuntionProtocolAbstract.h"

#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// One logged command. The numeric fields are reused by operation: ErasePage puts the page in
// length and the series in extra, while WRITE puts its byte count and its delay there.
struct FakeCall {
    FakeCall(std::string o, uint32_t a = 0, int64_t l = 0, int64_t e = 0, std::vector<uint8_t> d = {})
        : op(std::move(o)), address(a), length(l), extra(e), data(std::move(d))
    {
    }
    std::string op;
    uint32_t address = 0;
    int64_t length = 0; // or count / page / series, by op
    int64_t extra = 0;  // page index, series code, delay
    std::vector<uint8_t> data;

    // The data bytes take no part, so two writes of different contents to the same place compare
    // equal. Check data separately where the contents matter.
    bool operator==(const FakeCall& o) const
    {
        return op == o.op && address == o.address && length == o.length && extra == o.extra;
    }
};

// Lets a failed comparison print readable calls. The stream goes back to decimal after the
// address, so a read of 240 bytes shows as READ(0x8000000, 240, 0).
inline std::ostream& operator<<(std::ostream& os, const FakeCall& c)
{
    return os << c.op << "(0x" << std::hex << c.address << std::dec << ", " << c.length << ", " << c.extra << ")";
}

// A link that only remembers the time-outs it was given.
class FakeLink : public InterfaceAbstract {
public:
    bool Open() override { return true; }
    void Close() override {}
    bool IsLinkHeld() override { return false; }
    bool SetTimeOut(int ms) override
    {
        timeouts.push_back(ms);
        return true;
    }
    void Clear() override {}
    // Claims that everything was sent, while Read delivers nothing; no traffic passes through this
    // link.
    int Write(int len, const uchar*) override { return len; }
    int Read(int, uchar*) override { return 0; }
    std::vector<int> timeouts;
};

class FakeProtocol : public FuntionProtocolAbstract {
public:
    // down and up become the base class's transfer sizes, so small values make the chip code split
    // its work into more calls. destroyed, if given, must outlive this object.
    explicit FakeProtocol(int down = 240, int up = 240, int* destroyed = nullptr) : m_destroyed(destroyed)
    {
        downloadSize = down;
        uploadSize = up;
    }
    // The counter lets a test see that the owner really deleted the protocol, and how often.
    ~FakeProtocol() override
    {
        if (m_destroyed)
            ++*m_destroyed;
    }

    std::vector<FakeCall> calls;
    // Answer for a call: return a non-zero status to fail it. Runs after the
    // call is recorded and before data moves.
    std::function<uchar(const FakeCall&)> answer;
    // Called after each recorded call (e.g. to set the stop request).
    std::function<void(const FakeCall&)> after;
    // Memory the reads come from and the writes go to; unknown bytes read 0xFF.
    std::map<uint32_t, uint8_t> memory;
    // BL_GetID copies at most eight of these bytes; a shorter id leaves the rest of the caller's
    // buffer untouched.
    std::vector<uint8_t> id{0x04, 0x10, 0, 0, 0, 0, 0, 0};
    // Returned when answer does not force another status. Since answer cannot force 0, a test that
    // wants 0 from this check must set it here.
    uchar eraseCommandVerdict = 1;
    uchar readableVerdict = 0;
    // What the protection check's trial reads find, one entry per trial
    // (empty: the base, from readableVerdict); a line fault says "fault #n".
    std::vector<TrialRead> trials;
    // BL_Resynchronise's status; the base's 20 (no such exchange) by default.
    uchar resyncStatus = 20;
    uchar protectionState = 1;
    int bootBoundary = 0x08004000;

    void poke(uint32_t address, const std::vector<uint8_t>& bytes)
    {
        for (size_t i = 0; i < bytes.size(); ++i)
            memory[address + uint32_t(i)] = bytes[i];
    }
    // Starts from 0xFF, so bytes that were never written read like erased flash. Looking them up
    // with find keeps the map unchanged.
    std::vector<uint8_t> peek(uint32_t address, size_t n) const
    {
        std::vector<uint8_t> out(n, 0xFF);
        for (size_t i = 0; i < n; ++i) {
            auto it = memory.find(address + uint32_t(i));
            if (it != memory.end())
                out[i] = it->second;
        }
        return out;
    }
    // Copies the matching calls in the order they were made. The name must match exactly: "WRITE"
    // and "WriteBlock" are different operations.
    std::vector<FakeCall> callsOf(const std::string& op) const
    {
        std::vector<FakeCall> out;
        for (const FakeCall& c : calls)
            if (c.op == op)
                out.push_back(c);
        return out;
    }
    std::vector<std::string> ops() const
    {
        std::vector<std::string> out;
        for (const FakeCall& c : calls)
            out.push_back(c.op);
        return out;
    }

    uchar BL_Connect() override { return record({"Connect"}); }
    uchar BL_GetCommand() override { return record({"GetCommand"}); }
    uchar BL_CheckEraseCommand() override { return record({"CheckEraseCommand"}, eraseCommandVerdict); }
    uchar BL_GetID(uchar* out) override
    {
        const uchar st = record({"GetID"});
        if (st == 0)
            std::memcpy(out, id.data(), std::min<size_t>(8, id.size()));
        return st;
    }
    uchar BL_CheckReadable() override { return record({"CheckReadable"}, readableVerdict); }
    TrialRead BL_TrialRead(QString* what) override
    {
        if (trials.empty())
            return FuntionProtocolAbstract::BL_TrialRead(what);
        // Counted before this call is recorded, so the first trial gets index 0. Once the list is
        // used up its last entry repeats: with two entries, the third call has n = 2 and takes
        // trials.back().
        const size_t n = callsOf("TrialRead").size();
        // The status is dropped, so answer can observe a trial but not change what it finds.
        record({"TrialRead"});
        const TrialRead t = n < trials.size() ? trials[n] : trials.back();
        if (t == TrialRead::LineFault && what)
            *what = QStringLiteral("fault #%1").arg(n + 1);
        return t;
    }
    uchar BL_Resynchronise() override { return record({"Resynchronise"}, resyncStatus); }
    uchar BL_ReadoutUnprotect() override { return record({"ReadoutUnprotect"}); }
    uchar BL_ReadoutProtect() override { return record({"ReadoutProtect"}); }
    uchar BL_WriteUnprotect() override { return record({"WriteUnprotect"}); }
    uchar BL_WriteUnprotectCNVM() override { return record({"WriteUnprotectCNVM"}); }
    // The bytes are copied because the caller's buffer may be gone when the test looks at them; s
    // must hold count bytes.
    uchar BL_WriteProtect(int count, const uchar* s) override
    {
        return record({"WriteProtect", 0, count, 0, std::vector<uint8_t>(s, s + count)});
    }
    uchar BL_WriteProtectCNVM(int count, const uchar* s) override
    {
        return record({"WriteProtectCNVM", 0, count, 0, std::vector<uint8_t>(s, s + count)});
    }
    // The erase commands are only recorded. memory keeps its contents, so a later read still
    // returns the old bytes unless the test changes them.
    uchar BL_MassErase(int series) override { return record({"MassErase", 0, series}); }
    uchar BL_EraseFullRRAM(int series) override { return record({"EraseFullRRAM", 0, series}); }
    uchar BL_EraseAllFlash(int series) override { return record({"EraseAllFlash", 0, series}); }
    uchar BL_EraseBank0(int series) override { return record({"EraseBank0", 0, series}); }
    uchar BL_EraseBank1(int series) override { return record({"EraseBank1", 0, series}); }
    uchar BL_EraseDFlash(int series) override { return record({"EraseDFlash", 0, series}); }
    uchar BL_ErasePage(uint address, int page, int series) override
    {
        return record({"ErasePage", address, page, series});
    }
    uchar BL_GetBootBoundary(int* address) override
    {
        const uchar st = record({"GetBootBoundary"});
        // On failure the caller's value stays as it was, and a null pointer is accepted.
        if (st == 0 && address)
            *address = bootBoundary;
        return st;
    }
    uchar BL_EraseRange(uint address, uint length) override { return record({"EraseRange", address, length}); }
    uchar BL_GetProtectionState() override { return record({"GetProtectionState"}, protectionState); }
    uchar BL_IapReserved24() override { return record({"IapReserved24"}); }
    uchar BL_READ(uint address, int len, uchar* buf) override
    {
        const uchar st = record({"READ", address, len});
        if (st == 0)
            copyOut(address, len, buf);
        return st;
    }
    uchar BL_WRITE(uint address, int len, const uchar* data, int delayMs) override
    {
        const uchar st = record({"WRITE", address, len, delayMs, std::vector<uint8_t>(data, data + len)});
        // A write that was made to fail leaves memory as it was, so a test can tell from peek()
        // which blocks arrived.
        if (st == 0)
            poke(address, std::vector<uint8_t>(data, data + len));
        return st;
    }
    uchar BL_WriteBlock(uint address, int len, const uchar* data) override
    {
        const uchar st = record({"WriteBlock", address, len, 0, std::vector<uint8_t>(data, data + len)});
        if (st == 0)
            poke(address, std::vector<uint8_t>(data, data + len));
        return st;
    }
    uchar BL_ReadBlock(uint address, int len, uchar* buf) override
    {
        const uchar st = record({"ReadBlock", address, len});
        if (st == 0)
            copyOut(address, len, buf);
        return st;
    }
    uchar BL_JumpToRun(uint address) override { return record({"JumpToRun", address}); }

private:
    // call is a separate copy, not a reference into calls, so it stays valid if a hook issues
    // further commands or clears the log.
    uchar record(FakeCall call, uchar normal = 0)
    {
        calls.push_back(call);
        uchar st = normal;
        if (answer) {
            // Zero means no objection and keeps the normal status, which may itself be non-zero.
            const uchar forced = answer(call);
            if (forced != 0)
                st = forced;
        }
        // Runs even when the call fails, and before the caller moves any data: during a WRITE it
        // still sees the old memory.
        if (after)
            after(call);
        return st;
    }
    // buf must have room for len bytes, and len must not be negative, since it is converted to an
    // unsigned size.
    void copyOut(uint32_t address, int len, uchar* buf) const
    {
        const std::vector<uint8_t> bytes = peek(address, size_t(len));
        std::memcpy(buf, bytes.data(), bytes.size());
    }
    // Belongs to the test; null when nobody counts.
    int* m_destroyed = nullptr;
};
