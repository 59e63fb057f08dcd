#pragma once
// Public interface of the USB adapter library (libVexaUSBAdapter_DLL.so).
//
// Every function takes the adapter's USB serial string first; most take a
// channel number next. Buffers are always the caller's: the library never
// hands out memory. "status" receives the adapter's status word whenever a
// complete reply header arrived (it may be null).
//
// Results: "length" functions return the reply's data length (0 or more),
// -1 on failure (serial not open, transfer failed, short reply, non-zero
// status, wrong command echo, request too long) and -2 when the reply is
// longer than it may be (more than VEXAUSBADAPTER_MAX_REPLY_DATA bytes, or
// more than the caller's buffer holds). "flag" functions return 1 on success,
// 0 on failure.
//
// Reply buffers: a function that takes a length for its buffer trusts the
// buffer to hold that many bytes and refuses longer replies; every other
// function that returns reply data needs a buffer of
// VEXAUSBADAPTER_MAX_REPLY_DATA bytes.

#include <stdint.h>

#if defined(VEXAUSBADAPTER_BUILD)
#define VEXAUSBADAPTER_API __attribute__((visibility("default")))
#else
#define VEXAUSBADAPTER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The maker's USB vendor id; product 0x5006 (and 0x4006 for some functions)
 * is only accepted with it. */
#define VEXAUSBADAPTER_VENDOR_ID 0x35A7u

#define VEXAUSBADAPTER_PID_2006 0x2006u
#define VEXAUSBADAPTER_PID_3006 0x3006u
#define VEXAUSBADAPTER_PID_4006 0x4006u
#define VEXAUSBADAPTER_PID_5006 0x5006u

/* Largest request frame, largest payload and largest reply data. */
#define VEXAUSBADAPTER_MAX_FRAME 22528
#define VEXAUSBADAPTER_MAX_PAYLOAD (VEXAUSBADAPTER_MAX_FRAME - 6)
#define VEXAUSBADAPTER_MAX_REPLY_DATA 22528

/* The scans write at most this many entries into the caller's tables. */
#define VEXAUSBADAPTER_MAX_SCAN_ENTRIES 128
/* Each name buffer handed to a scan holds at least this many bytes. */
#define VEXAUSBADAPTER_SERIAL_BUFFER_SIZE 256

/* Voltage codes of VEXAUSBADAPTER_ConfigVoltage. */
enum {
    VEXAUSBADAPTER_VOLTAGE_0V = 0,   /* "0V" */
    VEXAUSBADAPTER_VOLTAGE_1V8 = 1,  /* "1.8V" */
    VEXAUSBADAPTER_VOLTAGE_2V5 = 2,  /* "2.5V" */
    VEXAUSBADAPTER_VOLTAGE_3V3 = 3,  /* "3.3V" */
    VEXAUSBADAPTER_VOLTAGE_5V0 = 4   /* "5.0V" */
};

/* Module numbers of the request frame. */
enum {
    VEXAUSBADAPTER_MODULE_DEVICE = 0,
    VEXAUSBADAPTER_MODULE_IIC = 1,
    VEXAUSBADAPTER_MODULE_SPI = 2,
    VEXAUSBADAPTER_MODULE_UART = 3,
    VEXAUSBADAPTER_MODULE_CAN = 4,
    VEXAUSBADAPTER_MODULE_MDIO = 5,
    VEXAUSBADAPTER_MODULE_LIN = 6,
    VEXAUSBADAPTER_MODULE_CANFD = 7
};

/* Opaque lock handle returned by FindHandle. */
typedef void* VEXAUSBADAPTER_HANDLE;

#pragma pack(push, 1)
/* One CAN / CAN FD frame as the adapter carries it (little-endian). A write
 * payload is a run of such records, each 12 + dataLength bytes long. */
typedef struct AdapterCanFrame {
    uint32_t identifier;
    uint32_t reserved0;    /* 0 */
    uint16_t reserved1;    /* 0 */
    uint8_t reserved2;     /* 0 */
    uint8_t dataLength;    /* d */
    uint8_t data[64];
} AdapterCanFrame;

/* Records passed by value and copied unchanged into the request payload.
 * Their fields belong to the adapter; multi-byte fields are little-endian. */
typedef struct AdapterIicConfig { uint8_t bytes[10]; } AdapterIicConfig;
typedef struct AdapterUartFormat {
    uint8_t dataBits;   /* data-bits code */
    uint8_t stopBits;   /* stop-bits code */
    uint8_t parity;     /* parity code */
    uint8_t teControl;  /* TE control */
} AdapterUartFormat;
typedef struct AdapterCanConfig { uint8_t bytes[8]; } AdapterCanConfig;
typedef struct AdapterCanFdConfig { uint8_t bytes[15]; } AdapterCanFdConfig;
typedef struct AdapterCanFilter { uint8_t bytes[11]; } AdapterCanFilter;
typedef struct AdapterLinConfig { uint8_t bytes[6]; } AdapterLinConfig;
/* A LIN frame record in the adapter's byte order. */
typedef struct AdapterLinFrame { uint8_t bytes[20]; } AdapterLinFrame;
#pragma pack(pop)

/* ---- Registry, locks and transaction ---------------------------------- */

VEXAUSBADAPTER_API int VEXAUSBADAPTER_Init(void);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_DeInit(void);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_InithMutex(const char* serial, unsigned char channel);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_DeInithMutex(const char* serial, unsigned char channel);
VEXAUSBADAPTER_API VEXAUSBADAPTER_HANDLE FindHandle(const char* serial, unsigned char channel);
/* A time-out of 0 or less would let a transfer wait for ever: it is refused
 * (result 0) and the old value kept. */
VEXAUSBADAPTER_API int VEXAUSBADAPTER_USB_SetTimeOut(int milliseconds);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_OpenDevice(const char* serial);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_CloseDevice(const char* serial);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_InitializeDevice(const char* serial, int* status);
/* names: VEXAUSBADAPTER_MAX_SCAN_ENTRIES buffers of
 * VEXAUSBADAPTER_SERIAL_BUFFER_SIZE bytes; at most that many are written. */
VEXAUSBADAPTER_API int VEXAUSBADAPTER_USB_ScanDevice(char** names);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_ScanISPBridgeDevice(char** names);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_ScanISPBridgeDeviceType(char** names, int* productIds);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_USB_GetDeviceType(const char* serial);

/* ---- Module 0, device -------------------------------------------------- */

VEXAUSBADAPTER_API int VEXAUSBADAPTER_ConfigVoltage(const char* serial, uint16_t voltageCode, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_GetDeviceInfo(const char* serial, unsigned char* buf, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_UpdateDeviceFirmware(const char* serial, int* status);

/* ---- Module 1, I2C ----------------------------------------------------- */

VEXAUSBADAPTER_API int VEXAUSBADAPTER_IIC_InitialConfiguration(const char* serial, unsigned char channel,
                                                               AdapterIicConfig config, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_IIC_ReadHost(const char* serial, unsigned char channel, uint16_t len,
                                                   unsigned char* buf, uint32_t timeoutMs, uint16_t slaveAddress,
                                                   int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_IIC_WriteHost(const char* serial, unsigned char channel, uint16_t len,
                                                    const unsigned char* data, uint32_t timeoutMs,
                                                    uint16_t slaveAddress, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_IIC_WriteReadHost(const char* serial, unsigned char channel, uint16_t writeLen,
                                                        const unsigned char* data, uint16_t readLen, unsigned char* buf,
                                                        uint32_t timeoutMs, uint16_t slaveAddress, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_IIC_ReadSlave(const char* serial, unsigned char channel, int unused,
                                                    unsigned char* buf, uint32_t timeoutMs, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_IIC_WriteSlave(const char* serial, unsigned char channel, uint16_t len,
                                                     const unsigned char* data, uint32_t timeoutMs, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_IIC_ScanSlave(const char* serial, unsigned char channel, uint16_t value,
                                                    int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_IIC_WriteRemainSlave(const char* serial, unsigned char channel,
                                                           uint16_t* remaining, int* status);

/* ---- Module 2, SPI and QSPI (mode 0, 1 or 2) --------------------------- */

VEXAUSBADAPTER_API int VEXAUSBADAPTER_SPI_InitialConfiguration(const char* serial, unsigned char channel, uint8_t s1,
                                                               uint8_t s2, uint8_t s3, uint8_t s4, uint8_t s5,
                                                               uint8_t s6, uint8_t s7, uint32_t value, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_SPI_WriteHost(const char* serial, unsigned char channel, uint8_t mode,
                                                    uint16_t len, const unsigned char* data, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_SPI_ReadHost(const char* serial, unsigned char channel, uint8_t mode,
                                                   uint16_t len, unsigned char* buf, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_SPI_WriteReadHost(const char* serial, unsigned char channel, uint8_t mode,
                                                        uint16_t writeLen, const unsigned char* data, uint16_t readLen,
                                                        unsigned char* buf, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_SPI_WriteSlave(const char* serial, unsigned char channel, uint8_t mode,
                                                     uint16_t len, const unsigned char* data, uint16_t value,
                                                     int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_SPI_ReadSlave(const char* serial, unsigned char channel, uint8_t mode, uint16_t a,
                                                    unsigned char* buf, uint16_t b, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_SPI_WriteReadSlave(const char* serial, unsigned char channel, uint8_t mode,
                                                         uint16_t len, const unsigned char* data, uint16_t a,
                                                         uint16_t b, unsigned char* buf, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_SPI_BlockWriteHost(const char* serial, unsigned char channel, uint8_t mode,
                                                         uint16_t p1, uint16_t p2, uint16_t p3, uint16_t len,
                                                         const unsigned char* data, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_SPI_BlockReadHost(const char* serial, unsigned char channel, uint8_t mode,
                                                        uint16_t p1, uint16_t p2, uint16_t p3, unsigned char* buf,
                                                        int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_SPI_BlockWriteReadHost(const char* serial, unsigned char channel, uint8_t mode,
                                                             uint16_t p1, uint16_t p2, uint16_t p3, uint16_t p4,
                                                             uint16_t len, const unsigned char* data,
                                                             unsigned char* buf, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_SPI_StartReceiveSlave(const char* serial, unsigned char channel, int unused,
                                                            unsigned char* buf, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_SPI_StopReceiveSlave(const char* serial, unsigned char channel, int unused,
                                                           int* status);

VEXAUSBADAPTER_API int VEXAUSBADAPTER_QSPI_WriteHost(const char* serial, unsigned char channel, uint8_t mode,
                                                     uint16_t len, const unsigned char* data, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_QSPI_ReadHost(const char* serial, unsigned char channel, uint8_t mode,
                                                    uint16_t len, unsigned char* buf, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_QSPI_BlockWriteHost(const char* serial, unsigned char channel, uint8_t mode,
                                                          uint16_t p1, uint16_t p2, uint16_t p3, uint16_t len,
                                                          const unsigned char* data, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_QSPI_BlockReadHost(const char* serial, unsigned char channel, uint8_t mode,
                                                         uint16_t p1, uint16_t p2, uint16_t p3, unsigned char* buf,
                                                         int* status);

/* ---- Module 3, UART ---------------------------------------------------- */

VEXAUSBADAPTER_API int VEXAUSBADAPTER_UART_InitialConfiguration(const char* serial, unsigned char channel,
                                                                AdapterUartFormat format, uint32_t baudRate,
                                                                int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_UART_Read(const char* serial, unsigned char channel, uint16_t len,
                                                unsigned char* buf, uint32_t timeoutMs, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_UART_Extend_Read(const char* serial, unsigned char channel, unsigned char* buf,
                                                       int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_UART_Write(const char* serial, unsigned char channel, uint16_t len,
                                                 const unsigned char* data, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_UART_Clear(const char* serial, unsigned char channel, int* status);

/* ---- Module 4, CAN, and module 7, CAN FD ------------------------------- */

VEXAUSBADAPTER_API int VEXAUSBADAPTER_CAN_InitialConfiguration(const char* serial, unsigned char channel,
                                                               AdapterCanConfig config, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_CAN_FilterConfiguration(const char* serial, unsigned char channel,
                                                              AdapterCanFilter filter, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_CAN_ReceiveCycle(const char* serial, unsigned char channel, unsigned char* buf,
                                                       int* status);
/* frames: len bytes of AdapterCanFrame records back to back. */
VEXAUSBADAPTER_API int VEXAUSBADAPTER_CAN_Write(const char* serial, unsigned char channel, uint16_t len,
                                                const unsigned char* frames, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_CAN_GetNodeStatus(const char* serial, unsigned char channel,
                                                        uint32_t* nodeStatus, int* status);

VEXAUSBADAPTER_API int VEXAUSBADAPTER_CANFD_InitialConfiguration(const char* serial, unsigned char channel,
                                                                 AdapterCanFdConfig config, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_CANFD_FilterConfiguration(const char* serial, unsigned char channel,
                                                                AdapterCanFilter filter, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_CANFD_ReceiveCycle(const char* serial, unsigned char channel,
                                                         unsigned char* buf, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_CANFD_Write(const char* serial, unsigned char channel, uint16_t len,
                                                  const unsigned char* frames, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_CANFD_GetNodeStatus(const char* serial, unsigned char channel,
                                                          uint32_t* nodeStatus, int* status);
/* Receives at most one frame. The frame is written only when the reply holds
 * a whole record (12 header bytes and at most 64 data bytes); an empty reply
 * (no frame yet) returns 0 and leaves the frame untouched. */
VEXAUSBADAPTER_API int VEXAUSBADAPTER_CANFD_ReceiveOneFrame(const char* serial, unsigned char channel,
                                                            AdapterCanFrame* frame, int* status);

/* ---- Module 5, MDIO ---------------------------------------------------- */

VEXAUSBADAPTER_API int VEXAUSBADAPTER_MDIO_InitialConfiguration(const char* serial, unsigned char channel, uint8_t a,
                                                                uint8_t b, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_MDIO_Write(const char* serial, unsigned char channel, uint16_t reg,
                                                 const uint16_t* value, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_MDIO_Read(const char* serial, unsigned char channel, uint16_t reg,
                                                unsigned char* buf, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_MDIO_Read_BATCH(const char* serial, unsigned char channel, uint16_t firstReg,
                                                      uint16_t count, unsigned char* buf, int* status);

/* ---- Module 6, LIN ----------------------------------------------------- */

VEXAUSBADAPTER_API int VEXAUSBADAPTER_LIN_InitialConfiguration(const char* serial, unsigned char channel,
                                                               AdapterLinConfig config, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_LIN_ControlOutputHost(const char* serial, unsigned char channel,
                                                            AdapterLinFrame frame, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_LIN_SetSlaveListIDMode(const char* serial, unsigned char channel,
                                                             const AdapterLinFrame* records, int count, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_LIN_GetSlaveListIDMode(const char* serial, unsigned char channel,
                                                             unsigned char* buf, int* status);
VEXAUSBADAPTER_API int VEXAUSBADAPTER_LIN_GetDeviceReceiveData(const char* serial, unsigned char channel,
                                                               unsigned char* buf, int* status);

#ifdef __cplusplus
}
#endif
