#pragma once
// Records, result codes and constants shared by our DFU device library
// (STDFU_*, STDFUPRT_*) and the image / DFU file library (STDFUFILES_*).
//
// Conventions
// - Every function returns a 32-bit result; STDFU_NOERROR (0x12340000) is
//   success. All codes live in the 0x1234xxxx space:
//     0x12340000..0x12340FFF  device level (STDFU_*), listed below
//     0x12341000..0x12341FFF  reserved for the image / file library
//     0x12345000..0x12345FFF  operation level (STDFUPRT_*), listed below
// - Handles (devices, images, DFU files, operations) are 32-bit values given
//   out by handle tables inside the libraries; 0 is "none". An unknown handle
//   is refused. They are never pointers squeezed into 32 bits.
// - Strings are 8-bit and zero-terminated.
#include <cstddef>
#include <cstdint>

using TDfuHandle = std::uint32_t; // device, image, file or operation
inline constexpr TDfuHandle DFU_NO_HANDLE = 0;

using TDfuResult = std::uint32_t;

// ---- Device level results -------------------------------------------------
inline constexpr TDfuResult STDFU_NOERROR = 0x12340000;
inline constexpr TDfuResult STDFU_BADPARAMETER = 0x12340001; // null out-pointer, bad argument
inline constexpr TDfuResult STDFU_UNKNOWNHANDLE = 0x12340002; // handle not (or no longer) known
inline constexpr TDfuResult STDFU_DEVICENOTFOUND = 0x12340003; // no device answers to that path
inline constexpr TDfuResult STDFU_OPENFAILED = 0x12340004; // device found but could not be opened
inline constexpr TDfuResult STDFU_TRANSFERERROR = 0x12340005; // a control transfer failed
inline constexpr TDfuResult STDFU_STALLED = 0x12340006; // the device stalled a request
inline constexpr TDfuResult STDFU_DEVICEGONE = 0x12340007; // the device disappeared
inline constexpr TDfuResult STDFU_BADDESCRIPTOR = 0x12340008; // a descriptor is missing or malformed
inline constexpr TDfuResult STDFU_BADMEMORYMAP = 0x12340009; // an interface string is not a memory map
inline constexpr TDfuResult STDFU_NOTSUPPORTED = 0x1234000A; // the device cannot do this
inline constexpr TDfuResult STDFU_TIMEOUT = 0x1234000B; // the device stayed busy too long
inline constexpr TDfuResult STDFU_NOMEMORY = 0x1234000C; // an allocation or a table is full
inline constexpr TDfuResult STDFU_DEVICESTATUSERROR = 0x1234000D; // GETSTATUS gave a non-OK bStatus
inline constexpr TDfuResult STDFU_ACCESSDENIED = 0x1234000E; // no permission to open the device node

// ---- Operation level results (decoded for the user by the window) -----------
inline constexpr TDfuResult STDFUPRT_NOERROR = STDFU_NOERROR;
inline constexpr TDfuResult STDFUPRT_THREADPROBLEM = 0x12345001; // operation thread could not start
inline constexpr TDfuResult STDFUPRT_ALREADYRUNNING = 0x12345007; // an operation already runs on that device
inline constexpr TDfuResult STDFUPRT_BADPARAMETER = 0x12345008; // bad context, image, path or code
inline constexpr TDfuResult STDFUPRT_BADSTATEMACHINE = 0x12345009; // device in a state it should not be in
inline constexpr TDfuResult STDFUPRT_UNEXPECTED = 0x1234500A; // anything else
inline constexpr TDfuResult STDFUPRT_DFUERROR = 0x1234500B; // device reported a non-OK status
inline constexpr TDfuResult STDFUPRT_RETRYERROR = 0x1234500C; // transfers kept failing
inline constexpr TDfuResult STDFUPRT_UNSUPPORTEDFEATURE = 0x1234500D; // device cannot do the operation

// ---- Standard USB device descriptor (18 bytes) -----------------------------
#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint16_t bcdUSB;
    std::uint8_t bDeviceClass;
    std::uint8_t bDeviceSubClass;
    std::uint8_t bDeviceProtocol;
    std::uint8_t bMaxPacketSize0;
    std::uint16_t idVendor;
    std::uint16_t idProduct;
    std::uint16_t bcdDevice;
    std::uint8_t iManufacturer;
    std::uint8_t iProduct;
    std::uint8_t iSerialNumber;
    std::uint8_t bNumConfigurations;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);

// ---- Memory map -----------------------------------------------------------
// Sector type bits (letters 'a'..'g' of the interface string are 1..7).
inline constexpr std::uint8_t DFU_SECTOR_READABLE = 0x01;
inline constexpr std::uint8_t DFU_SECTOR_ERASABLE = 0x02;
inline constexpr std::uint8_t DFU_SECTOR_WRITABLE = 0x04;

inline constexpr std::size_t DFU_NAME_SIZE = 260; // MAPPING::Name and DevicePath

#pragma pack(push, 1)
struct MAPPINGSECTOR {
    std::uint32_t dwStartAddress;
    std::uint32_t dwAliasedAddress;
    std::uint32_t dwSectorIndex;
    std::uint32_t dwSectorSize;
    std::uint8_t bSectorType; // DFU_SECTOR_* bits
    std::uint32_t UseForOperation; // 32-bit boolean, set by the image filter
};

// One target (alternate setting). pSectors stays a real pointer so callers can
// index it directly: the record is 265 bytes plus the pointer, i.e. 269 bytes
// in a 32-bit build and 273 in a 64-bit one. It never crosses a binary
// boundary, so the two sizes never meet. The sectors are owned by the map
// (STDFUPRT_CreateMappingFromDevice allocates, STDFUPRT_DestroyMapping frees).
struct MAPPING {
    std::uint8_t nAlternate;
    char Name[DFU_NAME_SIZE];
    std::uint32_t NbSectors;
    MAPPINGSECTOR *pSectors;
};
#pragma pack(pop)
static_assert(sizeof(MAPPINGSECTOR) == 21);
static_assert(sizeof(MAPPING) == 265 + sizeof(void *));
static_assert(offsetof(MAPPING, NbSectors) == 261);
static_assert(offsetof(MAPPING, pSectors) == 265);

// ---- Image element --------------------------------------------------------
// Address and length of one contiguous run of an image; Data is the caller's
// buffer (null: only Address and DataLength are filled). 12 bytes in a 32-bit
// build, 16 in a 64-bit one (the pointer).
struct DfuImageElement {
    std::uint32_t Address;
    std::uint32_t DataLength;
    std::uint8_t *Data;
};

// ---- DFU GETSTATUS reply (6 bytes) -----------------------------------------
#pragma pack(push, 1)
struct DFUSTATUS {
    std::uint8_t bStatus;
    std::uint8_t bwPollTimeout[3]; // little endian, milliseconds
    std::uint8_t bState;
    std::uint8_t iString;
};

// ---- GUID (16 bytes, the usual Data1..Data4 split) ---------------------------
struct TDfuGuid {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
#pragma pack(pop)
static_assert(sizeof(DFUSTATUS) == 6);
static_assert(sizeof(TDfuGuid) == 16);

// {3FE809AB-FB91-4CB5-A643-69670D52366E}: device interface class of DFU devices.
inline constexpr TDfuGuid DfuInterfaceGuid
    = {0x3FE809AB, 0xFB91, 0x4CB5, {0xA6, 0x43, 0x69, 0x67, 0x0D, 0x52, 0x36, 0x6E}};
// {CB979912-5029-420A-AEB1-34FC0A7D5726}: device interface class of the application.
inline constexpr TDfuGuid AppInterfaceGuid
    = {0xCB979912, 0x5029, 0x420A, {0xAE, 0xB1, 0x34, 0xFC, 0x0A, 0x7D, 0x57, 0x26}};

inline bool operator==(const TDfuGuid &a, const TDfuGuid &b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}

// ---- Operations ------------------------------------------------------------
// Plain 32-bit codes so they go straight into DfuOperationContext::Operation.
namespace DfuOperation {
inline constexpr std::uint32_t Detach = 0;
inline constexpr std::uint32_t Return = 1; // leave DFU mode
inline constexpr std::uint32_t Upload = 2;
inline constexpr std::uint32_t Erase = 3;
inline constexpr std::uint32_t Upgrade = 4;
// Further operations of this library (the DfuSe commands without address):
// erase every erasable sector of the target at once, and remove the read
// protection (the device erases its flash and resets).
inline constexpr std::uint32_t MassErase = 5;
inline constexpr std::uint32_t ReadUnprotect = 6;
} // namespace DfuOperation

// CurrentRequest values reported in the context (the request in progress).
namespace DfuRequestCode {
inline constexpr std::uint32_t GetDeviceDescriptor = 0x02000000;
inline constexpr std::uint32_t GetDfuDescriptor = 0x03000000;
inline constexpr std::uint32_t GetStringDescriptor = 0x04000000;
inline constexpr std::uint32_t GetConfigDescriptor = 0x06000000;
inline constexpr std::uint32_t OpenDevice = 0x0A000000;
inline constexpr std::uint32_t CloseDevice = 0x0B000000;
inline constexpr std::uint32_t Detach = 0x0C000000;
inline constexpr std::uint32_t Download = 0x0D000000;
inline constexpr std::uint32_t Upload = 0x0E000000;
inline constexpr std::uint32_t GetStatus = 0x0F000000;
inline constexpr std::uint32_t ClearStatus = 0x10000000;
inline constexpr std::uint32_t GetState = 0x11000000;
inline constexpr std::uint32_t Abort = 0x12000000;
inline constexpr std::uint32_t SelectTarget = 0x13000000;
} // namespace DfuRequestCode

// ---- Operation context (345 bytes, zero-filled by the caller) ----------------
// Unsized fields are 32-bit. Image is an image handle of the file library.
// After an Upload has completed, the image named by Image holds the bytes read
// back from the device (its elements keep their addresses and lengths).
#pragma pack(push, 1)
struct DfuOperationContext {
    TDfuGuid DfuGuid;
    TDfuGuid AppGuid;
    std::uint32_t Operation; // DfuOperation::*
    std::uint32_t DontSendFFTransfers; // 32-bit boolean, 0
    TDfuHandle Image;
    char DevicePath[DFU_NAME_SIZE];
    std::uint8_t Reserved1[4];
    std::uint8_t Percent;
    std::uint16_t TransferSize;
    DFUSTATUS LastStatus; // bStatus at 311, bState at 315
    std::uint32_t CurrentRequest; // DfuRequestCode::*
    std::uint32_t CurrentNBlock;
    std::uint32_t CurrentLength;
    std::uint8_t Reserved2[8];
    std::uint32_t ErrorCode;
    std::uint8_t Reserved3[4];
};
#pragma pack(pop)
static_assert(offsetof(DfuOperationContext, DfuGuid) == 0);
static_assert(offsetof(DfuOperationContext, AppGuid) == 16);
static_assert(offsetof(DfuOperationContext, Operation) == 32);
static_assert(offsetof(DfuOperationContext, DontSendFFTransfers) == 36);
static_assert(offsetof(DfuOperationContext, Image) == 40);
static_assert(offsetof(DfuOperationContext, DevicePath) == 44);
static_assert(offsetof(DfuOperationContext, Reserved1) == 304);
static_assert(offsetof(DfuOperationContext, Percent) == 308);
static_assert(offsetof(DfuOperationContext, TransferSize) == 309);
static_assert(offsetof(DfuOperationContext, LastStatus) == 311);
static_assert(offsetof(DfuOperationContext, LastStatus) + offsetof(DFUSTATUS, bStatus) == 311);
static_assert(offsetof(DfuOperationContext, LastStatus) + offsetof(DFUSTATUS, bState) == 315);
static_assert(offsetof(DfuOperationContext, CurrentRequest) == 317);
static_assert(offsetof(DfuOperationContext, CurrentNBlock) == 321);
static_assert(offsetof(DfuOperationContext, CurrentLength) == 325);
static_assert(offsetof(DfuOperationContext, Reserved2) == 329);
static_assert(offsetof(DfuOperationContext, ErrorCode) == 337);
static_assert(offsetof(DfuOperationContext, Reserved3) == 341);
static_assert(sizeof(DfuOperationContext) == 345);
