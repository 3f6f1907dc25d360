#include "firmware/uDfuOperations.h"

#include "firmware/uDfuDevice.h"
#include "firmware/uDfuImage.h"
#include "firmware/uDfuTransport.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <optional>
#include <thread>

namespace {

// Internal: the caller asked the operation to stop.
constexpr std::uint32_t kStopped = 1;

// Every byte of every element lies in a sector with all the bits of need.
bool CoveredBy(const std::vector<TDfuElement> &elements, const std::vector<TDfuSector> &sectors, std::uint8_t need,
               std::uint32_t &badAddress)
{
    for (const TDfuElement &e : elements) {
        std::uint64_t a = e.Address;
        const std::uint64_t end = e.End();
        while (a < end) {
            const TDfuSector *hit = nullptr;
            for (const TDfuSector &s : sectors)
                if (a >= s.Address && a < std::uint64_t(s.Address) + s.Size) {
                    hit = &s;
                    break;
                }
            if (!hit || (hit->Type & need) != need) {
                badAddress = static_cast<std::uint32_t>(a);
                return false;
            }
            a = std::uint64_t(hit->Address) + hit->Size;
        }
    }
    return true;
}

bool Touches(const std::vector<TDfuElement> &elements, const TDfuSector &s)
{
    const std::uint64_t start = s.Address, end = start + s.Size;
    for (const TDfuElement &e : elements)
        if (!e.Data.empty() && e.Address < end && e.End() > start)
            return true;
    return false;
}

} // namespace

TDfuOperation::TDfuOperation(const DfuOperationContext &context) : FStatus(context)
{
    FStatus.Percent = 0;
    FStatus.ErrorCode = STDFU_NOERROR;
    FStatus.TransferSize = 0;
    std::memset(&FStatus.LastStatus, 0, sizeof FStatus.LastStatus);
    FStatus.CurrentRequest = 0;
    FStatus.CurrentNBlock = 0;
    FStatus.CurrentLength = 0;
    FPath.assign(context.DevicePath, strnlen(context.DevicePath, sizeof context.DevicePath));
    FThread = std::thread([this] { Run(); });
}

TDfuOperation::~TDfuOperation() { Stop(); }

DfuOperationContext TDfuOperation::Status() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FStatus;
}

void TDfuOperation::Stop()
{
    FStop = true;
    std::lock_guard<std::mutex> guard(FJoinLock);
    if (FThread.joinable())
        FThread.join();
}

void TDfuOperation::SetProgress(std::uint64_t done, std::uint64_t total)
{
    const std::uint64_t p = total == 0 ? 0 : std::min<std::uint64_t>(99, done * 100 / total);
    std::lock_guard<std::mutex> guard(FLock);
    FStatus.Percent = static_cast<std::uint8_t>(p);
}

void TDfuOperation::SetRequest(std::uint32_t request, std::uint32_t block, std::uint32_t length)
{
    std::lock_guard<std::mutex> guard(FLock);
    FStatus.CurrentRequest = request;
    FStatus.CurrentNBlock = block;
    FStatus.CurrentLength = length;
}

void TDfuOperation::SetLastStatus(const DFUSTATUS &status)
{
    std::lock_guard<std::mutex> guard(FLock);
    FStatus.LastStatus = status;
}

void TDfuOperation::Run()
{
    std::uint32_t code = STDFU_NOERROR;
    SetRequest(DfuRequestCode::OpenDevice, 0, 0);
    std::optional<TDfuImage> image;
    if (FStatus.Image != DFU_NO_HANDLE) {
        image = DfuImageSnapshot(FStatus.Image);
        if (!image)
            code = STDFUPRT_BADPARAMETER;
    }
    if (code == STDFU_NOERROR) {
        TDfuResult r = STDFU_NOERROR;
        auto transport = DfuTransports::CreateByPath(FPath, r);
        if (!transport) {
            code = r == STDFU_BADPARAMETER ? STDFUPRT_BADPARAMETER : STDFUPRT_UNEXPECTED;
        } else {
            // One open per operation: the configuration and this target's
            // string only; the alternate is selected once, in Execute.
            TDfuDevice device(std::move(transport));
            TDfuOpenOptions options;
            options.DeviceDescriptor = false;
            options.StringsOf = image ? image->Alternate : 0;
            r = device.Open(options);
            if (r != STDFU_NOERROR) {
                if (device.FailedRequest() != 0)
                    SetRequest(device.FailedRequest(), 0, 0);
                code = STDFUPRT_UNEXPECTED;
            } else {
                {
                    std::lock_guard<std::mutex> guard(FLock);
                    FStatus.TransferSize = device.Functional().wTransferSize;
                }
                code = Execute(device, image ? &*image : nullptr);
                if (code == kStopped) {
                    // Leave the device idle for whoever comes next.
                    SetRequest(DfuRequestCode::Abort, 0, 0);
                    device.ReturnToIdle();
                }
            }
            device.Close();
        }
    }
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (code == STDFU_NOERROR)
            FStatus.Percent = 100;
        else if (code != kStopped)
            FStatus.ErrorCode = code;
    }
    FFinished = true;
}

std::uint32_t TDfuOperation::MapDeviceResult(TDfuResult r)
{
    switch (r) {
    case STDFU_NOERROR: return STDFU_NOERROR;
    case STDFU_DEVICESTATUSERROR: return STDFUPRT_DFUERROR;
    case STDFU_DEVICEGONE: return STDFUPRT_UNEXPECTED;
    case STDFU_TIMEOUT: return FStop ? kStopped : STDFUPRT_RETRYERROR;
    default: return STDFUPRT_RETRYERROR;
    }
}

template <typename F>
std::uint32_t TDfuOperation::WithRetry(TDfuDevice &device, std::uint32_t request, std::uint32_t block,
                                       std::uint32_t length, F &&step)
{
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        if (FStop)
            return kStopped;
        SetRequest(request, block, length);
        DFUSTATUS st{};
        const TDfuResult r = step(st);
        if (r == STDFU_NOERROR || r == STDFU_DEVICESTATUSERROR || r == STDFU_TIMEOUT) {
            // A device that stayed busy past the deadline: the report shows
            // its last busy status and the status request that kept asking.
            if (r == STDFU_TIMEOUT && !FStop)
                SetRequest(DfuRequestCode::GetStatus, block, length);
            if (r != STDFU_TIMEOUT || !FStop)
                SetLastStatus(st);
            return MapDeviceResult(r);
        }
        // Name the request that failed on the bus, not just the step.
        if (device.FailedRequest() != 0)
            SetRequest(device.FailedRequest(), block, length);
        if (r == STDFU_DEVICEGONE || r == STDFU_BADPARAMETER)
            return r == STDFU_DEVICEGONE ? STDFUPRT_UNEXPECTED : STDFUPRT_BADPARAMETER;
        // A stall or a failed transfer: ask the device what happened, clear
        // its error and try the step again.
        DFUSTATUS why{};
        const TDfuResult s = device.GetStatus(why);
        if (s == STDFU_DEVICEGONE)
            return STDFUPRT_UNEXPECTED;
        if (s == STDFU_NOERROR) {
            SetLastStatus(why);
            if (why.bStatus != DfuStatus::OK && why.bStatus != DfuStatus::errSTALLEDPKT)
                return STDFUPRT_DFUERROR;
            if (why.bState == DfuState::dfuERROR) {
                if (device.ClearStatus() == STDFU_DEVICEGONE)
                    return STDFUPRT_UNEXPECTED;
            } else if (why.bState != DfuState::dfuIDLE) {
                device.Abort();
            }
        }
    }
    return STDFUPRT_RETRYERROR;
}

std::uint32_t TDfuOperation::Execute(TDfuDevice &device, const TDfuImage *image)
{
    const std::uint32_t op = FStatus.Operation;
    if (op == DfuOperation::Detach)
        return DoDetach(device);
    const bool needsImage = op == DfuOperation::Erase || op == DfuOperation::Upgrade || op == DfuOperation::Upload;
    if (needsImage && !image)
        return STDFUPRT_BADPARAMETER;

    const std::uint8_t alt = image ? image->Alternate : 0;
    if (alt >= device.Alternates().size())
        return STDFUPRT_BADPARAMETER;
    std::string error;
    if (!ParseMemoryMap(device.Alternates()[alt].Text, FMap, error))
        return STDFUPRT_UNEXPECTED;

    const std::uint8_t attrs = device.Functional().bmAttributes;
    if (op == DfuOperation::Upload ? !(attrs & DFU_ATTR_CAN_UPLOAD) : !(attrs & DFU_ATTR_CAN_DNLOAD))
        return STDFUPRT_UNSUPPORTEDFEATURE;

    // Refuse before anything reaches the device: data outside the sectors
    // the operation may use would otherwise be written (or erased) in part.
    std::uint32_t bad = 0;
    if (needsImage) {
        const std::uint8_t need = op == DfuOperation::Upload ? DFU_SECTOR_READABLE : DFU_SECTOR_WRITABLE;
        if (!CoveredBy(image->Elements, FMap.Sectors, need, bad))
            return STDFUPRT_BADPARAMETER;
    }

    SetRequest(DfuRequestCode::SelectTarget, alt, 0);
    TDfuResult r = device.SelectAlternate(alt);
    if (r == STDFU_NOERROR)
        r = device.ReturnToIdle();
    if (r != STDFU_NOERROR) {
        if (device.FailedRequest() != 0)
            SetRequest(device.FailedRequest(), alt, 0);
        return r == STDFU_DEVICEGONE ? STDFUPRT_UNEXPECTED : STDFUPRT_BADSTATEMACHINE;
    }

    switch (op) {
    case DfuOperation::Erase: {
        std::vector<TDfuSector> sectors;
        for (const TDfuSector &s : FMap.Sectors)
            if ((s.Type & DFU_SECTOR_ERASABLE) && Touches(image->Elements, s))
                sectors.push_back(s);
        return DoErase(device, sectors);
    }
    case DfuOperation::Upgrade: return DoUpgrade(device, *image);
    case DfuOperation::Upload: return DoUpload(device, *image);
    case DfuOperation::MassErase: return DoMassErase(device);
    case DfuOperation::ReadUnprotect: return DoReadUnprotect(device);
    case DfuOperation::Return: {
        // The application starts where the target's first sector does,
        // unless the caller's image names another place.
        std::uint32_t address = FMap.Sectors.empty() ? 0 : FMap.Sectors.front().Address;
        if (image && !image->Elements.empty())
            address = image->Elements.front().Address;
        return DoReturn(device, address);
    }
    default: return STDFUPRT_BADPARAMETER;
    }
}

std::uint32_t TDfuOperation::SetAddress(TDfuDevice &device, std::uint32_t address, bool thenIdle)
{
    return WithRetry(device, DfuRequestCode::Download, 0, 5, [&](DFUSTATUS &st) {
        TDfuResult r = device.SetAddressPointer(address, st, &FStop);
        // Uploads start from dfuIDLE, not from dfuDNLOAD-IDLE.
        return r != STDFU_NOERROR || !thenIdle ? r : device.Abort();
    });
}

std::uint32_t TDfuOperation::DoErase(TDfuDevice &device, const std::vector<TDfuSector> &sectors)
{
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        SetProgress(i, sectors.size());
        const std::uint32_t address = sectors[i].Address;
        const std::uint32_t code = WithRetry(device, DfuRequestCode::Download, 0, 5, [&](DFUSTATUS &st) {
            return device.ErasePage(address, st, &FStop);
        });
        if (code != STDFU_NOERROR)
            return code;
    }
    return STDFU_NOERROR;
}

std::uint32_t TDfuOperation::DoMassErase(TDfuDevice &device)
{
    SetProgress(0, 1);
    return WithRetry(device, DfuRequestCode::Download, 0, 1,
                     [&](DFUSTATUS &st) { return device.MassErase(st, &FStop); });
}

// Block n of a download or upload lands at pointer + (n - 2) x size, where
// some devices take size from the descriptor's wTransferSize and others from
// the request's length. Only a short block after the first can tell the two
// apart, so such a block gets an address of its own and goes as block 2.
std::uint32_t TDfuOperation::DoUpgrade(TDfuDevice &device, const TDfuImage &image)
{
    const std::uint32_t xfer = device.Functional().wTransferSize;
    const bool skipFF = FStatus.DontSendFFTransfers != 0;
    std::uint64_t total = 0, done = 0;
    for (const TDfuElement &e : image.Elements)
        total += e.Data.size();

    for (const TDfuElement &e : image.Elements) {
        bool needAddress = true;
        std::uint32_t block = 2;
        for (std::size_t offset = 0; offset < e.Data.size(); offset += xfer) {
            const std::uint32_t len = static_cast<std::uint32_t>(std::min<std::size_t>(xfer, e.Data.size() - offset));
            const std::uint8_t *data = e.Data.data() + offset;
            SetProgress(done, total);
            done += len;
            if (skipFF && std::all_of(data, data + len, [](std::uint8_t b) { return b == 0xFF; })) {
                needAddress = true;
                continue;
            }
            if (needAddress || block == 0xFFFF || (len < xfer && block > 2)) {
                const std::uint32_t code = SetAddress(device, static_cast<std::uint32_t>(e.Address + offset), false);
                if (code != STDFU_NOERROR)
                    return code;
                needAddress = false;
                block = 2;
            }
            const std::uint16_t b = static_cast<std::uint16_t>(block);
            const std::uint32_t code = WithRetry(device, DfuRequestCode::Download, block, len, [&](DFUSTATUS &st) {
                const TDfuResult r = device.Download(b, data, static_cast<std::uint16_t>(len));
                return r != STDFU_NOERROR ? r : device.WaitWhileBusy(st, &FStop);
            });
            if (code != STDFU_NOERROR)
                return code;
            ++block;
        }
    }
    SetRequest(DfuRequestCode::Abort, 0, 0);
    device.Abort();
    return STDFU_NOERROR;
}

std::uint32_t TDfuOperation::DoUpload(TDfuDevice &device, const TDfuImage &image)
{
    const std::uint32_t xfer = device.Functional().wTransferSize;
    std::uint64_t total = 0, done = 0;
    for (const TDfuElement &e : image.Elements)
        total += e.Data.size();

    for (std::size_t index = 0; index < image.Elements.size(); ++index) {
        const TDfuElement &e = image.Elements[index];
        std::vector<std::uint8_t> read(e.Data.size());
        std::uint32_t block = 0xFFFF;
        for (std::size_t offset = 0; offset < read.size(); offset += xfer) {
            const std::uint32_t len = static_cast<std::uint32_t>(std::min<std::size_t>(xfer, read.size() - offset));
            SetProgress(done, total);
            if (block == 0xFFFF || (len < xfer && block > 2)) {
                if (block != 0xFFFF) {
                    // From dfuUPLOAD-IDLE a new address needs dfuIDLE first.
                    SetRequest(DfuRequestCode::Abort, 0, 0);
                    if (device.Abort() != STDFU_NOERROR)
                        return STDFUPRT_BADSTATEMACHINE;
                }
                const std::uint32_t code = SetAddress(device, static_cast<std::uint32_t>(e.Address + offset), true);
                if (code != STDFU_NOERROR)
                    return code;
                block = 2;
            }
            std::uint8_t *dst = read.data() + offset;
            const std::uint16_t b = static_cast<std::uint16_t>(block);
            const std::uint32_t code = WithRetry(device, DfuRequestCode::Upload, block, len, [&](DFUSTATUS &) {
                std::uint32_t got = 0;
                const TDfuResult r = device.Upload(b, dst, static_cast<std::uint16_t>(len), got);
                return r != STDFU_NOERROR ? r : got == len ? STDFU_NOERROR : STDFU_TRANSFERERROR;
            });
            if (code != STDFU_NOERROR)
                return code;
            done += len;
            ++block;
        }
        SetRequest(DfuRequestCode::Abort, 0, 0);
        device.Abort();
        if (!DfuImageSetElementData(FStatus.Image, index, read.data(), read.size()))
            return STDFUPRT_BADPARAMETER;
    }
    return STDFU_NOERROR;
}

// Set address, zero-length download, then the status request during which
// the device starts its application. It often cannot answer that request
// any more: a stall, an I/O error, a time-out or the device gone all mean it
// has left, as do dfuMANIFEST and dfuMANIFEST-WAIT-RESET. dfuIDLE or an
// error status mean it is still in DFU mode.
std::uint32_t TDfuOperation::DoReturn(TDfuDevice &device, std::uint32_t address)
{
    std::uint32_t code = SetAddress(device, address, false);
    if (code != STDFU_NOERROR)
        return code;
    SetProgress(1, 2);
    SetRequest(DfuRequestCode::Download, 0, 0);
    TDfuResult r = device.Download(0, nullptr, 0);
    if (r == STDFU_DEVICEGONE)
        return STDFU_NOERROR;   // already resetting into the application
    if (r != STDFU_NOERROR)
        return STDFUPRT_RETRYERROR;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DfuBusyDeadlineMs());
    for (;;) {
        SetRequest(DfuRequestCode::GetStatus, 0, 0);
        DFUSTATUS st{};
        r = device.GetStatus(st);
        if (r != STDFU_NOERROR)
            return STDFU_NOERROR;
        SetLastStatus(st);
        if (st.bStatus != DfuStatus::OK)
            return STDFUPRT_DFUERROR;
        if (st.bState == DfuState::dfuMANIFEST || st.bState == DfuState::dfuMANIFEST_WAIT_RESET)
            return STDFU_NOERROR;
        if (st.bState != DfuState::dfuMANIFEST_SYNC)
            return STDFUPRT_BADSTATEMACHINE;
        // Still to begin manifesting: ask again after the time it gave.
        if (FStop)
            return kStopped;
        if (std::chrono::steady_clock::now() >= deadline)
            return STDFUPRT_RETRYERROR;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max<std::uint32_t>(PollTimeoutOf(st), 1)));
    }
}

// The device erases its whole flash and resets after the status request that
// follows the command; as when leaving, no answer means it has gone to do so.
std::uint32_t TDfuOperation::DoReadUnprotect(TDfuDevice &device)
{
    SetRequest(DfuRequestCode::Download, 0, 1);
    DFUSTATUS st{};
    const TDfuResult r = device.SendReadUnprotect(st);
    if (r == STDFU_NOERROR) {
        SetLastStatus(st);
        if (st.bStatus != DfuStatus::OK)
            return STDFUPRT_DFUERROR;
        return STDFU_NOERROR;
    }
    if (device.FailedRequest() == DfuRequestCode::GetStatus || r == STDFU_DEVICEGONE) {
        SetRequest(DfuRequestCode::GetStatus, 0, 0);
        return STDFU_NOERROR;
    }
    return r == STDFU_STALLED ? STDFUPRT_UNSUPPORTEDFEATURE : STDFUPRT_RETRYERROR;
}

std::uint32_t TDfuOperation::DoDetach(TDfuDevice &device)
{
    SetRequest(DfuRequestCode::Detach, 0, 0);
    const TDfuResult r = device.Detach(device.Functional().wDetachTimeOut);
    if (r == STDFU_NOERROR || r == STDFU_DEVICEGONE)
        return STDFU_NOERROR;
    return r == STDFU_STALLED ? STDFUPRT_UNSUPPORTEDFEATURE : STDFUPRT_RETRYERROR;
}
