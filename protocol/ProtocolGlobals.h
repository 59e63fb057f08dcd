#pragma once
// Process-wide values the protocols and the layers above share. Defined once
// in ProtocolGlobals.cpp, the lowest layer that reads them.
#include <QMutex>

#include <atomic>
#include <vector>

// LinkType codes: the protocol of a connection (g_LinkType, the request's protocol field).
struct LinkType {
    enum : int {
        UART = 0,
        I2C = 1,
        DFU = 2,
        DFUIapEx = 3,
        HIDIap = 4,
        CAN = 5,
        LIN = 6,
        Xmodem = 7,
        OSPI = 8,
        SPI = 9,
    };
};

// Interface kinds: the physical transport of a connection.
struct InterfaceKind {
    enum : int {
        Serial = 0,     // a serial port
        UsbDevice = 1,  // the chip's own USB port (DFU or HID)
        UsbAdapter = 2, // the maker's USB adapter
    };
};

// The LinkType of the single-device page's connection; 0 at start.
extern std::atomic<int> g_LinkType;
// Report lengths of the HID device chosen on the USB page.
extern std::atomic<int> g_HidOutputReportLength;
extern std::atomic<int> g_HidInputReportLength;
// Non-zero while the command-test page records boot-loader traffic.
extern std::atomic<int> g_RecordTraffic;

// One record: the direction (0 sent, 1 received), then the bytes of one write or read.
using TrafficRecord = std::vector<unsigned char>;

// The recorded traffic. The serial protocol appends from a worker thread while
// the command-test page reads it, so every access takes the lock.
class TrafficRecordList {
public:
    void append(TrafficRecord record);
    std::vector<TrafficRecord> snapshot() const;
    // Returns the records and empties the list.
    std::vector<TrafficRecord> takeAll();
    void clear();
    size_t size() const;

private:
    mutable QMutex m_mutex;
    std::vector<TrafficRecord> m_records;
};

extern TrafficRecordList g_TrafficRecords;
