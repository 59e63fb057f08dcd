/*
 * Plays a USB bus and its adapters in memory: the backend tracks inits, device lists and open
 * handles, while a device turns request frames into reply frames. A host inits, lists, opens and
 * claims, then sends an OUT transfer that computes the whole reply at once; later IN transfers
 * only collect it. The bus and each device have their own mutex. A device lock may be taken under
 * the bus lock, not the reverse, and neither is held while an attached target answers. Wrong use
 * of inits, lists and handles is counted instead of stopping the test.
 */
#include "tools/simchip/adapter_sim/SimAdapterBackend.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

using namespace vexa_adapter;

namespace {

// Reply header, little-endian: module, channel, command (2 bytes), status (4), data length (2).
// Requests have a shorter one of 6 bytes, without the status.
constexpr size_t kHeader = 10;
// Longest first IN transfer of a reply; what is left of the frame goes into one second transfer.
constexpr size_t kFirstIn = 512;

// Gives each module and channel pair its own map key: module 2, channel 1 becomes 0x0201.
uint16_t targetKey(uint8_t module, uint8_t channel) { return static_cast<uint16_t>(module << 8 | channel); }

// The caller must have sized v to at least at + 2 bytes; nothing is appended.
void putLe16(std::vector<uint8_t>& v, size_t at, uint16_t x)
{
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}

}  // namespace

// ---- SimAdapterDevice -------------------------------------------------------

SimAdapterDevice::SimAdapterDevice(std::string serial, uint16_t productId, uint16_t vendorId)
    : m_serial(std::move(serial)), m_productId(productId), m_vendorId(vendorId)
{
}

void SimAdapterDevice::setDescriptorFails(bool fails)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_descriptorFails = fails;
}

void SimAdapterDevice::setOpenFails(bool fails)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_openFails = fails;
}

void SimAdapterDevice::setSerialFails(bool fails)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_serialFails = fails;
}

void SimAdapterDevice::setClaimFails(bool fails)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_claimFails = fails;
}

bool SimAdapterDevice::descriptorFails() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_descriptorFails;
}

bool SimAdapterDevice::openFails() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_openFails;
}

bool SimAdapterDevice::serialFails() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_serialFails;
}

bool SimAdapterDevice::claimFails() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_claimFails;
}

// The handler holds a shared reference, so the target lives at least as long as it stays attached.
void SimAdapterDevice::attach(uint8_t module, uint8_t channel, std::shared_ptr<SimAdapterChannel> target)
{
    attach(module, channel, [target](const SimAdapterRequest& r) { return target->handle(r); });
}

void SimAdapterDevice::attach(uint8_t module, uint8_t channel, SimAdapterHandler handler)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // Attaching to a channel that is already taken replaces the earlier handler.
    m_targets[targetKey(module, channel)] = std::move(handler);
}

void SimAdapterDevice::detach(uint8_t module, uint8_t channel)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // A request already being answered keeps its own copy of the handler and still finishes with
    // it.
    m_targets.erase(targetKey(module, channel));
}

void SimAdapterDevice::queueReply(SimAdapterReply reply)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_queued.push_back(std::move(reply));
}

void SimAdapterDevice::failNextOut(int error)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_outErrors.push_back(error);
}

void SimAdapterDevice::failNextIn(int error)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_inErrors.push_back(error);
}

std::vector<SimAdapterRequest> SimAdapterDevice::requests() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_requests;
}

std::vector<std::vector<uint8_t>> SimAdapterDevice::outFrames() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_outFrames;
}

std::vector<int> SimAdapterDevice::inLengths() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_inLengths;
}

int SimAdapterDevice::protocolErrors() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_protocolErrors;
}

uint16_t SimAdapterDevice::voltageCode() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_voltage;
}

// Clears only what was recorded. Armed errors, queued replies, unread IN transfers, attached
// targets and the voltage code stay as they are.
void SimAdapterDevice::clearLog()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_requests.clear();
    m_outFrames.clear();
    m_inLengths.clear();
    m_protocolErrors = 0;
}

// Built-in answers of the device module, reached only when no queued reply and no attached target
// took the request. It is called unlocked, so it may take m_mutex itself.
SimAdapterReply SimAdapterDevice::deviceAnswer(const SimAdapterRequest& request)
{
    switch (request.command) {
    case 0xAA:  // initialise
    case 0xBB:  // firmware update
        return SimAdapterReply::ok();
    case 0x01:  // voltage
        if (request.payload.size() != 2)
            return SimAdapterReply::error(kSimAdapterNoTarget);
        {
            std::lock_guard<std::mutex> g(m_mutex);
            // Low byte first: payload E4 0C is stored as 0x0CE4.
            m_voltage = static_cast<uint16_t>(request.payload[0] | request.payload[1] << 8);
        }
        return SimAdapterReply::ok();
    case 0xFF: {  // device information
        const std::string info = "VexaAdapter SIM " + m_serial;
        return SimAdapterReply::ok(std::vector<uint8_t>(info.begin(), info.end()));
    }
    default:
        return SimAdapterReply::error(kSimAdapterNoTarget);
    }
}

// Picks who answers, in this order: a queued reply, the attached target, the built-in device
// module, then the no-target status. A queued reply is used up even if a target is attached, and
// that target does not see the request.
SimAdapterReply SimAdapterDevice::answer(const SimAdapterRequest& request)
{
    // A copy, not a pointer into the map, so that detach or attach during the call cannot destroy
    // the running handler.
    SimAdapterHandler handler;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (!m_queued.empty()) {
            SimAdapterReply r = std::move(m_queued.front());
            m_queued.erase(m_queued.begin());
            return r;
        }
        auto it = m_targets.find(targetKey(request.module, request.channel));
        if (it != m_targets.end())
            handler = it->second;
    }
    // The target runs unlocked: it may take its time or call back into the test.
    if (handler)
        return handler(request);
    if (request.module == VEXAUSBADAPTER_MODULE_DEVICE)
        return deviceAnswer(request);
    return SimAdapterReply::error(kSimAdapterNoTarget);
}

// Takes one request frame and prepares its reply. It works in three steps: log and parse under the
// lock, answer without it, then queue the IN transfers under the lock again. Apart from an armed
// OUT error it returns 0, because trouble with a request shows up on the IN side, as on a real
// bus.
int SimAdapterDevice::bulkOut(const uint8_t* data, int length, int* transferred)
{
    SimAdapterRequest request;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        // An armed error strikes before anything is recorded: the frame is not logged, the target
        // does not run, and an unread reply stays queued.
        if (!m_outErrors.empty()) {
            const int e = m_outErrors.front();
            m_outErrors.erase(m_outErrors.begin());
            return e;
        }
        m_outFrames.emplace_back(data, data + length);
        *transferred = length;
        if (!m_pendingIn.empty()) {
            // A new request while the last reply was not read in full.
            ++m_protocolErrors;
            // Without this the host would read the rest of the old reply as the start of the new
            // one.
            m_pendingIn.clear();
        }
        // The length field must match the transfer exactly: a 2-byte payload makes a frame of 8
        // bytes with 2 in the field. The check for 6 bytes comes first because it guards the reads
        // of data[4] and data[5].
        if (length < 6 || static_cast<size_t>(length) != 6u + static_cast<size_t>(data[4] | data[5] << 8)) {
            ++m_protocolErrors;
            return 0;  // taken, but no reply: the host's IN times out
        }
        request.module = data[0];
        request.channel = data[1];
        request.command = static_cast<uint16_t>(data[2] | data[3] << 8);
        request.payload.assign(data + 6, data + length);
        // Logged before the answer is made, so a handler that looks at requests() finds its own
        // request there.
        m_requests.push_back(request);
    }

    const SimAdapterReply reply = answer(request);
    if (reply.silent)
        return 0;

    std::vector<uint8_t> frame(kHeader + reply.data.size());
    frame[0] = request.module;
    frame[1] = request.channel;
    // The fault fields change only the header values here; the data behind the header stays whole.
    putLe16(frame, 2, reply.echoCommand.value_or(request.command));
    putLe16(frame, 4, static_cast<uint16_t>(reply.status));
    putLe16(frame, 6, static_cast<uint16_t>(reply.status >> 16));
    putLe16(frame, 8, reply.announcedLength.value_or(static_cast<uint16_t>(reply.data.size())));
    std::copy(reply.data.begin(), reply.data.end(), frame.begin() + kHeader);

    // Splits the frame at 512 bytes. With 600 data bytes the frame is 610 long, giving transfers
    // of 512 and 98; with 502 data bytes or fewer the second part is empty.
    std::vector<uint8_t> first(frame.begin(), frame.begin() + static_cast<long>(std::min(frame.size(), kFirstIn)));
    std::vector<uint8_t> second(frame.begin() + static_cast<long>(first.size()), frame.end());
    // The cuts come after the split, so bytes cut from the first transfer are lost and do not move
    // into the second. A cut longer than the transfer changes nothing.
    if (reply.firstInBytes && *reply.firstInBytes < first.size())
        first.resize(*reply.firstInBytes);
    if (reply.secondInBytes && *reply.secondInBytes < second.size())
        second.resize(*reply.secondInBytes);

    std::lock_guard<std::mutex> g(m_mutex);
    m_pendingIn.push_back({std::move(first), 0});
    // An empty second transfer is queued only when a fault asks for one, so that a test can
    // deliver zero bytes or a bare error there.
    if (!second.empty() || reply.secondInBytes || reply.secondInError)
        m_pendingIn.push_back({std::move(second), reply.secondInError});
    return 0;
}

// Hands out the oldest queued transfer, one per call. It does not wait for data: an empty queue is
// a time-out at once.
int SimAdapterDevice::bulkIn(uint8_t* data, int length, int* transferred)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_inLengths.push_back(length);
    // The armed error leaves the queued reply alone, so a host that repeats the IN can still read
    // it.
    if (!m_inErrors.empty()) {
        const int e = m_inErrors.front();
        m_inErrors.erase(m_inErrors.begin());
        return e;
    }
    if (m_pendingIn.empty())
        return kUsbErrorTimeout;
    InTransfer in = std::move(m_pendingIn.front());
    // The transfer leaves the queue whatever its outcome; bytes that do not fit in the host's
    // buffer are gone after an overflow.
    m_pendingIn.erase(m_pendingIn.begin());
    const std::vector<uint8_t>& chunk = in.bytes;
    if (chunk.size() > static_cast<size_t>(length)) {
        // The device sent more than was asked for: the host sees an overflow.
        std::memcpy(data, chunk.data(), static_cast<size_t>(length));
        *transferred = length;
        return kUsbErrorOverflow;
    }
    if (!chunk.empty())
        std::memcpy(data, chunk.data(), chunk.size());
    *transferred = static_cast<int>(chunk.size());
    // Bytes and error can come together: a second transfer with secondInError set fills the buffer
    // and still reports the failure.
    return in.error;
}

// ---- SimAdapterBackend ------------------------------------------------------

struct SimAdapterBackend::Handle {
    // Shared, so a device taken off the bus stays valid until its last handle is closed.
    std::shared_ptr<SimAdapterDevice> device;
    // Set by removeDevice; bulkTransfer then refuses the handle, but it must still be closed.
    bool unplugged = false;
    bool claimed = false;
    int busy = 0;  // transfers running on this handle
};

SimAdapterBackend::SimAdapterBackend() = default;
SimAdapterBackend::~SimAdapterBackend() = default;

// Serials are not checked for duplicates. With two alike, device() finds the first one added and
// removeDevice() takes both off.
std::shared_ptr<SimAdapterDevice> SimAdapterBackend::addDevice(const std::string& serial, uint16_t productId,
                                                               uint16_t vendorId)
{
    auto d = std::make_shared<SimAdapterDevice>(serial, productId, vendorId);
    std::lock_guard<std::mutex> g(m_mutex);
    m_devices.push_back(d);
    return d;
}

void SimAdapterBackend::removeDevice(const std::string& serial)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // Handles are marked before the device leaves the list, in one locked step, so no open can
    // slip in between.
    for (auto& h : m_handles)
        if (h->device->serial() == serial)
            h->unplugged = true;
    m_devices.erase(std::remove_if(m_devices.begin(), m_devices.end(),
                                   [&](const std::shared_ptr<SimAdapterDevice>& d) { return d->serial() == serial; }),
                    m_devices.end());
}

std::shared_ptr<SimAdapterDevice> SimAdapterBackend::device(const std::string& serial) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    for (const auto& d : m_devices)
        if (d->serial() == serial)
            return d;
    return nullptr;
}

void SimAdapterBackend::setInitError(int error)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_initError = error;
}

void SimAdapterBackend::setDeviceListError(int error)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_listError = error;
}

int SimAdapterBackend::liveInits() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_liveInits;
}

int SimAdapterBackend::liveHandles() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return static_cast<int>(m_handles.size());
}

int SimAdapterBackend::liveLists() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_liveLists;
}

int SimAdapterBackend::misuses() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_misuses;
}

int SimAdapterBackend::closedWhileBusy() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_closedWhileBusy;
}

int SimAdapterBackend::init()
{
    std::lock_guard<std::mutex> g(m_mutex);
    // A failed init is not counted and needs no exit.
    if (m_initError)
        return m_initError;
    ++m_liveInits;
    return 0;
}

void SimAdapterBackend::exit()
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_liveInits == 0)
        ++m_misuses;
    else
        --m_liveInits;
}

// Fills the list with raw device pointers and keeps the matching shared references behind its
// token. On an armed error the list is untouched and there is nothing to free.
int SimAdapterBackend::getDeviceList(UsbDeviceList& list)
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_liveInits == 0)
        ++m_misuses;
    if (m_listError)
        return m_listError;
    // The list keeps its devices alive until it is freed, as libusb's does.
    auto* held = new std::vector<std::shared_ptr<SimAdapterDevice>>(m_devices);
    list.token = held;
    list.devices.clear();
    for (auto& d : *held)
        list.devices.push_back(d.get());
    ++m_liveLists;
    return 0;
}

void SimAdapterBackend::freeDeviceList(UsbDeviceList& list)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // The token is cleared on release, so a second free of the same list lands here and is counted
    // instead of deleting twice.
    if (!list.token) {
        ++m_misuses;
        return;
    }
    delete static_cast<std::vector<std::shared_ptr<SimAdapterDevice>>*>(list.token);
    list.token = nullptr;
    list.devices.clear();
    --m_liveLists;
}

// The reference is used without a lookup, so it must come from a list that is not freed yet, or
// from a device still on the bus.
int SimAdapterBackend::getDeviceIds(UsbDeviceRef device, uint16_t* vendorId, uint16_t* productId)
{
    auto* d = static_cast<SimAdapterDevice*>(device);
    if (d->descriptorFails())
        return kUsbErrorIo;
    *vendorId = d->vendorId();
    *productId = d->productId();
    return 0;
}

int SimAdapterBackend::open(UsbDeviceRef device, UsbHandleRef* handle)
{
    auto* d = static_cast<SimAdapterDevice*>(device);
    if (d->openFails())
        return kUsbErrorAccess;
    std::lock_guard<std::mutex> g(m_mutex);
    // Looks the pointer up on the bus: a device unplugged after it was listed is still in memory,
    // but can no longer be opened. The match also yields the shared reference the handle needs.
    auto it = std::find_if(m_devices.begin(), m_devices.end(),
                           [d](const std::shared_ptr<SimAdapterDevice>& x) { return x.get() == d; });
    if (it == m_devices.end())
        return kUsbErrorNoDevice;
    auto h = std::make_unique<Handle>();
    h->device = *it;
    *handle = h.get();
    // Handles are held by pointer, so the address given to the host stays the same when the vector
    // grows.
    m_handles.push_back(std::move(h));
    return 0;
}

// Compares addresses without reading through ref, so a closed handle can be looked up. A miss
// counts as a misuse, so callers need not count it again.
SimAdapterBackend::Handle* SimAdapterBackend::findHandle(UsbHandleRef ref)
{
    for (auto& h : m_handles)
        if (h.get() == ref)
            return h.get();
    ++m_misuses;
    return nullptr;
}

int SimAdapterBackend::readSerial(UsbHandleRef handle, char* buf, int size)
{
    std::shared_ptr<SimAdapterDevice> d;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        Handle* h = findHandle(handle);
        if (!h)
            return kUsbErrorInvalidParam;
        d = h->device;
    }
    if (d->serialFails())
        return kUsbErrorPipe;
    if (size <= 0)
        return kUsbErrorInvalidParam;
    // Cuts the serial to leave room for the terminator: "A1B2" into a buffer of 3 gives "A1" and
    // returns 2.
    const size_t n = std::min(d->serial().size(), static_cast<size_t>(size - 1));
    std::memcpy(buf, d->serial().data(), n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

int SimAdapterBackend::claimInterface(UsbHandleRef handle, int interfaceNumber)
{
    std::lock_guard<std::mutex> g(m_mutex);
    Handle* h = findHandle(handle);
    // An unknown handle has already been counted by findHandle; a wrong interface number is
    // refused without a count.
    if (!h || interfaceNumber != 0)
        return kUsbErrorNotFound;
    if (h->device->claimFails())
        return kUsbErrorBusy;
    // One claim per device at a time, as the kernel allows.
    for (auto& other : m_handles)
        if (other.get() != h && other->device == h->device && other->claimed)
            return kUsbErrorBusy;
    // Claiming twice on the same handle succeeds. There is no release call here: the claim ends
    // when the handle is closed.
    h->claimed = true;
    return 0;
}

// Runs one transfer in three steps: check and mark the handle busy under the lock, wait and
// transfer without it, then unmark. Other handles can therefore work while this one waits for a
// slow target. The time-out is ignored.
int SimAdapterBackend::bulkTransfer(UsbHandleRef handle, uint8_t endpoint, uint8_t* data, int length,
                                    int* transferred, unsigned int /*timeoutMs*/)
{
    *transferred = 0;
    std::shared_ptr<SimAdapterDevice> d;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        Handle* h = findHandle(handle);
        if (!h)
            return kUsbErrorInvalidParam;
        if (h->unplugged)
            return kUsbErrorNoDevice;
        // An unclaimed handle is only counted; the transfer still goes ahead.
        if (!h->claimed)
            ++m_misuses;
        ++h->busy;
        // The local reference keeps the device alive for the unlocked part below.
        d = h->device;
    }
    // A request is one USB round trip on a real adapter: a poll loop waits
    // here instead of spinning the CPU, and racing hosts show themselves.
    // (Yielding instead on every transfer would hand the CPU to whatever
    // else runs, over and over.)
    const auto cost = std::chrono::microseconds(m_transactionCostUs.load());
    // With a cost set, only OUT sleeps, so a request and its reads are charged once. With no cost,
    // both directions yield.
    if (cost.count() <= 0)
        std::this_thread::yield();
    else if (endpoint == 0x01)
        std::this_thread::sleep_for(cost);
    // 0x01 is the bulk OUT endpoint and 0x81 the bulk IN; another endpoint answers like a stalled
    // pipe.
    const int rc = endpoint == 0x01   ? d->bulkOut(data, length, transferred)
                   : endpoint == 0x81 ? d->bulkIn(data, length, transferred)
                                      : kUsbErrorPipe;
    std::lock_guard<std::mutex> g(m_mutex);
    // Looked up again because the lock was released; close() leaves busy handles in place, so the
    // count can be taken back.
    if (Handle* h = findHandle(handle))
        --h->busy;
    return rc;
}

void SimAdapterBackend::close(UsbHandleRef handle)
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = std::find_if(m_handles.begin(), m_handles.end(),
                           [handle](const std::unique_ptr<Handle>& h) { return h.get() == handle; });
    if (it == m_handles.end()) {
        ++m_misuses;
        return;
    }
    if ((*it)->busy > 0) {
        ++m_closedWhileBusy;
        return;  // keep it, so the running transfer finds it
    }
    // Destroys the handle, and with it the claim and its reference to the device.
    m_handles.erase(it);
}
