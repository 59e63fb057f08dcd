#pragma once
// Plain HID functions: enumeration of the HID devices the IAP boot loaders
// show up as (top-level collection of usage page 1, usage 0), their product
// strings and report lengths, and whole-report I/O with a time limit.
//
// Reports read and written here always start with the report-ID byte, 0 for
// a device that does not number its reports, and the report lengths count
// that byte. Enumeration tables are process-wide: one enumeration at a time.
#include <cstdint>

struct HidDeviceHandle;
using HidHandle = HidDeviceHandle*;

constexpr int kHidMaxDevices = 128;       // devices one enumeration keeps
constexpr int kHidPathBufferSize = 256;   // bytes of each path buffer, terminator included
constexpr int kHidMaxProductChars = 128;  // product-string characters kept at most
// How long one report may take: a device that stops answering is given up
// on after this, never after minutes.
constexpr int kHidReportTimeLimitMs = 5000;

// Fills paths[0..n-1] (kHidMaxDevices buffers of kHidPathBufferSize bytes,
// each path terminated) and the report-length tables at the same positions;
// returns n. A device whose path does not fit a buffer, or whose report
// descriptor cannot be read, is left out. With no device kept the tables
// keep what they held.
int HID_Enumerate(char** paths);

// The product string of the device at path, the low byte of each UTF-16
// unit: at most min(count - 1, kHidMaxProductChars) characters, then a
// terminator, never more than count bytes. False when the device is not
// listed or its product string cannot be read.
bool HID_GetProductString(const char* path, char* buf, int count);

// Report lengths recorded by the last enumeration at that position; 0 for a
// position it did not fill.
int HID_GetInputReportLength(int index);
int HID_GetOutputReportLength(int index);
int HID_GetFeatureReportLength(int index);

// Null when the device cannot be opened.
HidHandle HID_Open(const char* path);
bool HID_Close(HidHandle handle);

// One input report of len bytes (byte 0 the report ID) within timeLimitMs.
// *done gets the bytes received; false when none came in time, the device is
// gone, or the arguments are unusable.
bool HID_Read(HidHandle handle, void* buf, int len, unsigned* done, int timeLimitMs = kHidReportTimeLimitMs);
// An input report that has already arrived, without waiting for one: false
// when none is queued (or the device is gone).
bool HID_ReadQueued(HidHandle handle, void* buf, int len, unsigned* done);
// One output report of len bytes, byte 0 the report ID. True only when the
// whole report went out.
bool HID_Write(HidHandle handle, const void* buf, int len, unsigned* done);

// True once a read or write on this handle failed because the device has
// left the system; a time-out or a refused transfer leaves it false.
bool HID_DeviceGone(HidHandle handle);

// The serial-number string as UTF-16 (little-endian units), terminated by a
// zero unit, within size bytes. False when the device cannot tell it.
bool HID_GetSerialNumberString(HidHandle handle, void* buf, int size);
