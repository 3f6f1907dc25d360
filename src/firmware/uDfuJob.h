#pragma once
// The flash sequence, once, for every front end (the window's progress
// monitor and korvane-dfu): a DFU job on one device finds the file's image
// for a target, prepares it for each phase, launches the phase on the
// library's thread and reports its progress as values. An erase goes on into
// the download of the same image; a verify reads the target back and
// compares it with the file's bytes. The job owns every image it makes and
// the operation it runs: whatever way a phase ends, they are released.
//
// A phase is run in three steps, so a front end can show each one and let
// its events run in between: Prepare*, then Launch, then Poll until the
// status says it is complete (Percent 100) or failed, then Finish.
#include "firmware/STDFUTypes.h"
#include "firmware/uDfuOwners.h"
#include "firmware/uDfuVerify.h"

#include <cstdint>
#include <optional>
#include <string>

enum class TDfuPhase {
    Idle,
    Erase,
    MassErase,
    Download,
    Verify, // upload of the written ranges, compared with the file
    Upload, // upload of the ranges of the image given
    Leave,
    Detach,
    ReadUnprotect,
};

struct TDfuJobStatus {
    enum class TState {
        Idle, // no phase launched
        Running, // the phase runs; Percent may already be 100
        Complete, // Finish ended the phase
        Failed, // the device or the library reported an error
        LaunchFailed, // the download an erase goes on into could not be launched
    };
    TState State = TState::Idle;
    TDfuPhase Phase = TDfuPhase::Idle;
    std::uint32_t Operation = 0; // the library's operation (DfuOperation::*)
    std::uint8_t Percent = 0;
    std::uint32_t ImageSize = 0; // bytes the phase transfers (download, verify, upload)
    // The library's status: the error, request, block and device status of a
    // failure.
    DfuOperationContext Context{};
};

class TDfuJob {
public:
    TDfuJob();
    // Stops a phase still running and releases everything.
    ~TDfuJob();
    TDfuJob(const TDfuJob &) = delete;
    TDfuJob &operator=(const TDfuJob &) = delete;

    // The device every phase addresses (its interface path, 8-bit), and
    // whether downloads skip blocks of only 0xFF.
    void SetDevice(const std::string &APath) { FDevicePath = APath; }
    const std::string &DevicePath() const { return FDevicePath; }
    void SetSkipBlankBlocks(bool ASkip) { FSkipBlank = ASkip; }

    // The image of alternate setting ATarget in a DFU file. On failure the
    // result says why (the file library's code; STDFU_NOERROR with no image
    // when the file has none for that target).
    static TDfuResult FindTargetImage(const std::string &AFile, int ATarget, TDfuImageOwner &AImage);

    // Readies a phase. AEntry is the target's map entry (null when the map is
    // not known: the library then refuses what does not fit). False when the
    // image cannot be had or prepared; nothing runs then.
    // Erase (or mass erase) of what the image covers, going on into its download.
    bool PrepareUpgrade(TDfuImageOwner ASource, MAPPING *AEntry, bool AMassErase = false);
    // Read-back of the ranges the image covers, compared with its bytes.
    bool PrepareVerify(TDfuImageOwner ASource, MAPPING *AEntry);
    // Read-back into the image's ranges; TakeReadImage gives the bytes.
    bool PrepareUpload(TDfuImageOwner AImage, MAPPING *AEntry);
    // Leaving DFU mode: the application starts at AAddress, else at the
    // target's first sector.
    bool PrepareLeave(MAPPING *AEntry, std::optional<std::uint32_t> AAddress = std::nullopt);
    // A command without data: Detach, MassErase or ReadUnprotect (the entry,
    // when given, names the target).
    bool PrepareCommand(TDfuPhase APhase, MAPPING *AEntry = nullptr);

    // Bytes the prepared or running download, verify or upload transfers.
    std::uint32_t TransferSize() const;

    // Launches the prepared phase. On failure the context carries the error
    // (ErrorCode) and the operation, the phase's images are released and the
    // job is idle.
    bool Launch(DfuOperationContext &AContext);

    // The running phase's progress; a failure stops it and releases its
    // images (the download image survives a failed erase, for a new launch).
    TDfuJobStatus Poll();
    // Ends the phase that reached 100 %. An erase of an upgrade launches the
    // download at once (Running, Phase Download; or LaunchFailed). A verify
    // compares (see Comparison).
    TDfuJobStatus Finish();
    // Stops whatever runs and releases every image.
    void Stop();

    bool Running() const { return FCode != DFU_NO_HANDLE; }
    TDfuPhase Phase() const { return FPhase; }
    // The library's code of the running operation (0 when idle).
    TDfuHandle OperationCode() const { return FCode; }
    // The image holding the download's data (erase, download) or the file's
    // bytes (verify); 0 when there is none.
    TDfuHandle BufferedImage() const;
    // The outcome of the last verify.
    const TDfuVerifyResult &Comparison() const { return FComparison; }
    // After an upload: the image with the bytes read.
    TDfuImageOwner TakeReadImage() { return std::move(FReadImage); }

private:
    // The status of a job with nothing running: its phase and operation.
    TDfuJobStatus IdleStatus() const;
    bool InitContext(DfuOperationContext &AContext, std::uint32_t AOperation, TDfuHandle AImage) const;
    void ReleaseAfterFailure(const DfuOperationContext &AContext);
    void ResetImages();

    std::string FDevicePath;
    bool FSkipBlank = false;
    TDfuPhase FPhase = TDfuPhase::Idle; // prepared or running
    bool FUpgrade = false; // an erase goes on into the download
    TDfuHandle FCode = DFU_NO_HANDLE;
    TDfuImageOwner FOperationImage; // the image the phase runs on
    TDfuImageOwner FBuffered; // download data, or the file's bytes for a verify
    TDfuImageOwner FReadImage;
    TDfuVerifyResult FComparison;
};

// The library's operation for a phase.
std::uint32_t DfuPhaseOperation(TDfuPhase APhase);
