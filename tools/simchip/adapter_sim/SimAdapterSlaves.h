#pragma once
// Targets on the simulated adapter's module channels, each speaking the chip
// side of a boot loader to a SimTarget:
//
//     SimTarget chip;
//     auto spi = std::make_shared<SimSpiSlave>(chip);
//     adapter->attach(VEXAUSBADAPTER_MODULE_SPI, 0, spi);
//
// - SimSpiSlave: the SPI boot loader behind mode-0 write-read exchanges. The
//   MISO byte of an exchange is what the slave has queued (idle 0xFF when
//   nothing); while it is busy it answers filler 0xA5 for busyPolls()
//   exchanges before each ACK or NACK. MOSI bytes of exchanges in which the
//   slave talked are the host's polls and are not heard.
// - SimIicSlave: the I2C boot loader at a 7-bit slave address; a write is
//   heard whole (reply bytes the host left unread are dropped first), a read of n bytes takes n queued bytes (too few: the read
//   fails with a status, as a slave that does not answer).
// - SimUartPassthrough: the adapter's UART wired to a serial line (a
//   SimSerialBootloader's pseudo-terminal): writes go out on it, reads wait
//   up to the request's time-out for bytes.
//
// Every slave can be told to answer its nth request from now with a given
// reply (a wrong command echo, an error status) instead of serving it.
#include "tools/simchip/SimTarget.h"
#include "tools/simchip/adapter_sim/SimAdapterBackend.h"
#include "tools/simchip/adapter_sim/SimBootEngine.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

class SimSlaveFaults {
public:
    // The nth request from now (1: the next) gets reply instead of service.
    void replaceNth(int nth, SimAdapterReply reply);
    void clear();
    int requestsSeen() const { return m_seen.load(); }

protected:
    // Counts a request; true with *reply set when a fault takes it.
    bool take(SimAdapterReply* reply);

private:
    std::mutex m_mutex;
    std::map<int, SimAdapterReply> m_faults;  // key: request number
    std::atomic<int> m_seen{0};
};

class SimSpiSlave : public SimAdapterChannel, public SimSlaveFaults {
public:
    static constexpr uint8_t kFiller = 0xA5;
    static constexpr uint8_t kIdle = 0xFF;

    explicit SimSpiSlave(SimTarget& target);
    SimAdapterReply handle(const SimAdapterRequest& request) override;

    SimBootEngine& engine() { return m_engine; }
    // Filler exchanges before each ACK or NACK (default 2).
    void setBusyPolls(long long polls) { m_busyPolls = polls; }
    long long busyPolls() const { return m_busyPolls.load(); }
    uint64_t exchanges() const { return m_exchanges.load(); }
    bool configured() const { return m_configured.load(); }

private:
    uint8_t exchange(uint8_t mosi);

    SimBootEngine m_engine;
    std::mutex m_mutex;  // one exchange at a time
    std::atomic<long long> m_busyPolls{2};
    long long m_busyLeft = -1;  // fillers still due before the queued status byte
    std::atomic<uint64_t> m_exchanges{0};
    std::atomic<bool> m_configured{false};
};

class SimIicSlave : public SimAdapterChannel, public SimSlaveFaults {
public:
    static constexpr uint32_t kAddressNack = 0x02;
    static constexpr uint32_t kNoData = 0x03;

    explicit SimIicSlave(SimTarget& target, uint16_t slaveAddress = 0x38);
    SimAdapterReply handle(const SimAdapterRequest& request) override;

    SimBootEngine& engine() { return m_engine; }
    bool configured() const { return m_configured.load(); }

private:
    SimBootEngine m_engine;
    const uint16_t m_address;
    std::mutex m_mutex;
    std::atomic<bool> m_configured{false};
};

class SimUartPassthrough : public SimAdapterChannel, public SimSlaveFaults {
public:
    explicit SimUartPassthrough(std::string linePath);
    ~SimUartPassthrough() override;
    SimUartPassthrough(const SimUartPassthrough&) = delete;
    SimUartPassthrough& operator=(const SimUartPassthrough&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    SimAdapterReply handle(const SimAdapterRequest& request) override;

    uint32_t baudRate() const { return m_baud.load(); }
    // The time-out of the last read request, as the adapter received it.
    uint32_t lastReadTimeOutMs() const { return m_lastReadTimeOut.load(); }

private:
    std::mutex m_mutex;
    int m_fd = -1;
    std::atomic<uint32_t> m_baud{0};
    std::atomic<uint32_t> m_lastReadTimeOut{0};
};
