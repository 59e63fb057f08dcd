/*
 * Forwards DFU requests to the transport through one device handle, which Open obtains and Close
 * gives up. With no handle, each request method returns its failure value without calling the
 * transport. The path and the stop flag outlive a handle and are used again at the next Open,
 * while the remembered alternate setting is dropped there.
 */
#include "link/DFU_Interface.h"

#include <cstring>

DFU_Interface::~DFU_Interface()
{
    Close();
}

bool DFU_Interface::Open()
{
    Close();
    m_handle = QzDFU_DeviceOpen(m_path.c_str());
    // Counted even when the open fails, so a caller comparing OpenCount values sees that its
    // earlier knowledge of the device is stale.
    ++m_opens;
    m_alternate = -1;
    if (!m_handle)
        return false;
    // A new handle knows nothing of the flag, so one set earlier, even before the first open, is
    // passed on here.
    QzDFU_SetStopFlag(m_handle, m_stop);
    openFlag = 1;
    return true;
}

// Only the pointer is kept, so the flag must stay alive for as long as this link may use it.
void DFU_Interface::SetStopFlag(const std::atomic<int>* flag)
{
    m_stop = flag;
    if (m_handle)
        QzDFU_SetStopFlag(m_handle, m_stop);
}

void DFU_Interface::Close()
{
    if (m_handle)
        QzDFU_DeviceClose(m_handle);
    m_handle = nullptr;
    openFlag = 0;
}

int DFU_Interface::Write(int, const uchar*)
{
    return -1;
}

int DFU_Interface::Read(int, uchar*)
{
    return -1;
}

void DFU_Interface::SetDevicePath(const char* path)
{
    m_path = path ? std::string(path) : std::string();
}

// A closed link gives -2 here and in Upload, but -1 in the other transport calls that return a
// code.
int DFU_Interface::Download(const DfuRequest& request)
{
    return m_handle ? QzDFU_Download(m_handle, &request) : -2;
}

int DFU_Interface::Upload(const DfuRequest& request)
{
    return m_handle ? QzDFU_Upload(m_handle, &request) : -2;
}

int DFU_Interface::WaitState(int state)
{
    return m_handle && QzDFU_WaitStatus(m_handle, state) != 0 ? 1 : 0;
}

int DFU_Interface::Abort()
{
    return m_handle ? QzDFU_Abort(m_handle) : -1;
}

int DFU_Interface::GetStatus(uint8_t* record)
{
    if (!record)
        return -1;
    // The preset comes before the handle check, so the caller's record has defined contents even
    // when the link is closed.
    std::memset(record, 0x0F, 6);
    return m_handle ? QzDFU_GetStatus(m_handle, record) : -1;
}

int DFU_Interface::GetDescriptor(const DfuRequest& request)
{
    return m_handle ? QzDFU_GetDescriptor(m_handle, &request) : -1;
}

int DFU_Interface::ReadDescriptor(int size, const DfuRequest& request, uint8_t* out)
{
    return m_handle ? QzDFU_ReadDescriptor(m_handle, &request, out, size) : -1;
}

int DFU_Interface::SendControlRequest(const DfuRequest& request)
{
    if (!m_handle)
        return -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int rc = QzDFU_SendRequest(m_handle, &request);
        // Any non-negative result ends the loop, zero included; only negative ones use up an
        // attempt.
        if (rc >= 0)
            return rc;
    }
    return -1;
}

int DFU_Interface::TransferSize() const
{
    return m_handle ? QzDFU_TransferSize(m_handle) : 0;
}

int DFU_Interface::SelectAlternate(int alternate)
{
    if (!m_handle)
        return 0;
    if (alternate == m_alternate)
        return 1;
    if (QzDFU_SetAlternate(m_handle, alternate) != 0) {
        // After a failed switch the actual setting is unknown; forgetting it makes the next call
        // send the request again instead of returning early.
        m_alternate = -1;
        return 0;
    }
    m_alternate = alternate;
    return 1;
}

DfuFailure DFU_Interface::LastFailure() const
{
    if (!m_handle) {
        DfuFailure f;
        f.kind = DfuFailure::Gone;
        return f;
    }
    return QzDFU_LastFailure(m_handle);
}
