/*
 * Runs one DFU phase at a time over the STDFUFILES and STDFUPRT functions. A Prepare* call stops
 * whatever ran, takes the image into FOperationImage (and, for an upgrade or verify, a copy into
 * FBuffered), cuts it to the target's sectors and sets FPhase. Launch starts the library operation
 * for FPhase and keeps its code in FCode; Poll reads progress and tears down on error; Finish
 * stops the operation and either chains an upgrade's erase into the download of FBuffered or keeps
 * the verify or upload result and goes idle. FCode being DFU_NO_HANDLE is the single test for
 * "nothing running".
 */
#include "firmware/uDfuJob.h"

#include "firmware/uDfuImage.h"

#include <cstring>

namespace {

// Every byte of the context is zeroed, so fields the library leaves untouched read as 0 rather
// than stack garbage.
DfuOperationContext ZeroContext()
{
    DfuOperationContext context;
    std::memset(&context, 0, sizeof context);
    return context;
}

// Only these operations move image data; Poll reports ImageSize for them alone.
bool Transfers(std::uint32_t AOperation)
{
    return AOperation == DfuOperation::Upload || AOperation == DfuOperation::Upgrade;
}

} // namespace

// Verify and Upload both map to Upload because a verify is a read-back; Idle falls through to
// Detach only so that IdleStatus has some value to report.
std::uint32_t DfuPhaseOperation(TDfuPhase APhase)
{
    switch (APhase) {
    case TDfuPhase::Erase: return DfuOperation::Erase;
    case TDfuPhase::MassErase: return DfuOperation::MassErase;
    case TDfuPhase::Download: return DfuOperation::Upgrade;
    case TDfuPhase::Verify:
    case TDfuPhase::Upload: return DfuOperation::Upload;
    case TDfuPhase::Leave: return DfuOperation::Return;
    case TDfuPhase::Detach: return DfuOperation::Detach;
    case TDfuPhase::ReadUnprotect: return DfuOperation::ReadUnprotect;
    case TDfuPhase::Idle: break;
    }
    return DfuOperation::Detach;
}

TDfuJob::TDfuJob() = default;

TDfuJob::~TDfuJob()
{
    Stop();
}

// Returns the open result on failure, else STDFU_NOERROR even when no image matched, so callers
// test AImage. Images that fail to read are skipped, and the first one whose alternate equals
// ATarget wins.
TDfuResult TDfuJob::FindTargetImage(const std::string &AFile, int ATarget, TDfuImageOwner &AImage)
{
    AImage.Reset();
    TDfuFileOwner file;
    std::uint8_t count = 0;
    const TDfuResult opened
        = STDFUFILES_OpenExistingDFUFile(AFile.c_str(), file.Receive(), nullptr, nullptr, nullptr, &count);
    if (opened != STDFU_NOERROR)
        return opened;
    // The !AImage test ends the scan at the first match.
    for (int index = 0; index < count && !AImage; ++index) {
        TDfuImageOwner image;
        if (STDFUFILES_ReadImageFromDFUFile(file.Get(), index, image.Receive()) != STDFU_NOERROR)
            continue;
        std::uint8_t alternate = 0;
        if (STDFUFILES_GetImageAlternate(image.Get(), &alternate) == STDFU_NOERROR && alternate == ATarget)
            AImage = std::move(image);
    }
    return STDFU_NOERROR;
}

// Stop runs first so a previous phase's images and operation are released before the new ones are
// stored.
bool TDfuJob::PrepareUpgrade(TDfuImageOwner ASource, MAPPING *AEntry, bool AMassErase)
{
    Stop();
    // The download works on a copy cut to the writable sectors; the erase on
    // the source cut to the sectors it touches.
    FOperationImage = std::move(ASource);
    // The copy is taken before any cutting, so each filter starts from the whole source; on
    // failure both images are dropped and the job stays idle from Stop.
    if (STDFUFILES_DuplicateImage(FOperationImage.Get(), FBuffered.Receive()) != STDFU_NOERROR) {
        ResetImages();
        return false;
    }
    // Both are cut, whatever the first finds.
    const bool writable
        = STDFUFILES_FilterImageForOperation(FBuffered.Get(), AEntry, DfuOperation::Upgrade, false) == STDFU_NOERROR;
    const bool erasable = STDFUFILES_FilterImageForOperation(FOperationImage.Get(), AEntry, DfuOperation::Erase, false)
        == STDFU_NOERROR;
    const bool fits = writable && erasable;
    // FUpgrade makes TransferSize report FBuffered's size during the erase and makes Finish launch
    // the download instead of completing.
    FUpgrade = true;
    FPhase = AMassErase ? TDfuPhase::MassErase : TDfuPhase::Erase;
    return fits;
}

// PrepareUpload cuts the source for reading and stores it; FPhase is then overwritten to Verify.
// If the copy fails, Stop releases everything and the job is idle.
bool TDfuJob::PrepareVerify(TDfuImageOwner ASource, MAPPING *AEntry)
{
    const bool fits = PrepareUpload(std::move(ASource), AEntry);
    // The read-back fills the source image with the device's bytes; the copy,
    // taken after cutting, keeps the file's bytes over the same ranges.
    if (STDFUFILES_DuplicateImage(FOperationImage.Get(), FBuffered.Receive()) != STDFU_NOERROR) {
        Stop();
        return false;
    }
    FPhase = TDfuPhase::Verify;
    return fits;
}

bool TDfuJob::PrepareUpload(TDfuImageOwner AImage, MAPPING *AEntry)
{
    Stop();
    FOperationImage = std::move(AImage);
    const bool fits = STDFUFILES_FilterImageForOperation(FOperationImage.Get(), AEntry, DfuOperation::Upload, false)
        == STDFU_NOERROR;
    FPhase = TDfuPhase::Upload;
    return fits;
}

// Three cases: an address gives an unfiltered one-element image starting there; an entry alone
// gives the whole mapped target cut for Return; no entry leaves FOperationImage empty (Stop
// cleared it) and fits stays true.
bool TDfuJob::PrepareLeave(MAPPING *AEntry, std::optional<std::uint32_t> AAddress)
{
    Stop();
    bool fits = true;
    if (AEntry && AAddress) {
        // How the library is told where to leave to: an image whose only
        // element begins there.
        TDfuImage start;
        start.Name = AEntry->Name;
        start.Elements.push_back({*AAddress, {}});
        // The new handle is registered here and handed to the owner directly.
        FOperationImage.Reset(DfuImageRegister(std::move(start)));
    } else if (AEntry) {
        STDFUFILES_CreateImageFromMapping(FOperationImage.Receive(), AEntry);
        STDFUFILES_SetImageName(FOperationImage.Get(), "Internal Flash  ");
        fits = STDFUFILES_FilterImageForOperation(FOperationImage.Get(), AEntry, DfuOperation::Return, false)
            == STDFU_NOERROR;
    }
    FPhase = TDfuPhase::Leave;
    return fits;
}

bool TDfuJob::PrepareCommand(TDfuPhase APhase, MAPPING *AEntry)
{
    Stop();
    // Any other phase is refused after Stop, so the job is left idle.
    if (APhase != TDfuPhase::Detach && APhase != TDfuPhase::MassErase && APhase != TDfuPhase::ReadUnprotect)
        return false;
    if (AEntry)
        STDFUFILES_CreateImageFromMapping(FOperationImage.Receive(), AEntry);
    FPhase = APhase;
    return true;
}

std::uint32_t TDfuJob::TransferSize() const
{
    switch (FPhase) {
    case TDfuPhase::Erase:
    // A plain erase or mass erase moves no data and reports 0.
    case TDfuPhase::MassErase: return FUpgrade ? STDFUFILES_GetImageSize(FBuffered.Get()) : 0;
    case TDfuPhase::Download:
    case TDfuPhase::Verify:
    case TDfuPhase::Upload: return STDFUFILES_GetImageSize(FOperationImage.Get());
    default: return 0;
    }
}

TDfuHandle TDfuJob::BufferedImage() const
{
    // Once Finish moves FBuffered into FOperationImage for the download, the data lives in
    // FOperationImage.
    return FPhase == TDfuPhase::Download ? FOperationImage.Get() : FBuffered.Get();
}

bool TDfuJob::InitContext(DfuOperationContext &AContext, std::uint32_t AOperation, TDfuHandle AImage) const
{
    // The skip flag is set after the library fills the context, so the init cannot overwrite it.
    if (!STDFUPRT_InitContext(AContext, AOperation, AImage, FDevicePath))
        return false;
    AContext.DontSendFFTransfers = FSkipBlank ? 1 : 0;
    return true;
}

bool TDfuJob::Launch(DfuOperationContext &AContext)
{
    // Zeroed first so each refusal below returns a context whose only set field is ErrorCode.
    AContext = ZeroContext();
    if (FPhase == TDfuPhase::Idle || FCode != DFU_NO_HANDLE) {
        // A running operation is reported ahead of an unprepared one.
        AContext.ErrorCode = FCode != DFU_NO_HANDLE ? STDFUPRT_ALREADYRUNNING : STDFUPRT_BADPARAMETER;
        return false;
    }
    // A path too long for the context leaves DevicePath empty: the library
    // refuses it like any unknown device.
    InitContext(AContext, DfuPhaseOperation(FPhase), FOperationImage.Get());
    TDfuHandle code = DFU_NO_HANDLE;
    const TDfuResult launched = STDFUPRT_LaunchOperation(&AContext, &code);
    if (launched != STDFU_NOERROR) {
        AContext.ErrorCode = launched;
        // A failed launch drops FBuffered too, so an upgrade has to be prepared again.
        ResetImages();
        FPhase = TDfuPhase::Idle;
        FUpgrade = false;
        return false;
    }
    FCode = code;
    // A new phase clears the outcome of the previous verify.
    FComparison = {};
    return true;
}

TDfuJobStatus TDfuJob::IdleStatus() const
{
    // State keeps its default Idle.
    TDfuJobStatus status;
    status.Phase = FPhase;
    status.Operation = DfuPhaseOperation(FPhase);
    return status;
}

TDfuJobStatus TDfuJob::Poll()
{
    TDfuJobStatus status = IdleStatus();
    if (FCode == DFU_NO_HANDLE)
        return status;
    DfuOperationContext context = ZeroContext();
    STDFUPRT_GetOperationStatus(FCode, &context);
    status.Context = context;
    if (context.ErrorCode != STDFU_NOERROR) {
        // A code the library no longer knows leaves the context as it was.
        STDFUPRT_StopOperation(FCode, &status.Context);
        FCode = DFU_NO_HANDLE;
        ReleaseAfterFailure(status.Context);
        status.State = TDfuJobStatus::TState::Failed;
        return status;
    }
    status.State = TDfuJobStatus::TState::Running;
    status.Operation = context.Operation;
    status.Percent = context.Percent;
    if (Transfers(context.Operation))
        status.ImageSize = STDFUFILES_GetImageSize(context.Image);
    return status;
}

void TDfuJob::ReleaseAfterFailure(const DfuOperationContext &AContext)
{
    // The download's image waits after a failed erase, for the next launch,
    // which replaces it; every other phase's images go.
    FOperationImage.Reset();
    // FBuffered survives only when the failed operation was an erase or mass erase; the phase then
    // stays as it was, otherwise the job goes idle.
    if (AContext.Operation != DfuOperation::Erase && AContext.Operation != DfuOperation::MassErase)
        FBuffered.Reset();
    if (!FBuffered)
        FPhase = TDfuPhase::Idle;
    // Cleared so the kept FBuffered is not launched automatically by a later Finish.
    FUpgrade = false;
}

TDfuJobStatus TDfuJob::Finish()
{
    TDfuJobStatus status = IdleStatus();
    if (FCode == DFU_NO_HANDLE)
        return status;
    DfuOperationContext context = ZeroContext();
    // The stop fills the context with the operation's final status, which the status carries.
    STDFUPRT_StopOperation(FCode, &context);
    FCode = DFU_NO_HANDLE;
    status.Context = context;
    status.Percent = context.Percent;

    if (FUpgrade && (FPhase == TDfuPhase::Erase || FPhase == TDfuPhase::MassErase)) {
        // The download starts at once, on the image readied with the erase.
        FUpgrade = false;
        FOperationImage = std::move(FBuffered);
        FPhase = TDfuPhase::Download;
        // The erase's context is reused, keeping its device path and skip flag; only the operation
        // and image change.
        context.Operation = DfuOperation::Upgrade;
        context.Image = FOperationImage.Get();
        TDfuHandle code = DFU_NO_HANDLE;
        const TDfuResult launched = STDFUPRT_LaunchOperation(&context, &code);
        status.Phase = FPhase;
        status.Operation = DfuOperation::Upgrade;
        if (launched != STDFU_NOERROR) {
            context.ErrorCode = launched;
            status.Context = context;
            status.State = TDfuJobStatus::TState::LaunchFailed;
            ResetImages();
            FPhase = TDfuPhase::Idle;
            return status;
        }
        FCode = code;
        status.Context = context;
        status.State = TDfuJobStatus::TState::Running;
        // Percent restarts at 0 because the status now describes the download.
        status.Percent = 0;
        return status;
    }

    if (FPhase == TDfuPhase::Verify)
        FComparison = CompareDfuImages(FBuffered.Get(), FOperationImage.Get());
    if (FPhase == TDfuPhase::Upload)
        FReadImage = std::move(FOperationImage);
    ResetImages();
    FPhase = TDfuPhase::Idle;
    status.State = TDfuJobStatus::TState::Complete;
    return status;
}

// Leaves FReadImage and FComparison alone, so results survive a later Prepare*.
void TDfuJob::Stop()
{
    if (FCode != DFU_NO_HANDLE) {
        DfuOperationContext context = ZeroContext();
        STDFUPRT_StopOperation(FCode, &context);
        FCode = DFU_NO_HANDLE;
    }
    ResetImages();
    FPhase = TDfuPhase::Idle;
    FUpgrade = false;
}

// FReadImage is not touched: only TakeReadImage gives it up.
void TDfuJob::ResetImages()
{
    FOperationImage.Reset();
    FBuffered.Reset();
}
