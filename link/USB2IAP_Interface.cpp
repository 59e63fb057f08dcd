/*
 * Exchanges whole HID reports with one device, which Open finds by the stored path. The handle
 * decides whether transfers can run; a failed transfer goes through noteFailure, which records
 * whether the device itself has gone.
 */
#include "link/USB2IAP_Interface.h"

USB2IAP_Interface::~USB2IAP_Interface()
{
    Close();
}

bool USB2IAP_Interface::Open()
{
    // Releases a handle from an earlier Open, which would otherwise be overwritten and leaked.
    Close();
    m_lost = false;
    if (m_path.empty())
        return false;
    m_handle = HID_Open(m_path.c_str());
    if (!m_handle)
        return false;
    openFlag = 1;
    return true;
}

void USB2IAP_Interface::Close()
{
    if (m_handle)
        HID_Close(m_handle);
    // Clearing the handle makes a repeated Close harmless, as when the destructor follows an
    // explicit one.
    m_handle = nullptr;
    openFlag = 0;
}

bool USB2IAP_Interface::IsLinkHeld()
{
    return true;
}

void USB2IAP_Interface::SetDevicePath(const char* path)
{
    m_path = path ? std::string(path) : std::string();
}

bool USB2IAP_Interface::SetTimeOut(int)
{
    // Every report has its own time limit.
    return true;
}

void USB2IAP_Interface::Clear() {}

int USB2IAP_Interface::Write(int, const uchar*)
{
    return -1;
}

int USB2IAP_Interface::Read(int, uchar*)
{
    return -1;
}

bool USB2IAP_Interface::ReadReport(void* buf, int len, unsigned* done, int timeLimitMs)
{
    // Zeroed before the handle check, so a caller never sees an old count after a failure.
    if (done)
        *done = 0;
    if (!m_handle)
        return false;
    if (HID_Read(m_handle, buf, len, done, timeLimitMs))
        return true;
    noteFailure();
    return false;
}

bool USB2IAP_Interface::ReadQueuedReport(void* buf, int len, unsigned* done)
{
    if (done)
        *done = 0;
    if (!m_handle)
        return false;
    if (HID_ReadQueued(m_handle, buf, len, done))
        return true;
    noteFailure();
    return false;
}

bool USB2IAP_Interface::WriteReport(const void* buf, int len, unsigned* done)
{
    if (done)
        *done = 0;
    if (!m_handle)
        return false;
    // No pause after the report: every request but go is followed by reading
    // its answer, and the device answers only once it is done with it.
    if (HID_Write(m_handle, buf, len, done))
        return true;
    noteFailure();
    return false;
}

void USB2IAP_Interface::noteFailure()
{
    // Only ever sets the flag, so a later time-out cannot erase a recorded loss. Callers have
    // already checked that the handle is not null.
    if (HID_DeviceGone(m_handle))
        m_lost = true;
}

bool USB2IAP_Interface::IsRemoved(void* buf, int size)
{
    // A link that is not open counts as removed.
    if (!m_handle)
        return true;
    return !HID_GetSerialNumberString(m_handle, buf, size);
}
