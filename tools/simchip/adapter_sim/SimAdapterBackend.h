#pragma once
// A simulated USB bus with the maker's adapters on it, to run the adapter
// library without hardware. Each SimAdapterDevice parses the request frames
// that arrive on its bulk OUT endpoint and queues the reply frames its bulk
// IN endpoint hands out. What a module channel answers comes from the target
// attached to it: later simulations (SPI, CAN, LIN, UART, I2C boot loaders)
// implement SimAdapterChannel and attach themselves.
//
//     SimAdapterBackend bus;
//     auto adapter = bus.addDevice("A1B2", 0x4006);
//     adapter->attach(VEXAUSBADAPTER_MODULE_UART, 0, myUartTarget);
//     SimAdapterInstall use(bus);          // the library now talks to `bus`
//     VEXAUSBADAPTER_OpenDevice("A1B2");
//
// Every public method is thread-safe. Each request costs a USB round trip
// (setTransactionCost); an IN with no reply queued fails at once with a
// time-out.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/AdapterBackend.h"
#include "adapter/VexaUSBAdapter.h"

// One request frame as the adapter received it.
struct SimAdapterRequest {
    uint8_t module = 0;
    uint8_t channel = 0;
    uint16_t command = 0;
    std::vector<uint8_t> payload;
};

// What the adapter answers. The fault fields bend the reply frame so tests
// can prove the host's checks; left alone the frame is well formed.
struct SimAdapterReply {
    uint32_t status = 0;
    std::vector<uint8_t> data;

    std::optional<uint16_t> echoCommand;      // command code in the reply (default: the request's)
    std::optional<uint16_t> announcedLength;  // data length in the header (default: data.size())
    std::optional<size_t> firstInBytes;       // cut the first IN transfer to this many bytes
    std::optional<size_t> secondInBytes;      // cut the second IN transfer to this many bytes
    int secondInError = 0;                    // the second IN delivers its bytes but reports this error
    bool silent = false;                      // no reply at all: the IN times out

    static SimAdapterReply ok(std::vector<uint8_t> bytes = {})
    {
        SimAdapterReply r;
        r.data = std::move(bytes);
        return r;
    }
    static SimAdapterReply error(uint32_t code)
    {
        SimAdapterReply r;
        r.status = code;
        return r;
    }
};

// A simulated target on one module channel of an adapter.
class SimAdapterChannel {
public:
    virtual ~SimAdapterChannel() = default;
    virtual SimAdapterReply handle(const SimAdapterRequest& request) = 0;
};

using SimAdapterHandler = std::function<SimAdapterReply(const SimAdapterRequest&)>;

// Status an adapter answers for a module channel that has no target.
constexpr uint32_t kSimAdapterNoTarget = 0xE1;

class SimAdapterDevice {
public:
    SimAdapterDevice(std::string serial, uint16_t productId, uint16_t vendorId);

    const std::string& serial() const { return m_serial; }
    uint16_t productId() const { return m_productId; }
    uint16_t vendorId() const { return m_vendorId; }

    // Enumeration faults.
    void setDescriptorFails(bool fails);
    void setOpenFails(bool fails);
    void setSerialFails(bool fails);
    void setClaimFails(bool fails);

    // Targets behind the module channels. Module 0 (the device itself)
    // answers initialisation (0xAA), voltage (0x01), device information
    // (0xFF) and firmware update (0xBB) unless a target replaces it.
    void attach(uint8_t module, uint8_t channel, std::shared_ptr<SimAdapterChannel> target);
    void attach(uint8_t module, uint8_t channel, SimAdapterHandler handler);
    void detach(uint8_t module, uint8_t channel);

    // Answers the next requests in order, whatever they are, before any target.
    void queueReply(SimAdapterReply reply);
    // Fails the next OUT or IN transfer with a libusb error.
    void failNextOut(int error);
    void failNextIn(int error);

    // What the host did.
    std::vector<SimAdapterRequest> requests() const;
    std::vector<std::vector<uint8_t>> outFrames() const;
    std::vector<int> inLengths() const;  // length asked by each IN transfer
    // Requests that arrived before the previous reply was read in full, and
    // frames whose length field disagrees with the transfer.
    int protocolErrors() const;
    uint16_t voltageCode() const;
    void clearLog();

    // The bus side, used by SimAdapterBackend.
    int bulkOut(const uint8_t* data, int length, int* transferred);
    int bulkIn(uint8_t* data, int length, int* transferred);
    bool descriptorFails() const;
    bool openFails() const;
    bool serialFails() const;
    bool claimFails() const;

private:
    SimAdapterReply answer(const SimAdapterRequest& request);
    SimAdapterReply deviceAnswer(const SimAdapterRequest& request);

    const std::string m_serial;
    const uint16_t m_productId;
    const uint16_t m_vendorId;

    mutable std::mutex m_mutex;
    bool m_descriptorFails = false;
    bool m_openFails = false;
    bool m_serialFails = false;
    bool m_claimFails = false;
    std::map<uint16_t, SimAdapterHandler> m_targets;  // key: module << 8 | channel
    std::vector<SimAdapterReply> m_queued;
    struct InTransfer {
        std::vector<uint8_t> bytes;
        int error = 0;
    };
    std::vector<InTransfer> m_pendingIn;  // reply transfers not read yet
    std::vector<int> m_outErrors;
    std::vector<int> m_inErrors;
    std::vector<SimAdapterRequest> m_requests;
    std::vector<std::vector<uint8_t>> m_outFrames;
    std::vector<int> m_inLengths;
    int m_protocolErrors = 0;
    uint16_t m_voltage = 0;
};

class SimAdapterBackend final : public vexa_adapter::UsbBackend {
public:
    SimAdapterBackend();
    ~SimAdapterBackend() override;

    std::shared_ptr<SimAdapterDevice> addDevice(const std::string& serial, uint16_t productId = 0x4006,
                                                uint16_t vendorId = VEXAUSBADAPTER_VENDOR_ID);
    // Unplugs a device: it leaves the bus and its open handles fail with "no device".
    void removeDevice(const std::string& serial);
    std::shared_ptr<SimAdapterDevice> device(const std::string& serial) const;

    void setInitError(int error);        // 0: init works
    void setDeviceListError(int error);  // 0: listing works
    // What each request costs before the adapter takes it: a full-speed USB
    // round trip, about 1 ms (the default); 0 makes requests free.
    void setTransactionCost(std::chrono::microseconds cost) { m_transactionCostUs = cost.count(); }

    // Resource accounting, so tests can prove every path gives back what it took.
    int liveInits() const;       // inits not yet ended by exit
    int liveHandles() const;     // handles opened and not closed
    int liveLists() const;       // device lists not freed
    int misuses() const;         // exit without init, a closed or unknown handle used, double free
    int closedWhileBusy() const; // handles closed while a transfer on them was running

    // UsbBackend
    int init() override;
    void exit() override;
    int getDeviceList(vexa_adapter::UsbDeviceList& list) override;
    void freeDeviceList(vexa_adapter::UsbDeviceList& list) override;
    int getDeviceIds(vexa_adapter::UsbDeviceRef device, uint16_t* vendorId, uint16_t* productId) override;
    int open(vexa_adapter::UsbDeviceRef device, vexa_adapter::UsbHandleRef* handle) override;
    int readSerial(vexa_adapter::UsbHandleRef handle, char* buf, int size) override;
    int claimInterface(vexa_adapter::UsbHandleRef handle, int interfaceNumber) override;
    int bulkTransfer(vexa_adapter::UsbHandleRef handle, uint8_t endpoint, uint8_t* data, int length,
                     int* transferred, unsigned int timeoutMs) override;
    void close(vexa_adapter::UsbHandleRef handle) override;

private:
    struct Handle;
    Handle* findHandle(vexa_adapter::UsbHandleRef ref);  // under m_mutex

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<SimAdapterDevice>> m_devices;
    std::vector<std::unique_ptr<Handle>> m_handles;
    int m_initError = 0;
    int m_listError = 0;
    int m_liveInits = 0;
    int m_liveLists = 0;
    int m_misuses = 0;
    int m_closedWhileBusy = 0;
    std::atomic<long long> m_transactionCostUs{1000};
};

// Puts a simulated bus under the adapter library for a scope.
class SimAdapterInstall {
public:
    explicit SimAdapterInstall(SimAdapterBackend& backend) : m_previous(vexa_adapter::setUsbBackend(&backend)) {}
    ~SimAdapterInstall() { vexa_adapter::setUsbBackend(m_previous); }
    SimAdapterInstall(const SimAdapterInstall&) = delete;
    SimAdapterInstall& operator=(const SimAdapterInstall&) = delete;

private:
    vexa_adapter::UsbBackend* m_previous;
};
