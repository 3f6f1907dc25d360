#pragma once
// The DFU operations of the firmware update and the progress monitor that
// chains them: erase, download, optional read-back with byte compare, and
// optional leaving of DFU mode. Each operation runs on the library's own
// thread; the monitor launches it and polls it from the window's 250 ms tick.
// Widget-free: everything the user sees goes through TDfuMonitorView, which
// the window implements and the tests record.
//
// States, over m_OperationCode and the operation the library reports:
//   Idle (code 0) --launch--> Erasing --100 %--> Downloading (same tick)
//   Downloading --100 %--> Verifying if m_Verify, else Leaving if
//                          m_LeaveDFUMode, else Idle
//   Verifying   --100 %--> Leaving if the compare was complete, equal and
//                          m_LeaveDFUMode, else Idle
//   Leaving     --100 %--> Idle, then the device check
// An error status in any state leads to Idle through the failure path; a
// launch that fails leaves the monitor Idle with its images released.
#include <QByteArray>
#include <QString>

#include <cstdint>

#include "firmware/STDFUTypes.h"
#include "firmware/uDfuJob.h"

// The DFU fields the window and the monitor share (the window inherits them).
struct TDfuOperationState {
    // Code of the running library operation; 0 = idle. The monitor's job
    // runs the operation and owns its images; these fields show them.
    std::uint32_t m_OperationCode = 0;
    // Target map of m_CurrDFUName and its number of entries (library-owned).
    MAPPING *m_pMapping = nullptr;
    std::uint32_t m_NbAlternates = 0;
    bool m_Verify = false; // read back and compare after a download
    bool m_LeaveDFUMode = false; // leave DFU mode after a successful upgrade
    // Download phase: the image written. Verification: the file's bytes.
    TDfuHandle m_BufferedImage = DFU_NO_HANDLE;
    QByteArray m_DownFileName; // DFU file to flash and verify against (8-bit path)
    QByteArray m_CurrDFUName; // interface path of the DFU device (8-bit)
    // The DFU alternate setting the next operation addresses; -1 = none.
    std::int32_t m_CurrentTarget = -1;
    bool m_TransferOptimized = false; // skip blocks of 0xFF; never switched on
};

// What the monitor shows and asks of its window. Calls that process pending
// UI events may run other handlers (and ticks) inside them.
class TDfuMonitorView {
public:
    virtual ~TDfuMonitorView() = default;
    virtual void ShowProgressText(const QString &AText) = 0;
    virtual void ShowTransferSize(const QString &AText) = 0;
    virtual void SetProgress(float APercent) = 0; // processes events
    virtual void RefreshProgress() = 0; // processes events
    virtual void ShowDfuSuccess(const QString &AText) = 0; // processes events
    virtual void ShowDfuFailure(const QString &AText) = 0; // processes events
    virtual void ReportDfuError(const DfuOperationContext &AContext) = 0;
    // Font colour of the status line (ARGB), then a repaint of it.
    virtual void SetStatusColour(std::uint32_t AArgb) = 0;
    virtual void RepaintStatus() = 0;
    virtual void ProcessMessages() = 0;
    virtual void ShowWarningBox(const QString &AText) = 0;
    virtual void ShowErrorBox(const QString &AText) = 0;
    virtual void SetFirmwareNotices(const QString &AHeading, const QString &AExplanation) = 0;
    // The DFU device check.
    virtual void Refresh() = 0;
    // Removes the guided upgrade's temporary files.
    virtual void DeleteFirmwareFiles() = 0;
};

inline constexpr std::uint32_t DfuColourFailure = 0xFFFF0000; // opaque red
inline constexpr std::uint32_t DfuColourUpgrade = 0xFF0000FF; // opaque blue
inline constexpr std::uint32_t DfuColourVerify = 0xFF000000; // opaque black

// The status text of a launch refused because another operation runs.
QString DfuBusyText();
// The failure text of a launch refused because the device path does not fit
// the operation context.
QString DfuPathTooLongText();

class TDfuMonitor {
public:
    TDfuMonitor(TDfuOperationState &AState, TDfuMonitorView &AView);
    // Stops an operation still running and releases the held image and map.
    ~TDfuMonitor();
    TDfuMonitor(const TDfuMonitor &) = delete;
    TDfuMonitor &operator=(const TDfuMonitor &) = delete;

    // Reads the target map of m_CurrDFUName into m_pMapping / m_NbAlternates,
    // releasing the map it replaces. On failure the old map is released too,
    // so no stale map is used.
    bool LoadTargetMapping();
    // What the last LoadTargetMapping got from the library (STDFU_ACCESSDENIED
    // when the user may not open the device).
    TDfuResult LastMappingResult() const { return FLastMappingResult; }

    // Launchers (true: the operation runs). Each is refused, with a status
    // text and nothing sent, while IsBusy().
    bool LaunchUpgrade(); // erase, then download, target m_CurrentTarget from m_DownFileName
    bool LaunchVerify(); // read target m_CurrentTarget back to compare with m_DownFileName
    bool LaunchLeaveDfu(); // leave DFU mode, then delete the temporary files

    // The 250 ms poll. A tick entered from inside another tick or a launch
    // (through the events they process) does nothing.
    void Tick();

    // An operation runs, or a tick or a launch is on the stack.
    bool IsBusy() const { return FState.m_OperationCode != 0 || FDepth > 0; }

private:
    class TDepthGuard;

    bool RefuseWhenBusy();
    bool RefuseLongPath();
    MAPPING *MapEntry(std::int32_t ATarget) const;
    TDfuImageOwner FindSourceImage();
    bool DoLaunchUpgrade();
    bool DoLaunchVerify();
    bool DoLaunchLeaveDfu();
    // Launches the prepared phase; when the library refuses, the error is
    // reported and the monitor stays idle.
    bool StartTransfer(std::uint32_t AColour);
    // The fields the window reads, from the job.
    void Mirror();
    void Poll();
    void Complete(const TDfuJobStatus &AStatus);
    void FailurePath(const TDfuJobStatus &AStatus);
    void Verify();

    TDfuOperationState &FState;
    TDfuMonitorView &FView;
    TDfuJob FJob;
    TDfuMappingOwner FMapping; // shown in m_pMapping / m_NbAlternates
    bool FInTick = false;
    int FDepth = 0; // ticks and launches on the stack
    TDfuResult FLastMappingResult = STDFU_NOERROR;
};
