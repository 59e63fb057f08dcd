#pragma once
// Internals shared by the registry and the module commands.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "adapter/NamedLock.h"

namespace vexa_adapter {

constexpr int kInterfaceNumber = 0;
constexpr uint8_t kEndpointOut = 0x01;
constexpr uint8_t kEndpointIn = 0x81;
constexpr size_t kHeaderSize = 10;
constexpr size_t kFirstInSize = 512;
constexpr size_t kFirstInData = kFirstInSize - kHeaderSize;  // 502
constexpr size_t kMaxFrame = 22528;
constexpr size_t kMaxPayload = kMaxFrame - 6;
constexpr size_t kMaxReplyData = 22528;

// Where the reply data of a transaction go.
struct ReplySink {
    uint8_t* buf = nullptr;  // null with drop: the data are read and thrown away
    size_t capacity = 0;     // bytes buf holds; a longer reply is refused
    bool drop = false;

    static ReplySink dropped() { return {nullptr, 0, true}; }
    static ReplySink into(void* b, size_t cap) { return {static_cast<uint8_t*>(b), b ? cap : 0, false}; }
};

// One request/reply exchange with an open adapter. Returns the reply's data
// length, -1 on failure, -2 when the reply is longer than allowed or than
// the sink holds. The caller holds the (serial, channel) lock.
int sendCommand(const char* serial, uint8_t module, uint8_t channel, uint16_t command, const uint8_t* payload,
                size_t payloadLength, int* status, const ReplySink& sink);

// The lock that guards (serial, channel), held for a scope. When no lock
// exists the scope is unguarded; when the lock cannot be had in time, ok()
// is false and the call must fail without touching the adapter.
class ScopedAdapterLock {
public:
    ScopedAdapterLock(const char* serial, uint8_t channel);
    ~ScopedAdapterLock();
    ScopedAdapterLock(const ScopedAdapterLock&) = delete;
    ScopedAdapterLock& operator=(const ScopedAdapterLock&) = delete;
    bool ok() const { return m_ok; }

private:
    std::shared_ptr<NamedLock> m_lock;
    bool m_ok = true;
};

}  // namespace vexa_adapter
