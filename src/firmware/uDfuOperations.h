#pragma once
// The operation threads behind STDFUPRT_LaunchOperation: one std::thread per
// operation, its status shared with the caller under a mutex.
#include "firmware/STDFUTypes.h"
#include "firmware/uMemoryMap.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class TDfuDevice;
struct TDfuImage;
struct TDfuElement;

// The elements of a download as they are written: each widened to whole
// flash words of `word` bytes with 0xFF (never past the sector it starts or
// ends in), and elements whose widened ranges meet joined into one, so that
// no word is written twice. Empty elements are dropped.
std::vector<TDfuElement> DfuWidenToWords(const std::vector<TDfuElement> &elements,
                                         const std::vector<TDfuSector> &sectors, std::uint32_t word);

class TDfuOperation {
public:
    // context: the launch context (copied). Starts the thread; throws
    // std::system_error when it cannot.
    explicit TDfuOperation(const DfuOperationContext &context);
    ~TDfuOperation(); // stops and joins

    DfuOperationContext Status() const;
    // Asks the thread to stop (it sends an abort to the device) and joins it.
    // Safe to call from several threads at once.
    void Stop();
    bool Finished() const { return FFinished.load(); }
    std::string DevicePath() const { return FPath; }

    // Most attempts made for one transfer before giving up with a retry error.
    static constexpr int kMaxAttempts = 4;
    // How long a device that has been told to leave DFU mode may take to go
    // from the bus before it counts as having stayed.
    static constexpr std::uint32_t kLeaveDeadlineMs = 2000;
    // Longest the operation waits, by default, for a device that keeps
    // reporting busy in one request (see DfuBusyDeadlineMs).
    static constexpr std::uint32_t kMaxBusyWaitMs = 120000;

private:
    void Run();
    std::uint32_t Execute(TDfuDevice &device, const TDfuImage *image);
    std::uint32_t DoErase(TDfuDevice &device, const std::vector<TDfuSector> &sectors);
    std::uint32_t DoUpgrade(TDfuDevice &device, const TDfuImage &image);
    std::uint32_t DoUpload(TDfuDevice &device, const TDfuImage &image);
    std::uint32_t DoReturn(TDfuDevice &device, std::uint32_t address);
    std::uint32_t DoDetach(TDfuDevice &device);
    std::uint32_t DoMassErase(TDfuDevice &device);
    std::uint32_t DoReadUnprotect(TDfuDevice &device);
    std::uint32_t SetAddress(TDfuDevice &device, std::uint32_t address, bool thenIdle);

    // What became of a data block: written as sent; found written on reading
    // it back; found blank (never written); found written in part or wrongly.
    enum class TBlockOutcome { Written, Confirmed, Blank, Damaged };
    std::uint32_t SendBlock(TDfuDevice &device, std::uint16_t block, std::uint32_t address, const std::uint8_t *data,
                            std::uint32_t length, TBlockOutcome &outcome);
    std::uint32_t RecoverBlock(TDfuDevice &device, std::uint16_t block, std::uint32_t address, const std::uint8_t *data,
                               std::uint32_t length, bool delivered, TBlockOutcome &outcome);
    // After the zero-length download: true once the device has gone from the
    // bus (no longer listed), false if it is still listed after timeoutMs.
    bool WaitUntilGone(std::uint32_t timeoutMs);

    // One step with the retry policy: stalls and failed transfers are
    // cleared (GETSTATUS, CLRSTATUS) and the step tried again, at most
    // kMaxAttempts times; a non-OK device status ends it as a DFU error.
    template <typename F>
    std::uint32_t WithRetry(TDfuDevice &device, std::uint32_t request, std::uint32_t block, std::uint32_t length,
                            F &&step);
    std::uint32_t MapDeviceResult(TDfuResult r);
    // The outcome of a step whose device result ends it (a device status, a
    // busy deadline, the device gone, a bad parameter), with the request and
    // status recorded for the report; nullopt when it failed on the bus and
    // may be tried again or recovered.
    std::optional<std::uint32_t> EndOfStep(TDfuDevice &device, TDfuResult r, const DFUSTATUS &st, std::uint32_t block,
                                           std::uint32_t length);

    void SetProgress(std::uint64_t done, std::uint64_t total);
    void SetRequest(std::uint32_t request, std::uint32_t block, std::uint32_t length);
    void SetLastStatus(const DFUSTATUS &status);

    mutable std::mutex FLock;
    DfuOperationContext FStatus{};
    std::string FPath;
    DFUSTATUS FBlockStatus{}; // the status a failed block's recovery found
    TDfuMemoryMap FMap;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FFinished{false};
    std::mutex FJoinLock; // one joiner at a time
    std::thread FThread;
};
