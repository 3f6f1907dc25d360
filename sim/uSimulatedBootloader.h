#pragma once
// A simulated STM32 system-memory DFU bootloader, plugged in at the USB
// control-transfer seam: DFU 1.1 state machine, DfuSe commands in block 0
// (0x21 set address pointer, 0x41 erase, 0x92 read unprotect), a memory map
// per alternate setting, flash semantics (erase sets 0xFF, programming can
// only clear bits; on most families each flash word is programmed once after
// its erase) and a timing model reported through bwPollTimeout. Faults can be
// armed for tests. The simulator decodes requests from the numbers of the
// USB DFU 1.1 and DfuSe documents written out in its own code, never from the
// library's constants, so a wrong constant there cannot pass unnoticed.
#include "firmware/uDfuTransport.h"
#include "firmware/uMemoryMap.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// How the device turns wBlockNum into an address: pointer + (wBlockNum - 2)
// x size, size being the descriptor's wTransferSize or the request's wLength
// (the two readings of ST's description; they differ for a short block).
enum class TSimAddressReading { TransferSize, RequestLength };

// What becomes of the status request that follows the zero-length download
// which leaves DFU mode: an answer (dfuMANIFEST, dfuMANIFEST-WAIT-RESET) before
// the reset, a failure because the device is already resetting, or a device
// that stays in DFU mode (dfuIDLE). The failures apply as well to the status
// request after read-unprotect, which also resets the device; after
// read-unprotect StallAndStay and TimeOutAndStay erase the flash but leave out
// the reset.
// The *AndStay replies model a device that does not reset at all: it stalls
// the request (dfuERROR, errSTALLEDPKT), lets it time out, or answers
// dfuMANIFEST and stays there, still on the bus in DFU mode.
enum class TSimLeaveReply {
    Manifest,
    ManifestWaitReset,
    Stall,
    IoError,
    TimeOut,
    Gone,
    StayIdle,
    StallAndStay,
    TimeOutAndStay,
    ManifestAndStay,
};

// Failures of a data block that leave the host unsure whether the device
// took it (armed with AmbiguousBlock):
// - RequestLost: the block never reaches the device; the request fails.
// - TakenRequestFails: the device takes the block (dfuDNLOAD-SYNC), yet the
//   download request reports a failure to the host.
// - StatusLost: the block is taken and written; the answer to the first
//   status request is lost. The device goes on as usual.
// - StatusLostThenError: as StatusLost, and the device is left in dfuERROR
//   (errSTALLEDPKT) by the broken transfer, the block written.
// - StatusLostHalfWritten: only the block's first half is written before the
//   device ends in dfuERROR (errSTALLEDPKT); the answer is lost.
enum class TSimAmbiguity { RequestLost, TakenRequestFails, StatusLost, StatusLostThenError, StatusLostHalfWritten };

// How GETSTATUS sent while the device is still busy is answered: at once,
// reporting busy with the time left; only once the busy time is over; or
// not at all (the request times out).
enum class TSimBusyStatus { ReportBusy, AnswerWhenDone, TimeOut };

struct TSimBootloaderConfig {
    std::uint16_t VendorId = 0x0483;
    std::uint16_t ProductId = 0xDF11;
    std::uint16_t BcdDevice = 0x2200;
    std::string Serial = "SIM000000001";
    std::string PortPath = "9-1";
    // One memory map string per alternate setting.
    std::vector<std::string> MemoryMaps = {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"};
    std::uint16_t TransferSize = 2048;
    std::uint8_t Attributes = 0x0B; // will detach, can upload, can download
    // Timing model: the busy time each command reports in bwPollTimeout.
    bool ZeroLatency = false;
    double EraseMsPerKiB = 1.0; // a 16 KiB sector takes 16 ms, 128 KiB 128 ms
    double ProgramMsPerKiB = 4.0; // a 2048 byte block takes 8 ms
    std::uint32_t CommandMs = 1; // set address pointer
    std::uint32_t ManifestMs = 10;
    double EraseMsPerPage = 0.0; // and this much per page or sector erased
    std::uint8_t InitialFill = 0x00; // flash content before any erase
    // Bytes of one flash word: 8 (L4, G4, L5, WB), 16 (U5), 32 (H7). Each
    // word is programmed once after its erase, a partly covered word padded
    // with 0xFF; a second write to it fails with errPROG (dfuERROR). The
    // default is the widest word: a write pattern it takes, every family
    // takes. 1: any byte any number of times, bits only cleared (F2/F4/F7).
    std::uint32_t WordSize = 32;
    // Class requests from a transport that has not claimed the interface
    // (selected an alternate setting) are refused, as the host's USB stack
    // refuses them.
    bool RefuseUnclaimed = true;
    // A zero-length download in dfuIDLE is stalled (DFU 1.1: only after at
    // least one block does it begin manifestation).
    bool StallZeroLengthInIdle = true;
    // The DFU interface's number; the configuration lists vendor-specific
    // interfaces before it. Class requests to any other interface stall.
    std::uint8_t InterfaceNumber = 0;
    // 0x02: DFU mode. 0x01: a run-time DFU interface (an application), which
    // is neither listed nor opened.
    std::uint8_t InterfaceProtocol = 0x02;
    std::string DeviceNode = "/dev/bus/usb/009/001";
    bool DenyAccess = false; // opening fails for lack of permission
    TSimAddressReading AddressReading = TSimAddressReading::TransferSize;
    TSimLeaveReply LeaveReply = TSimLeaveReply::Manifest;
    TSimBusyStatus BusyStatus = TSimBusyStatus::ReportBusy;
    std::uint32_t ExtraBusyMs = 0; // busy this much longer than the bwPollTimeout reported
    // Uploads stall and erasing and writing fail with errVENDOR until the
    // read-unprotect command (0x92) erases the flash and resets the device.
    bool ReadProtected = false;

    // Families, with their memory maps and roughly their reference manuals'
    // typical timings (ProgramMsPerKiB from the time per word).
    static TSimBootloaderConfig L4(const std::string &serial = "SIM000000001"); // 256 x 2 KiB pages, 8-byte words
    static TSimBootloaderConfig G4(const std::string &serial = "SIM000000001"); // 256 x 2 KiB pages, 8-byte words
    static TSimBootloaderConfig H7(const std::string &serial = "SIM000000001"); // 2 banks of 8 x 128 KiB, 32-byte words
    static TSimBootloaderConfig F7(const std::string &serial = "SIM000000001"); // 32/128/256 KiB sectors, any byte
    static TSimBootloaderConfig U5(const std::string &serial = "SIM000000001"); // 256 x 8 KiB pages, 16-byte words
};

// A DFU device of another maker in DFU mode: pid.codes' test vendor 1209,
// product 2001, its own serial and port, a DFU-mode interface whose map is
// not an STM32's. Plugged beside the bootloader it must neither hide the
// controller nor be taken for it.
TSimBootloaderConfig OtherMakerDfuDevice();

enum class TSimPhase { None, Erase, Download, Upload, Manifest };

struct TSimBootloaderStats {
    std::vector<std::uint32_t> ErasedAddresses; // address argument of each erase command, in order
    int SetAddressCount = 0;
    int DownloadBlocks = 0; // data blocks accepted (wBlockNum >= 2)
    int UploadBlocks = 0; // data blocks read (wBlockNum >= 2)
    int GetStatusCount = 0;
    int BusyReports = 0; // GETSTATUS answers that reported dfuDNBUSY/dfuMANIFEST
    int EarlyPolls = 0; // GETSTATUS while the device was still busy
    std::uint64_t BusyMsTotal = 0; // sum of the bwPollTimeouts the device asked for
    int Stalls = 0;
    int Aborts = 0;
    int AbortsRefused = 0; // ABORT while busy, manifesting or in error (stalled)
    int ClearStatus = 0;
    bool LeftDfu = false;
    bool Gone = false;
    // Round trips, for the cost of a whole flash.
    int Opens = 0; // transports opened
    int DescriptorReads = 0; // GET_DESCRIPTOR requests
    int SetInterfaces = 0; // SET_INTERFACE requests
    int Requests = 0; // every control request and SET_INTERFACE
    int WrongInterface = 0; // class requests addressed to another interface (stalled)
    int Unclaimed = 0; // class requests from a transport without the claim (refused)
    int WordsReprogrammed = 0; // writes to a flash word already programmed since its erase (errPROG)
    int PagesErased = 0; // pages or sectors erased (one command each, or by mass erase)
    int MassErases = 0;
    bool Unprotected = false; // the read-unprotect command ran (the device then reset)
    bool HasJumped = false; // left DFU mode, starting the application at JumpAddress
    std::uint32_t JumpAddress = 0;
};

class TSimulatedBootloader : public TDfuTransportSource, public std::enable_shared_from_this<TSimulatedBootloader> {
public:
    static std::shared_ptr<TSimulatedBootloader> Create(const TSimBootloaderConfig &config = {});
    ~TSimulatedBootloader() override;

    // Makes the device appear in the DFU device list (registers it as a
    // transport source) / disappear again.
    void Plug();
    void Unplug();
    std::string InterfacePath() const;

    // Faults.
    // The nth command of that phase (1 = the first) ends in dfuERROR with bStatus.
    void FailInPhase(TSimPhase phase, std::uint8_t bStatus, int nth = 1);
    // A download of data block wBlockNum stalls `times` times (-1: always).
    void StallDownloadBlock(std::uint16_t block, int times);
    // The device vanishes at the nth request of that phase (that request fails).
    void GoneInPhase(TSimPhase phase, int nth = 1);
    // The nth data block download from now (1 = the next) fails in that way.
    void AmbiguousBlock(int nth, TSimAmbiguity how);
    // Reading the byte at address back gives it with these bits flipped.
    void FlipBitOnRead(std::uint32_t address, std::uint8_t mask);
    // The device never finishes the command it is busy with: GETSTATUS keeps
    // reporting dfuDNBUSY with this bwPollTimeout (pollMs < 0: off again).
    void StickBusy(int pollMs);
    // Called (outside the device lock) when the device leaves DFU mode.
    void SetOnLeaveDfu(std::function<void()> callback);

    // Flash content for tests. SetMemory counts as programming: words it
    // puts other bytes than 0xFF into are programmed until erased.
    std::vector<std::uint8_t> Memory(std::uint32_t address, std::uint32_t length) const;
    void SetMemory(std::uint32_t address, const std::vector<std::uint8_t> &bytes);
    // Whether the flash word holding address has been programmed since its
    // erase (always false with WordSize 1).
    bool WordProgrammed(std::uint32_t address) const;
    TSimBootloaderStats Stats() const;
    void ResetStats();

    // TDfuTransportSource
    std::vector<TDfuDeviceIdentity> Enumerate() override;
    std::unique_ptr<TDfuTransport> Create(const TDfuDeviceIdentity &identity) override;

    // The control-transfer seam. owner: the transport asking (class requests
    // need its claim); the forms without an owner skip that check.
    TDfuResult HandleIn(const void *owner, std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                        std::uint16_t wIndex, std::uint8_t *data, std::uint16_t wLength, std::uint32_t &transferred);
    TDfuResult HandleOut(const void *owner, std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                         std::uint16_t wIndex, const std::uint8_t *data, std::uint16_t wLength);
    TDfuResult HandleIn(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                        std::uint8_t *data, std::uint16_t wLength, std::uint32_t &transferred);
    TDfuResult HandleOut(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                         const std::uint8_t *data, std::uint16_t wLength);
    // owner: the transport asking. Selecting an alternate setting claims the
    // interface for that transport until it closes; another transport is
    // refused meanwhile (STDFU_OPENFAILED), as a real device claimed through
    // another handle is.
    TDfuResult HandleSetAlternate(const void *owner, std::uint8_t interfaceNumber, std::uint8_t alternate);
    void ReleaseClaim(const void *owner);
    bool IsGone() const;
    TDfuResult HandleOpen();
    TDfuDeviceIdentity Identity() const;

private:
    explicit TSimulatedBootloader(const TSimBootloaderConfig &config);

    struct TRegion {
        TDfuSector Sector;
        std::vector<std::uint8_t> Bytes;
        std::vector<bool> Programmed; // per flash word (WordSize > 1)
    };
    struct TAlt {
        TDfuMemoryMap Map;
        std::vector<TRegion> Regions;
    };

    using TClock = std::chrono::steady_clock;

    TRegion *FindRegion(std::uint32_t address);
    const TRegion *FindRegion(std::uint32_t address) const;
    bool CheckGone(TSimPhase phase); // counts the request; true when the device is (now) gone
    bool WrongInterface(std::uint16_t wIndex); // stalls a class request to another interface
    bool Unclaimed(const void *owner); // refuses a class request without the claim
    void Erase(TRegion &r);
    std::uint64_t BlockAddress(std::uint16_t block, std::size_t length) const;
    bool InDfuMode() const;
    void Stall();
    // Runs the download received in dfuDNLOAD_SYNC; of a data block only the
    // first writeLimit bytes are written.
    void ExecutePending(std::size_t writeLimit = SIZE_MAX);
    bool Program(TRegion &r, std::size_t offset, const std::uint8_t *bytes, std::size_t n);
    std::uint32_t Ms(double perKiB, std::uint32_t bytes) const;
    std::uint32_t PageMs(std::uint32_t pages) const;
    std::vector<std::uint8_t> ConfigDescriptor() const;
    std::string StringDescriptorText(std::uint8_t index, bool &ok) const;

    mutable std::mutex FLock;
    TSimBootloaderConfig FConfig;
    std::vector<TAlt> FAlts;
    std::uint8_t FAlt = 0;
    std::uint8_t FState = 2; // dfuIDLE
    std::uint8_t FStatus = 0;
    std::uint32_t FPointer = 0;
    std::uint16_t FPendingBlock = 0;
    std::vector<std::uint8_t> FPending;
    std::uint8_t FPendingError = 0;
    TClock::time_point FBusyUntil{};
    std::uint32_t FLastPoll = 0;
    bool FGone = false;
    bool FLeft = false;
    const void *FClaimedBy = nullptr;
    int FRegistration = 0;

    TSimPhase FFailPhase = TSimPhase::None;
    std::uint8_t FFailStatus = 0;
    int FFailCountdown = 0;
    int FStallBlock = -1;
    int FStallTimes = 0;
    TSimPhase FGonePhase = TSimPhase::None;
    int FGoneCountdown = 0;
    std::int64_t FFlipAddress = -1;
    std::uint8_t FFlipMask = 0;
    std::function<void()> FOnLeave;
    int FStuckPollMs = -1;
    int FAmbiguousCountdown = 0;
    TSimAmbiguity FAmbiguity = TSimAmbiguity::RequestLost;
    bool FLoseStatus = false; // the next status answer is lost (StatusLost*)
    TSimBootloaderStats FStats;
};
