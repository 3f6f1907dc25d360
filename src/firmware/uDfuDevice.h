#pragma once
// One DFU device over a transport: its descriptors, its DFU interface and
// alternate settings, the DFU 1.1 class requests and the DfuSe commands
// carried in download block 0.
#include "firmware/STDFUTypes.h"
#include "firmware/uDfuTransport.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// DFU 1.1 class requests.
namespace DfuRequest {
inline constexpr std::uint8_t DETACH = 0, DNLOAD = 1, UPLOAD = 2, GETSTATUS = 3, CLRSTATUS = 4, GETSTATE = 5, ABORT = 6;
}

// DFU 1.1 device states (bState).
namespace DfuState {
inline constexpr std::uint8_t appIDLE = 0, appDETACH = 1, dfuIDLE = 2, dfuDNLOAD_SYNC = 3, dfuDNBUSY = 4,
                              dfuDNLOAD_IDLE = 5, dfuMANIFEST_SYNC = 6, dfuMANIFEST = 7, dfuMANIFEST_WAIT_RESET = 8,
                              dfuUPLOAD_IDLE = 9, dfuERROR = 10;
}

// DFU 1.1 status codes (bStatus).
namespace DfuStatus {
inline constexpr std::uint8_t OK = 0x00, errTARGET = 0x01, errFILE = 0x02, errWRITE = 0x03, errERASE = 0x04,
                              errCHECK_ERASE = 0x05, errPROG = 0x06, errVERIFY = 0x07, errADDRESS = 0x08,
                              errNOTDONE = 0x09, errFIRMWARE = 0x0A, errVENDOR = 0x0B, errUSBR = 0x0C, errPOR = 0x0D,
                              errUNKNOWN = 0x0E, errSTALLEDPKT = 0x0F;
}

// DfuSe commands (first byte of a block 0 download).
namespace DfuSeCommand {
inline constexpr std::uint8_t SetAddressPointer = 0x21, Erase = 0x41, ReadUnprotect = 0x92;
}

// The widest flash word of the STM32 families (256 bits, H7): each word can
// be programmed once after its erase, so downloads write whole words of this
// size, and blocks are a multiple of it.
inline constexpr std::uint32_t kDfuFlashWordBytes = 32;

// bmAttributes of the DFU functional descriptor.
inline constexpr std::uint8_t DFU_ATTR_CAN_DNLOAD = 0x01;
inline constexpr std::uint8_t DFU_ATTR_CAN_UPLOAD = 0x02;
inline constexpr std::uint8_t DFU_ATTR_MANIFESTATION_TOLERANT = 0x04;
inline constexpr std::uint8_t DFU_ATTR_WILL_DETACH = 0x08;

struct TDfuFunctionalDescriptor {
    std::uint8_t bmAttributes = 0;
    std::uint16_t wDetachTimeOut = 0;
    std::uint16_t wTransferSize = 0;
    std::uint16_t bcdDFUVersion = 0;
};

struct TDfuAlternate {
    std::uint8_t InterfaceNumber = 0;
    std::uint8_t AlternateSetting = 0;
    std::string Text; // the interface string (for DfuSe devices, the memory map)
};

// How long one request may keep a device busy (dfuDNBUSY, or no answer to
// GETSTATUS while it works) before it is given up: long enough for a mass
// erase of the largest flash we know (2 MiB in two banks, up to 32 s each at
// the lowest programming parallelism), short of forever. Tests shorten it.
inline constexpr std::uint32_t kDfuDefaultBusyDeadlineMs = 120000;
std::uint32_t DfuBusyDeadlineMs();
void SetDfuBusyDeadlineMs(std::uint32_t ms);

// What TDfuDevice::Open reads.
struct TDfuOpenOptions {
    bool DeviceDescriptor = true; // the standard device descriptor
    int StringsOf = -1; // interface strings: -1 every alternate, else only that one
    bool Claim = false; // claim the interface and select the first alternate
};

inline std::uint32_t PollTimeoutOf(const DFUSTATUS &s)
{
    return s.bwPollTimeout[0] | (s.bwPollTimeout[1] << 8) | (static_cast<std::uint32_t>(s.bwPollTimeout[2]) << 16);
}

class TDfuDevice {
public:
    explicit TDfuDevice(std::unique_ptr<TDfuTransport> transport);
    ~TDfuDevice();
    TDfuDevice(const TDfuDevice &) = delete;
    TDfuDevice &operator=(const TDfuDevice &) = delete;

    // Opens the transport and reads the device descriptor, the configuration
    // (DFU interface, its alternate settings, the functional descriptor) and
    // each alternate setting's interface string. With claim, the DFU interface
    // is then claimed and its first alternate setting selected; without it
    // the device is only read (standard requests need no claim), so another
    // handle may work with the device meanwhile.
    TDfuResult Open(bool claim = true);
    // The same with a choice of what is read: an operation needs only the
    // configuration and its own target's string.
    TDfuResult Open(const TDfuOpenOptions &options);
    void Close();
    std::uint8_t InterfaceNumber() const { return FInterface; }
    // The DfuRequestCode of the last request that failed on the bus (0 when
    // none has): a failure report names it rather than the step it was part of.
    std::uint32_t FailedRequest() const { return FFailedRequest; }

    const USB_DEVICE_DESCRIPTOR &DeviceDescriptor() const { return FDescriptor; }
    const TDfuFunctionalDescriptor &Functional() const { return FFunctional; }
    const std::vector<TDfuAlternate> &Alternates() const { return FAlternates; }

    TDfuResult SelectAlternate(std::uint8_t alternate);

    // DFU 1.1 requests on the DFU interface.
    TDfuResult Detach(std::uint16_t timeoutMs);
    TDfuResult Download(std::uint16_t block, const std::uint8_t *data, std::uint16_t length);
    TDfuResult Upload(std::uint16_t block, std::uint8_t *data, std::uint16_t length, std::uint32_t &received);
    TDfuResult GetStatus(DFUSTATUS &status);
    TDfuResult ClearStatus();
    TDfuResult GetState(std::uint8_t &state);
    TDfuResult Abort();

    // GETSTATUS until the device is no longer busy, sleeping exactly the
    // bwPollTimeout the device asks for before each further poll. A device
    // that does not answer GETSTATUS once it has reported busy (a time-out or
    // I/O error: it may be erasing) is asked again. Gives up with
    // STDFU_TIMEOUT when the device is still busy maxWaitMs after the call
    // (0: DfuBusyDeadlineMs()); status then keeps the last busy reply. A
    // non-OK bStatus gives STDFU_DEVICESTATUSERROR (status keeps the reply).
    // Set stop to abandon the wait (STDFU_TIMEOUT).
    TDfuResult WaitWhileBusy(DFUSTATUS &status, const std::atomic<bool> *stop = nullptr, std::uint32_t maxWaitMs = 0);

    // DfuSe commands: block 0 download, then wait for the device.
    TDfuResult SetAddressPointer(std::uint32_t address, DFUSTATUS &status, const std::atomic<bool> *stop = nullptr);
    TDfuResult ErasePage(std::uint32_t address, DFUSTATUS &status, const std::atomic<bool> *stop = nullptr);
    TDfuResult MassErase(DFUSTATUS &status, const std::atomic<bool> *stop = nullptr);
    // Sends the read-unprotect command and reads the one status the device
    // gives before it erases its flash and resets (see the operation).
    TDfuResult SendReadUnprotect(DFUSTATUS &status);

    // Brings the device back to dfuIDLE from any state it can leave
    // (CLRSTATUS from dfuERROR, ABORT otherwise); a busy device is first
    // waited for, never aborted (without waitWhileBusy: STDFU_TIMEOUT at once,
    // the device left to finish).
    TDfuResult ReturnToIdle(bool waitWhileBusy = true);

    TDfuResult ReadString(std::uint8_t index, std::string &text);

private:
    TDfuResult ReadConfiguration(int stringsOf);
    TDfuResult Noted(std::uint32_t request, TDfuResult r);
    TDfuResult DfuSeCommand(const std::uint8_t *payload, std::uint16_t length, DFUSTATUS &status,
                            const std::atomic<bool> *stop);

    std::unique_ptr<TDfuTransport> FTransport;
    USB_DEVICE_DESCRIPTOR FDescriptor{};
    TDfuFunctionalDescriptor FFunctional;
    std::vector<TDfuAlternate> FAlternates;
    std::uint8_t FInterface = 0;
    std::uint16_t FLangId = 0x0409;
    bool FOpen = false;
    std::uint32_t FFailedRequest = 0;
};
