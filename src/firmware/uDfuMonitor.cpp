#include "firmware/uDfuMonitor.h"

#include <cstring>
#include <string>

#include "firmware/STDFUPRT.h"
#include "firmware/uDfuStatusTexts.h"
#include "firmware/uDfuVerify.h"

namespace {

DfuOperationContext ZeroContext()
{
    DfuOperationContext context;
    std::memset(&context, 0, sizeof context);
    return context;
}

} // namespace

QString DfuBusyText()
{
    return QStringLiteral("Error: A DFU operation is still running - wait for it to end!");
}

QString DfuPathTooLongText()
{
    return QStringLiteral("Error: The device path is too long for a DFU operation!");
}

// Counts a tick or a launch on the stack for as long as it lives.
class TDfuMonitor::TDepthGuard {
public:
    explicit TDepthGuard(TDfuMonitor &AMonitor) : FMonitor(AMonitor) { ++FMonitor.FDepth; }
    ~TDepthGuard() { --FMonitor.FDepth; }
    TDepthGuard(const TDepthGuard &) = delete;
    TDepthGuard &operator=(const TDepthGuard &) = delete;

private:
    TDfuMonitor &FMonitor;
};

TDfuMonitor::TDfuMonitor(TDfuOperationState &AState, TDfuMonitorView &AView) : FState(AState), FView(AView) { }

TDfuMonitor::~TDfuMonitor()
{
    FJob.Stop();
    Mirror();
    FMapping.Reset();
    FState.m_pMapping = nullptr;
    FState.m_NbAlternates = 0;
}

void TDfuMonitor::Mirror()
{
    FState.m_OperationCode = FJob.OperationCode();
    FState.m_BufferedImage = FJob.BufferedImage();
}

bool TDfuMonitor::LoadTargetMapping()
{
    FLastMappingResult = FMapping.Load(FState.m_CurrDFUName.constData());
    FState.m_pMapping = FMapping.Get();
    FState.m_NbAlternates = FMapping.Count();
    return FLastMappingResult == STDFU_NOERROR;
}

bool TDfuMonitor::RefuseWhenBusy()
{
    if (!IsBusy())
        return false;
    FView.ShowProgressText(DfuBusyText());
    return true;
}

bool TDfuMonitor::RefuseLongPath()
{
    // DevicePath holds the path and its terminating zero.
    if (std::size_t(FState.m_CurrDFUName.size()) < DFU_NAME_SIZE && !FState.m_CurrDFUName.contains('\0'))
        return false;
    FView.ShowDfuFailure(DfuPathTooLongText());
    return true;
}

MAPPING *TDfuMonitor::MapEntry(std::int32_t ATarget) const
{
    return FMapping.Entry(ATarget);
}

TDfuImageOwner TDfuMonitor::FindSourceImage()
{
    TDfuImageOwner source;
    const TDfuResult opened
        = TDfuJob::FindTargetImage(FState.m_DownFileName.toStdString(), FState.m_CurrentTarget, source);
    if (opened != STDFU_NOERROR) {
        DfuOperationContext context = ZeroContext();
        context.ErrorCode = opened;
        FView.ReportDfuError(context);
    }
    return source;
}

bool TDfuMonitor::LaunchUpgrade()
{
    if (RefuseWhenBusy())
        return false;
    TDepthGuard guard(*this);
    return DoLaunchUpgrade();
}

bool TDfuMonitor::LaunchVerify()
{
    if (RefuseWhenBusy())
        return false;
    TDepthGuard guard(*this);
    return DoLaunchVerify();
}

bool TDfuMonitor::LaunchLeaveDfu()
{
    if (RefuseWhenBusy())
        return false;
    TDepthGuard guard(*this);
    return DoLaunchLeaveDfu();
}

bool TDfuMonitor::DoLaunchUpgrade()
{
    if (RefuseLongPath())
        return false;
    TDfuImageOwner source = FindSourceImage();
    if (!source) {
        FView.ShowDfuFailure(QStringLiteral("Unable to find data for that device/target from the file ..."));
        return false;
    }
    FJob.SetDevice(FState.m_CurrDFUName.toStdString());
    FJob.SetSkipBlankBlocks(FState.m_TransferOptimized);
    // An image that does not fit the map is refused by the library at launch.
    FJob.PrepareUpgrade(std::move(source), MapEntry(FState.m_CurrentTarget));
    Mirror();

    const std::uint32_t size = FJob.TransferSize();
    FView.ShowTransferSize(
        QString::asprintf("0 KB(0 Bytes) of %u KB(%u Bytes)", unsigned(size / 1024), unsigned(size)));

    return StartTransfer(DfuColourUpgrade);
}

bool TDfuMonitor::DoLaunchVerify()
{
    if (RefuseLongPath())
        return false;
    TDfuImageOwner source = FindSourceImage();
    if (!source) {
        FView.ShowDfuFailure(QStringLiteral("Unable to find data for that target in the dfu file..."));
        return false;
    }
    FJob.SetDevice(FState.m_CurrDFUName.toStdString());
    FJob.PrepareVerify(std::move(source), MapEntry(FState.m_CurrentTarget));
    Mirror();
    return StartTransfer(DfuColourVerify);
}

bool TDfuMonitor::StartTransfer(std::uint32_t AColour)
{
    DfuOperationContext context;
    const bool launched = FJob.Launch(context);
    Mirror();
    if (!launched) {
        FView.ReportDfuError(context);
        return false;
    }
    FView.SetProgress(0);
    FView.SetStatusColour(AColour);
    FView.RefreshProgress();
    FView.ProcessMessages();
    return true;
}

bool TDfuMonitor::DoLaunchLeaveDfu()
{
    if (RefuseLongPath())
        return false;
    if (!LoadTargetMapping())
        return false;
    FJob.SetDevice(FState.m_CurrDFUName.toStdString());
    // Leaving DFU mode always uses the first map entry.
    FJob.PrepareLeave(MapEntry(0));
    DfuOperationContext context;
    const bool launched = FJob.Launch(context);
    Mirror();
    if (!launched) {
        FView.ReportDfuError(context);
    } else {
        FView.SetProgress(0);
        FView.RepaintStatus();
        FView.RefreshProgress();
        FView.ProcessMessages();
    }
    // The downloaded and converted files stay until the device has really
    // left: a leave that fails can be tried again, or the flash redone.
    return launched;
}

void TDfuMonitor::Tick()
{
    // Entered through events processed by a tick or a launch: that one is
    // not done with the operation yet.
    if (FInTick || FDepth > 0)
        return;
    {
        FInTick = true;
        TDepthGuard guard(*this);
        if (FState.m_OperationCode != 0)
            Poll();
        FInTick = false;
    }
    FView.ProcessMessages();
}

void TDfuMonitor::Poll()
{
    const TDfuJobStatus status = FJob.Poll();
    Mirror();
    if (status.State == TDfuJobStatus::TState::Failed) {
        FailurePath(status);
        return;
    }
    if (DfuShowsTransferSize(status.Operation))
        FView.ShowTransferSize(DfuTransferSizeText(status.ImageSize, status.Percent));
    FView.ShowProgressText(DfuProgressText(status.Operation, FState.m_CurrentTarget, status.Percent));
    FView.SetProgress(status.Percent);
    if (status.Percent != 100)
        return;
    Complete(FJob.Finish());
}

void TDfuMonitor::Complete(const TDfuJobStatus &AStatus)
{
    using TState = TDfuJobStatus::TState;
    Mirror();
    if (AStatus.State == TState::Running)
        return; // the erase went on into the download
    if (AStatus.State == TState::LaunchFailed) {
        FView.ReportDfuError(AStatus.Context);
        return;
    }
    if (AStatus.State != TState::Complete)
        return;

    FView.SetProgress(100);
    switch (AStatus.Phase) {
    case TDfuPhase::Leave:
        FView.ShowDfuSuccess(QStringLiteral("Successfully left DFU mode !"));
        FView.DeleteFirmwareFiles();
        FView.Refresh();
        break;
    case TDfuPhase::Detach:
        FView.ShowDfuSuccess(QStringLiteral("Successfully detached !"));
        FView.Refresh();
        break;
    case TDfuPhase::Verify: Verify(); break;
    case TDfuPhase::Upload:
        FView.ShowErrorBox(QStringLiteral("Error: Upload not implemented!"));
        FView.ShowDfuFailure(QStringLiteral("Unable to create a new DFU file..."));
        break;
    case TDfuPhase::Download:
        FView.ShowDfuSuccess(QStringLiteral("Upgrade successful !"));
        FState.m_CurrentTarget = -1;
        if (FState.m_Verify) {
            FState.m_CurrentTarget = 0;
            DoLaunchVerify();
        } else if (FState.m_LeaveDFUMode) {
            FState.m_CurrentTarget = 0;
            FView.SetFirmwareNotices(QStringLiteral("Firmware Upgrade Completed"),
                                     QStringLiteral("Your firmware has been successfully upgraded..."));
            DoLaunchLeaveDfu();
        }
        break;
    default: break;
    }
}

void TDfuMonitor::FailurePath(const TDfuJobStatus &AStatus)
{
    if (AStatus.Context.ErrorCode == STDFUPRT_UNSUPPORTEDFEATURE)
        FView.ShowWarningBox(QStringLiteral("This feature is not supported by this firmware."));
    else
        FView.ReportDfuError(AStatus.Context);
    FState.m_CurrentTarget = -1;
    FView.Refresh();
}

void TDfuMonitor::Verify()
{
    using TKind = TDfuVerifyResult::TKind;
    const TDfuVerifyResult &result = FJob.Comparison();
    switch (result.Kind) {
    case TKind::Equal: break;
    case TKind::Different:
        FView.ShowDfuFailure(QStringLiteral("Verification Failed!"));
        FView.ShowErrorBox(DfuDifferenceText(result));
        break;
    case TKind::ReadElementsUnavailable:
        FView.ShowDfuFailure(QStringLiteral("Unable to get elements from read image..."));
        return;
    case TKind::SourceDataUnavailable:
        FView.ShowDfuFailure(QStringLiteral("Unable to get data from source image..."));
        return;
    }
    const bool different = result.Kind == TKind::Different;
    if (!different)
        FView.ShowDfuSuccess(QStringLiteral("Verify successful !"));
    FState.m_CurrentTarget = -1;
    if (different)
        return;
    FView.SetFirmwareNotices(QStringLiteral("Firmware Upgrade Completed"),
                             QStringLiteral("Your firmware has been successfully upgraded and verified..."));
    if (FState.m_LeaveDFUMode) {
        FState.m_CurrentTarget = 0;
        DoLaunchLeaveDfu();
    }
}
