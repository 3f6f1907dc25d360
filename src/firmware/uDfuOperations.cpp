#include "firmware/uDfuOperations.h"

#include "firmware/uDfuDevice.h"
#include "firmware/uDfuImage.h"
#include "firmware/uDfuTransport.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <chrono>
#include <deque>
#include <optional>
#include <thread>

namespace {

// Internal: the caller asked the operation to stop.
constexpr std::uint32_t kStopped = 1;

bool SameText(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

const TDfuSector *SectorAt(const std::vector<TDfuSector> &sectors, std::uint64_t address)
{
    for (const TDfuSector &s : sectors)
        if (address >= s.Address && address < std::uint64_t(s.Address) + s.Size)
            return &s;
    return nullptr;
}

// A piece of the download: at most one block of bytes from one address.
struct TChunk {
    std::uint32_t Address = 0;
    const std::uint8_t *Data = nullptr;
    std::uint32_t Length = 0;
    std::uint64_t End() const { return std::uint64_t(Address) + Length; }
};

// The parts of piece outside [lo, hi).
void AppendOutside(const TChunk &piece, std::uint64_t lo, std::uint64_t hi, std::vector<TChunk> &out)
{
    if (piece.End() <= lo || piece.Address >= hi) {
        out.push_back(piece);
        return;
    }
    if (piece.Address < lo)
        out.push_back({piece.Address, piece.Data, static_cast<std::uint32_t>(lo - piece.Address)});
    if (piece.End() > hi)
        out.push_back({static_cast<std::uint32_t>(hi), piece.Data + (hi - piece.Address),
                       static_cast<std::uint32_t>(piece.End() - hi)});
}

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

std::vector<TDfuElement> DfuWidenToWords(const std::vector<TDfuElement> &elements,
                                         const std::vector<TDfuSector> &sectors, std::uint32_t word)
{
    std::vector<const TDfuElement *> sorted;
    for (const TDfuElement &e : elements)
        if (!e.Data.empty())
            sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(),
              [](const TDfuElement *a, const TDfuElement *b) { return a->Address < b->Address; });
    std::vector<TDfuElement> out;
    for (const TDfuElement *e : sorted) {
        std::uint64_t lo = e->Address / word * word;
        std::uint64_t hi = (e->End() + word - 1) / word * word;
        // A sector smaller than a word (option bytes, OTP) is not grown past.
        if (const TDfuSector *s = SectorAt(sectors, e->Address))
            lo = std::max<std::uint64_t>(lo, s->Address);
        if (const TDfuSector *s = SectorAt(sectors, e->End() - 1))
            hi = std::min<std::uint64_t>(hi, std::uint64_t(s->Address) + s->Size);
        if (out.empty() || lo > out.back().End())
            out.push_back({static_cast<std::uint32_t>(lo), {}});
        TDfuElement &w = out.back();
        if (hi > w.End())
            w.Data.resize(static_cast<std::size_t>(hi - w.Address), 0xFF);
        std::copy(e->Data.begin(), e->Data.end(), w.Data.begin() + (e->Address - w.Address));
    }
    return out;
}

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

TDfuOperation::~TDfuOperation()
{
    Stop();
}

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
                    // Leave the device idle for whoever comes next; one
                    // still busy is left to finish (never aborted while busy).
                    SetRequest(DfuRequestCode::Abort, 0, 0);
                    device.ReturnToIdle(false);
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

std::optional<std::uint32_t> TDfuOperation::EndOfStep(TDfuDevice &device, TDfuResult r, const DFUSTATUS &st,
                                                      std::uint32_t block, std::uint32_t length)
{
    if (r == STDFU_NOERROR || r == STDFU_DEVICESTATUSERROR || r == STDFU_TIMEOUT) {
        // A device that stayed busy past the deadline: the report shows its
        // last busy status and the status request that kept asking.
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
    return std::nullopt;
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
        if (const std::optional<std::uint32_t> done = EndOfStep(device, r, st, block, length))
            return *done;
        // A stall or a failed transfer: ask the device what happened, clear
        // its error and try the step again.
        DFUSTATUS why{};
        TDfuResult s = device.GetStatus(why);
        if (s == STDFU_NOERROR && why.bStatus == DfuStatus::OK
            && (why.bState == DfuState::dfuDNBUSY || why.bState == DfuState::dfuMANIFEST)) {
            // Still working on it: wait for its outcome (no abort while busy).
            s = device.WaitWhileBusy(why, &FStop);
            if (s == STDFU_TIMEOUT) {
                SetLastStatus(why);
                return FStop ? kStopped : STDFUPRT_RETRYERROR;
            }
            if (s == STDFU_DEVICESTATUSERROR)
                s = STDFU_NOERROR;
        }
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

    // Whole flash words only: a block size that is not a multiple of the word
    // would cut words between blocks. Refused before the erase, so the flash
    // is not left blank.
    if ((op == DfuOperation::Erase || op == DfuOperation::Upgrade)
        && device.Functional().wTransferSize % kDfuFlashWordBytes != 0)
        return STDFUPRT_UNSUPPORTEDFEATURE;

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
        const std::uint32_t code = WithRetry(device, DfuRequestCode::Download, 0, 5,
                                             [&](DFUSTATUS &st) { return device.ErasePage(address, st, &FStop); });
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
//
// The data goes in whole flash words (DfuWidenToWords), so no word is ever
// written by two blocks. A block whose download or first status request fails
// may still have been taken by the device, and on most families a word
// cannot be written twice, so such a block is never simply sent again; see
// RecoverBlock.
std::uint32_t TDfuOperation::DoUpgrade(TDfuDevice &device, const TDfuImage &image)
{
    const std::uint32_t xfer = device.Functional().wTransferSize;
    const bool skipFF = FStatus.DontSendFFTransfers != 0;
    const std::vector<TDfuElement> elements = DfuWidenToWords(image.Elements, FMap.Sectors, kDfuFlashWordBytes);
    std::vector<TChunk> plan;
    std::uint64_t total = 0, done = 0;
    for (const TDfuElement &e : elements) {
        for (std::size_t offset = 0; offset < e.Data.size(); offset += xfer) {
            const std::uint32_t len = static_cast<std::uint32_t>(std::min<std::size_t>(xfer, e.Data.size() - offset));
            plan.push_back({static_cast<std::uint32_t>(e.Address + offset), e.Data.data() + offset, len});
        }
        total += e.Data.size();
    }

    // Pieces to write again, ahead of plan[next], after their sector was erased.
    std::deque<TChunk> redo;
    std::size_t next = 0;
    std::uint32_t runStart = 0, block = 2;
    bool pointerSet = false, haveRun = false;
    std::uint64_t failingAddress = ~0ull;
    int attempts = 0, recoveries = 0;
    while (next < plan.size() || !redo.empty()) {
        const bool fromRedo = !redo.empty();
        const TChunk c = fromRedo ? redo.front() : plan[next];
        const auto advance = [&] {
            if (fromRedo)
                redo.pop_front();
            else
                ++next;
        };
        SetProgress(done, total);
        if (skipFF && std::all_of(c.Data, c.Data + c.Length, [](std::uint8_t b) { return b == 0xFF; })) {
            done += c.Length;
            advance();
            continue;
        }
        const bool contiguous = haveRun && c.Address == std::uint64_t(runStart) + std::uint64_t(block - 2) * xfer;
        if (!contiguous || block == 0xFFFF || (c.Length < xfer && block > 2)) {
            runStart = c.Address;
            block = 2;
            haveRun = true;
            pointerSet = false;
        }
        if (!pointerSet) {
            const std::uint32_t code = SetAddress(device, runStart, false);
            if (code != STDFU_NOERROR)
                return code;
            pointerSet = true;
        }
        TBlockOutcome outcome = TBlockOutcome::Written;
        const std::uint16_t b = static_cast<std::uint16_t>(block);
        const std::uint32_t code = SendBlock(device, b, c.Address, c.Data, c.Length, outcome);
        if (code != STDFU_NOERROR)
            return code;
        if (outcome == TBlockOutcome::Written) {
            done += c.Length;
            ++block;
            advance();
            continue;
        }
        // The device's address pointer moved for the read-back.
        pointerSet = false;
        if (outcome == TBlockOutcome::Confirmed) {
            done += c.Length;
            ++block;
            advance();
            continue;
        }
        if (c.Address == failingAddress) {
            ++attempts;
        } else {
            failingAddress = c.Address;
            attempts = 1;
        }
        if (attempts >= kMaxAttempts || ++recoveries > 4 * kMaxAttempts) {
            SetRequest(DfuRequestCode::Download, block, c.Length);
            SetLastStatus(FBlockStatus);
            return STDFUPRT_RETRYERROR;
        }
        if (outcome == TBlockOutcome::Blank)
            continue; // not written: the same block again
        // Written in part or wrongly: erase its sectors and write again what
        // the download had already put there, then this block.
        std::uint64_t lo = ~0ull, hi = 0;
        for (const TDfuSector &s : FMap.Sectors) {
            if (c.Address < std::uint64_t(s.Address) + s.Size && c.End() > s.Address) {
                if (!(s.Type & DFU_SECTOR_ERASABLE))
                    return STDFUPRT_RETRYERROR;
                lo = std::min<std::uint64_t>(lo, s.Address);
                hi = std::max<std::uint64_t>(hi, std::uint64_t(s.Address) + s.Size);
                const std::uint32_t erased = WithRetry(device, DfuRequestCode::Download, 0, 5, [&](DFUSTATUS &st) {
                    return device.ErasePage(s.Address, st, &FStop);
                });
                if (erased != STDFU_NOERROR)
                    return erased;
            }
        }
        std::vector<TChunk> again;
        for (std::size_t k = 0; k < next; ++k)
            if (plan[k].Address < hi && plan[k].End() > lo) {
                const std::uint64_t a = std::max<std::uint64_t>(plan[k].Address, lo);
                const std::uint64_t e = std::min<std::uint64_t>(plan[k].End(), hi);
                again.push_back({static_cast<std::uint32_t>(a), plan[k].Data + (a - plan[k].Address),
                                 static_cast<std::uint32_t>(e - a)});
            }
        for (const TChunk &q : redo)
            AppendOutside(q, lo, hi, again);
        std::sort(again.begin(), again.end(), [](const TChunk &x, const TChunk &y) { return x.Address < y.Address; });
        redo.assign(again.begin(), again.end());
        haveRun = false;
    }
    SetRequest(DfuRequestCode::Abort, 0, 0);
    device.Abort();
    return STDFU_NOERROR;
}

// Sends one data block and waits for the device to write it. outcome says
// what became of a block whose transfer failed (see RecoverBlock).
std::uint32_t TDfuOperation::SendBlock(TDfuDevice &device, std::uint16_t block, std::uint32_t address,
                                       const std::uint8_t *data, std::uint32_t length, TBlockOutcome &outcome)
{
    outcome = TBlockOutcome::Written;
    if (FStop)
        return kStopped;
    SetRequest(DfuRequestCode::Download, block, length);
    DFUSTATUS st{};
    TDfuResult r = device.Download(block, data, static_cast<std::uint16_t>(length));
    const bool delivered = r == STDFU_NOERROR;
    if (delivered)
        r = device.WaitWhileBusy(st, &FStop);
    if (const std::optional<std::uint32_t> done = EndOfStep(device, r, st, block, length))
        return *done;
    return RecoverBlock(device, block, address, data, length, delivered, outcome);
}

// After a download request or its first status request failed, the device
// may have taken the block or not. Its status is asked for again (waiting
// while it is busy): dfuDNLOAD-IDLE with status OK once the device is known
// to have had the block (its request went through, or it was seen working)
// means it is written. Otherwise the block is read back: the same bytes, it
// is written (Confirmed); all 0xFF, it never was (Blank); anything else, it
// is damaged and its sectors must be erased (Damaged).
std::uint32_t TDfuOperation::RecoverBlock(TDfuDevice &device, std::uint16_t block, std::uint32_t address,
                                          const std::uint8_t *data, std::uint32_t length, bool delivered,
                                          TBlockOutcome &outcome)
{
    SetRequest(DfuRequestCode::GetStatus, block, length);
    DFUSTATUS st{};
    TDfuResult r = device.GetStatus(st);
    if (r == STDFU_NOERROR && st.bStatus == DfuStatus::OK && st.bState == DfuState::dfuDNBUSY) {
        delivered = true;
        r = device.WaitWhileBusy(st, &FStop);
        if (r == STDFU_TIMEOUT) {
            SetLastStatus(st);
            return FStop ? kStopped : STDFUPRT_RETRYERROR;
        }
        if (r == STDFU_DEVICESTATUSERROR)
            r = STDFU_NOERROR;
    }
    if (r == STDFU_DEVICEGONE)
        return STDFUPRT_UNEXPECTED;
    FBlockStatus = r == STDFU_NOERROR ? st : DFUSTATUS{};
    if (r == STDFU_NOERROR) {
        SetLastStatus(st);
        if (st.bStatus != DfuStatus::OK && st.bStatus != DfuStatus::errSTALLEDPKT)
            return STDFUPRT_DFUERROR;
        if (delivered && st.bStatus == DfuStatus::OK && st.bState == DfuState::dfuDNLOAD_IDLE) {
            outcome = TBlockOutcome::Written;
            return STDFU_NOERROR;
        }
    }
    // Read it back: from dfuIDLE, at its own address.
    if (!(device.Functional().bmAttributes & DFU_ATTR_CAN_UPLOAD))
        return STDFUPRT_RETRYERROR;
    SetRequest(DfuRequestCode::Abort, 0, 0);
    r = device.ReturnToIdle();
    if (r != STDFU_NOERROR) {
        if (device.FailedRequest() != 0)
            SetRequest(device.FailedRequest(), block, length);
        return r == STDFU_DEVICEGONE ? STDFUPRT_UNEXPECTED : STDFUPRT_RETRYERROR;
    }
    std::uint32_t code = SetAddress(device, address, true);
    if (code != STDFU_NOERROR)
        return code;
    std::vector<std::uint8_t> read(length);
    code = WithRetry(device, DfuRequestCode::Upload, 2, length, [&](DFUSTATUS &) {
        std::uint32_t got = 0;
        const TDfuResult u = device.Upload(2, read.data(), static_cast<std::uint16_t>(length), got);
        return u != STDFU_NOERROR ? u : got == length ? STDFU_NOERROR : STDFU_TRANSFERERROR;
    });
    if (code != STDFU_NOERROR)
        return code;
    SetRequest(DfuRequestCode::Abort, 0, 0);
    if (device.Abort() != STDFU_NOERROR)
        return STDFUPRT_BADSTATEMACHINE;
    if (std::equal(read.begin(), read.end(), data))
        outcome = TBlockOutcome::Confirmed;
    else if (std::all_of(read.begin(), read.end(), [](std::uint8_t x) { return x == 0xFF; }))
        outcome = TBlockOutcome::Blank;
    else
        outcome = TBlockOutcome::Damaged;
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
// any more (a stall, an I/O error, a time-out, the device gone), or answers
// dfuMANIFEST / dfuMANIFEST-WAIT-RESET before it resets. None of that proves
// it has left: only its going from the bus does, within kLeaveDeadlineMs.
// dfuIDLE or an error status in answer mean it stayed in DFU mode.
std::uint32_t TDfuOperation::DoReturn(TDfuDevice &device, std::uint32_t address)
{
    std::uint32_t code = SetAddress(device, address, false);
    if (code != STDFU_NOERROR)
        return code;
    SetProgress(1, 2);
    SetRequest(DfuRequestCode::Download, 0, 0);
    TDfuResult r = device.Download(0, nullptr, 0);
    if (r != STDFU_NOERROR && r != STDFU_DEVICEGONE)
        return STDFUPRT_RETRYERROR;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DfuBusyDeadlineMs());
    while (r == STDFU_NOERROR) {
        SetRequest(DfuRequestCode::GetStatus, 0, 0);
        DFUSTATUS st{};
        r = device.GetStatus(st);
        if (r != STDFU_NOERROR)
            break; // it may be resetting: the bus tells
        SetLastStatus(st);
        if (st.bStatus != DfuStatus::OK || st.bState == DfuState::dfuERROR)
            return STDFUPRT_DFUERROR;
        if (st.bState == DfuState::dfuMANIFEST || st.bState == DfuState::dfuMANIFEST_WAIT_RESET)
            break;
        if (st.bState != DfuState::dfuMANIFEST_SYNC)
            return STDFUPRT_BADSTATEMACHINE;
        // Still to begin manifesting: ask again after the time it gave.
        if (FStop)
            return kStopped;
        if (std::chrono::steady_clock::now() >= deadline)
            return STDFUPRT_RETRYERROR;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max<std::uint32_t>(PollTimeoutOf(st), 1)));
    }
    if (WaitUntilGone(kLeaveDeadlineMs))
        return STDFU_NOERROR;
    if (FStop)
        return kStopped;
    // Still there: what it says now goes into the report.
    SetRequest(DfuRequestCode::GetStatus, 0, 0);
    DFUSTATUS st{};
    if (device.GetStatus(st) == STDFU_NOERROR) {
        SetLastStatus(st);
        if (st.bStatus != DfuStatus::OK || st.bState == DfuState::dfuERROR)
            return STDFUPRT_DFUERROR;
    }
    return STDFUPRT_BADSTATEMACHINE;
}

bool TDfuOperation::WaitUntilGone(std::uint32_t timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool listed = false;
        for (const DfuTransports::TEntry &e : DfuTransports::EnumerateAll())
            if (SameText(e.Identity.InterfacePath(), FPath)) {
                listed = true;
                break;
            }
        if (!listed)
            return true;
        if (FStop || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The device erases its whole flash and resets after the status request that
// follows the command; it may be resetting already and not answer that
// request. As when leaving, only its going from the bus shows the command
// took effect: a device still there after the erase time it asked for (and
// the leave deadline) has not removed its protection.
std::uint32_t TDfuOperation::DoReadUnprotect(TDfuDevice &device)
{
    SetRequest(DfuRequestCode::Download, 0, 1);
    DFUSTATUS st{};
    const TDfuResult r = device.SendReadUnprotect(st);
    std::uint32_t waitMs = kLeaveDeadlineMs;
    if (r == STDFU_NOERROR) {
        SetLastStatus(st);
        if (st.bStatus != DfuStatus::OK)
            return STDFUPRT_DFUERROR;
        waitMs += std::min(PollTimeoutOf(st), DfuBusyDeadlineMs());
    } else if (device.FailedRequest() == DfuRequestCode::GetStatus || r == STDFU_DEVICEGONE) {
        SetRequest(DfuRequestCode::GetStatus, 0, 0);
    } else {
        return r == STDFU_STALLED ? STDFUPRT_UNSUPPORTEDFEATURE : STDFUPRT_RETRYERROR;
    }
    if (WaitUntilGone(waitMs))
        return STDFU_NOERROR;
    return FStop ? kStopped : STDFUPRT_BADSTATEMACHINE;
}

std::uint32_t TDfuOperation::DoDetach(TDfuDevice &device)
{
    SetRequest(DfuRequestCode::Detach, 0, 0);
    const TDfuResult r = device.Detach(device.Functional().wDetachTimeOut);
    if (r == STDFU_NOERROR || r == STDFU_DEVICEGONE)
        return STDFU_NOERROR;
    return r == STDFU_STALLED ? STDFUPRT_UNSUPPORTEDFEATURE : STDFUPRT_RETRYERROR;
}
