/*
 * Simulates a DfuSe-style USB DFU bootloader in memory, so the DFU code can run without hardware.
 * TSimulatedBootloader registers itself with DfuTransports as a device source and answers
 * Enumerate and Create. Create hands out TSimTransport objects, which forward Open, SetAlternate
 * and control transfers back to it with themselves as owner, so claims are tracked per transport.
 * All device state is guarded by FLock: the DFU state and status, the pending block, the address
 * pointer, the memory regions of each alternate, the fault-injection counters and the statistics.
 * A DNLOAD only stores its block; the next GETSTATUS runs ExecutePending and reports a poll time,
 * and a GETSTATUS after that time moves the device to dfuDNLOAD_IDLE or dfuERROR.
 */
#include "sim/uSimulatedBootloader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

namespace {

// The numbers of the documents, spelled out here on purpose (see the header).
// bmRequestType: standard device-to-host, class host-to-device and
// device-to-host, recipient interface (USB 2.0, 9.3).
constexpr std::uint8_t kStandardIn = 0x80, kClassOut = 0x21, kClassIn = 0xA1;
constexpr std::uint8_t kGetDescriptor = 6;
// USB DFU 1.1, 3: class requests.
namespace req {
constexpr std::uint8_t DETACH = 0, DNLOAD = 1, UPLOAD = 2, GETSTATUS = 3, CLRSTATUS = 4, GETSTATE = 5, ABORT = 6;
}
// USB DFU 1.1, 6.1.2: bState.
namespace state {
constexpr std::uint8_t dfuIDLE = 2, dfuDNLOAD_SYNC = 3, dfuDNBUSY = 4, dfuDNLOAD_IDLE = 5, dfuMANIFEST_SYNC = 6,
                       dfuMANIFEST = 7, dfuMANIFEST_WAIT_RESET = 8, dfuUPLOAD_IDLE = 9, dfuERROR = 10;
}
// USB DFU 1.1, 6.1.2: bStatus.
constexpr std::uint8_t errTARGET = 0x01, errPROG = 0x06, errADDRESS = 0x08, errVENDOR = 0x0B, errSTALLEDPKT = 0x0F;
// DfuSe (ST's DFU extensions): commands carried in block 0.
namespace dfuse {
constexpr std::uint8_t GetCommands = 0x00, SetAddressPointer = 0x21, Erase = 0x41, ReadUnprotect = 0x92;
}

// Transport handed out by Create. It holds shared ownership of the simulator, so the simulator
// outlives every transport. It passes its own address as the owner, which HandleSetAlternate,
// Unclaimed and ReleaseClaim compare against.
class TSimTransport : public TDfuTransport {
public:
    explicit TSimTransport(std::shared_ptr<TSimulatedBootloader> sim) : FSim(std::move(sim)) { }
    // Destroying a transport drops its claim, so the next transport can select an alternate.
    ~TSimTransport() override { Close(); }
    TDfuDeviceIdentity Identity() const override { return FSim->Identity(); }
    TDfuResult Open() override { return FSim->HandleOpen(); }
    void Close() override { FSim->ReleaseClaim(this); }
    TDfuResult SetAlternate(std::uint8_t interfaceNumber, std::uint8_t alternate) override
    {
        return FSim->HandleSetAlternate(this, interfaceNumber, alternate);
    }
    TDfuResult ControlIn(std::uint8_t t, std::uint8_t r, std::uint16_t v, std::uint16_t i, std::uint8_t *d,
                         std::uint16_t l, std::uint32_t &n) override
    {
        return FSim->HandleIn(this, t, r, v, i, d, l, n);
    }
    TDfuResult ControlOut(std::uint8_t t, std::uint8_t r, std::uint16_t v, std::uint16_t i, const std::uint8_t *d,
                          std::uint16_t l) override
    {
        return FSim->HandleOut(this, t, r, v, i, d, l);
    }

private:
    std::shared_ptr<TSimulatedBootloader> FSim;
};

// Appends x little-endian, low byte first, as USB descriptors store 16-bit fields.
void PutLe16(std::vector<std::uint8_t> &v, std::uint16_t x)
{
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}

} // namespace

// The object must be owned by a shared_ptr, because Plug and Create call shared_from_this.
std::shared_ptr<TSimulatedBootloader> TSimulatedBootloader::Create(const TSimBootloaderConfig &config)
{
    return std::shared_ptr<TSimulatedBootloader>(new TSimulatedBootloader(config));
}

// Builds one TAlt per memory-map string, in order, so alternate i matches MemoryMaps[i] and string
// descriptor 4+i.
TSimulatedBootloader::TSimulatedBootloader(const TSimBootloaderConfig &config) : FConfig(config)
{
    for (const std::string &text : FConfig.MemoryMaps) {
        TAlt alt;
        std::string error;
        ParseMemoryMap(text, alt.Map, error); // a bad map gives an alternate without memory
        // Each sector gets its own byte buffer filled with InitialFill. With WordSize above 1 it
        // also gets one flag per word, rounded up: a 2048-byte sector with 8-byte words gets 256
        // flags, and a 10-byte sector gets 2. With WordSize 1 the flag vector stays empty and
        // Program only ANDs bytes. A fill other than 0xFF counts as already programmed.
        for (const TDfuSector &s : alt.Map.Sectors)
            alt.Regions.push_back(
                TRegion{s, std::vector<std::uint8_t>(s.Size, FConfig.InitialFill),
                        std::vector<bool>(FConfig.WordSize > 1 ? (s.Size + FConfig.WordSize - 1) / FConfig.WordSize : 0,
                                          FConfig.InitialFill != 0xFF)});
        FAlts.push_back(std::move(alt));
    }
}

TSimulatedBootloader::~TSimulatedBootloader() = default;

// Registers at most once. FRegistration is 0 while not registered and holds the id from
// DfuTransports::Register afterwards.
void TSimulatedBootloader::Plug()
{
    std::lock_guard<std::mutex> guard(FLock);
    if (FRegistration == 0)
        FRegistration = DfuTransports::Register(shared_from_this());
}

void TSimulatedBootloader::Unplug()
{
    int id = 0;
    {
        std::lock_guard<std::mutex> guard(FLock);
        // Taking the id and zeroing it under the lock means repeated or concurrent Unplug calls
        // unregister only once. The Unregister call itself runs with FLock released.
        std::swap(id, FRegistration);
    }
    if (id != 0)
        DfuTransports::Unregister(id);
}

TDfuDeviceIdentity TSimulatedBootloader::Identity() const
{
    TDfuDeviceIdentity id;
    id.VendorId = FConfig.VendorId;
    id.ProductId = FConfig.ProductId;
    id.Serial = FConfig.Serial;
    id.PortPath = FConfig.PortPath;
    id.DeviceNode = FConfig.DeviceNode;
    return id;
}

std::string TSimulatedBootloader::InterfacePath() const
{
    return Identity().InterfacePath();
}

// Arms a failure. The nth matching event in the phase (1 = the first) sets the given bStatus; a
// count of 0 or less never fires. Download and Erase failures surface as dfuERROR only after the
// busy period. Upload and Manifest failures take effect at once.
void TSimulatedBootloader::FailInPhase(TSimPhase phase, std::uint8_t bStatus, int nth)
{
    std::lock_guard<std::mutex> guard(FLock);
    FFailPhase = phase;
    FFailStatus = bStatus;
    FFailCountdown = nth;
}

// DNLOAD of this block number stalls `times` times. A negative count stalls it on every try,
// because only positive counts are decremented, and 0 disables it.
void TSimulatedBootloader::StallDownloadBlock(std::uint16_t block, int times)
{
    std::lock_guard<std::mutex> guard(FLock);
    FStallBlock = block;
    FStallTimes = times;
}

// After nth events in the phase the device becomes gone for good. CheckGone decrements the count
// only when the phase matches.
void TSimulatedBootloader::GoneInPhase(TSimPhase phase, int nth)
{
    std::lock_guard<std::mutex> guard(FLock);
    FGonePhase = phase;
    FGoneCountdown = nth;
}

// The nth DNLOAD of a download block (block 2 or above) becomes ambiguous in the way `how`
// selects. See HandleOut and the GETSTATUS handling.
void TSimulatedBootloader::AmbiguousBlock(int nth, TSimAmbiguity how)
{
    std::lock_guard<std::mutex> guard(FLock);
    FAmbiguousCountdown = nth;
    FAmbiguity = how;
}

// The mask is XORed into the byte at this address only in the copy UPLOAD returns. Simulated
// memory is not changed, so a verify pass sees a mismatch.
void TSimulatedBootloader::FlipBitOnRead(std::uint32_t address, std::uint8_t mask)
{
    std::lock_guard<std::mutex> guard(FLock);
    FFlipAddress = address;
    FFlipMask = mask;
}

// A value of 0 or more keeps dfuDNBUSY forever, with every GETSTATUS reporting that poll. A
// negative value turns this off.
void TSimulatedBootloader::StickBusy(int pollMs)
{
    std::lock_guard<std::mutex> guard(FLock);
    FStuckPollMs = pollMs;
}

// HandleIn runs the callback only after FLock is released, so the callback may call the
// simulator's locking methods.
void TSimulatedBootloader::SetOnLeaveDfu(std::function<void()> callback)
{
    std::lock_guard<std::mutex> guard(FLock);
    FOnLeave = std::move(callback);
}

// Reads through the currently selected alternate (FAlt), which ReleaseClaim puts back to 0. Bytes
// outside every region of that alternate read as 0.
std::vector<std::uint8_t> TSimulatedBootloader::Memory(std::uint32_t address, std::uint32_t length) const
{
    std::lock_guard<std::mutex> guard(FLock);
    std::vector<std::uint8_t> out(length, 0);
    for (std::uint32_t i = 0; i < length; ++i)
        if (const TRegion *r = FindRegion(address + i))
            out[i] = r->Bytes[address + i - r->Sector.Address];
    return out;
}

void TSimulatedBootloader::SetMemory(std::uint32_t address, const std::vector<std::uint8_t> &bytes)
{
    std::lock_guard<std::mutex> guard(FLock);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (TRegion *r = FindRegion(static_cast<std::uint32_t>(address + i))) {
            const std::size_t offset = address + i - r->Sector.Address;
            r->Bytes[offset] = bytes[i];
            // Non-0xFF bytes mark their word as programmed, so a later DNLOAD over it fails with
            // errPROG. Writing 0xFF does not clear a flag.
            if (!r->Programmed.empty() && bytes[i] != 0xFF)
                r->Programmed[offset / FConfig.WordSize] = true;
        }
}

// False outside any region and when words are not tracked (WordSize 1).
bool TSimulatedBootloader::WordProgrammed(std::uint32_t address) const
{
    std::lock_guard<std::mutex> guard(FLock);
    const TRegion *r = FindRegion(address);
    return r && !r->Programmed.empty() && r->Programmed[(address - r->Sector.Address) / FConfig.WordSize];
}

TSimBootloaderStats TSimulatedBootloader::Stats() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FStats;
}

// LeftDfu and Gone describe the device's condition rather than counts, so they survive the reset.
void TSimulatedBootloader::ResetStats()
{
    std::lock_guard<std::mutex> guard(FLock);
    const bool left = FStats.LeftDfu, gone = FStats.Gone;
    FStats = TSimBootloaderStats{};
    FStats.LeftDfu = left;
    FStats.Gone = gone;
}

// A gone device is reported before DenyAccess is considered.
TDfuResult TSimulatedBootloader::HandleOpen()
{
    std::lock_guard<std::mutex> guard(FLock);
    if (FGone)
        return STDFU_DEVICEGONE;
    if (FConfig.DenyAccess)
        return STDFU_ACCESSDENIED;
    ++FStats.Opens;
    return STDFU_NOERROR;
}

bool TSimulatedBootloader::IsGone() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FGone;
}

// Uses the same descriptor the host would read. The answer depends on InterfaceProtocol and on
// there being at least one alternate.
bool TSimulatedBootloader::InDfuMode() const
{
    const std::vector<std::uint8_t> config = ConfigDescriptor();
    return ConfigurationHasDfuModeInterface(config.data(), config.size());
}

// A gone device, or one not in DFU mode, enumerates as nothing; otherwise it appears as exactly
// one identity.
std::vector<TDfuDeviceIdentity> TSimulatedBootloader::Enumerate()
{
    if (IsGone() || !InDfuMode())
        return {};
    return {Identity()};
}

// Matches on vendor and product id only; the serial and path in the identity are not compared.
std::unique_ptr<TDfuTransport> TSimulatedBootloader::Create(const TDfuDeviceIdentity &identity)
{
    if (IsGone() || !InDfuMode() || identity.VendorId != FConfig.VendorId || identity.ProductId != FConfig.ProductId)
        return nullptr;
    return std::make_unique<TSimTransport>(shared_from_this());
}

TSimulatedBootloader::TRegion *TSimulatedBootloader::FindRegion(std::uint32_t address)
{
    // FAlt can name an alternate that does not exist when the configuration has no memory maps.
    if (FAlt >= FAlts.size())
        return nullptr;
    for (TRegion &r : FAlts[FAlt].Regions)
        if (address >= r.Sector.Address && address - r.Sector.Address < r.Sector.Size)
            return &r;
    return nullptr;
}

const TSimulatedBootloader::TRegion *TSimulatedBootloader::FindRegion(std::uint32_t address) const
{
    return const_cast<TSimulatedBootloader *>(this)->FindRegion(address);
}

// Once gone, the device stays gone. TSimPhase::None never counts down, so only phase-tagged
// requests can trigger GoneInPhase.
bool TSimulatedBootloader::CheckGone(TSimPhase phase)
{
    if (FGone)
        return true;
    if (phase != TSimPhase::None && phase == FGonePhase && FGoneCountdown > 0 && --FGoneCountdown == 0) {
        FGone = true;
        FStats.Gone = true;
    }
    return FGone;
}

// A null owner comes from the owner-less HandleIn and HandleOut overloads and skips the claim
// check. So does RefuseUnclaimed being off.
bool TSimulatedBootloader::Unclaimed(const void *owner)
{
    if (!owner || !FConfig.RefuseUnclaimed || FClaimedBy == owner)
        return false;
    ++FStats.Unclaimed;
    return true;
}

// Counts one erased page per region, whatever the region's size.
void TSimulatedBootloader::Erase(TRegion &r)
{
    std::fill(r.Bytes.begin(), r.Bytes.end(), 0xFF);
    std::fill(r.Programmed.begin(), r.Programmed.end(), false);
    ++FStats.PagesErased;
}

// wIndex must name the DFU interface. Any other value is refused before the request reaches the
// state machine.
bool TSimulatedBootloader::WrongInterface(std::uint16_t wIndex)
{
    if (wIndex == FConfig.InterfaceNumber)
        return false;
    // The control pipe stalls; the DFU interface's state is not touched.
    ++FStats.Stalls;
    ++FStats.WrongInterface;
    return true;
}

// DfuSe addressing: block 2 lands at the address pointer. With TransferSize 2048 and pointer
// 0x08000000, block 3 starts at 0x08000800. When the length of this block is used instead, a
// 100-byte block 3 starts at 0x08000064. Callers pass only block numbers of 2 or more. The 64-bit
// result lets them reject addresses past 4 GiB instead of wrapping.
std::uint64_t TSimulatedBootloader::BlockAddress(std::uint16_t block, std::size_t length) const
{
    const std::uint64_t size
        = FConfig.AddressReading == TSimAddressReading::TransferSize ? FConfig.TransferSize : length;
    return FPointer + static_cast<std::uint64_t>(block - 2) * size;
}

// Models a protocol stall. The device enters dfuERROR with errSTALLEDPKT and stays there until
// CLRSTATUS.
void TSimulatedBootloader::Stall()
{
    FState = state::dfuERROR;
    FStatus = errSTALLEDPKT;
    ++FStats.Stalls;
}

std::uint32_t TSimulatedBootloader::Ms(double perKiB, std::uint32_t bytes) const
{
    if (FConfig.ZeroLatency)
        return 0;
    // Rounds up. At 10.5 ms per KiB, 2048 bytes give ceil(21.0) = 21 ms, and 100 bytes give
    // ceil(1.03) = 2 ms.
    return static_cast<std::uint32_t>(std::ceil(perKiB * bytes / 1024.0));
}

// For example, EraseMsPerPage 1.5 with 3 pages gives ceil(4.5) = 5 ms.
std::uint32_t TSimulatedBootloader::PageMs(std::uint32_t pages) const
{
    if (FConfig.ZeroLatency)
        return 0;
    return static_cast<std::uint32_t>(std::ceil(FConfig.EraseMsPerPage * pages));
}

// Builds the configuration descriptor. A 9-byte configuration header comes first; its bMaxPower of
// 50 means 100 mA in 2 mA units. Filler interfaces follow, then one DFU interface descriptor per
// alternate, then the DFU functional descriptor. wTotalLength is patched in at the end. With
// interface 0 and one alternate the total is 9 + 9 + 9 = 27 bytes.
std::vector<std::uint8_t> TSimulatedBootloader::ConfigDescriptor() const
{
    const std::uint8_t itf = FConfig.InterfaceNumber;
    std::vector<std::uint8_t> d = {9, 2, 0, 0, static_cast<std::uint8_t>(itf + 1), 1, 0, 0x80, 50};
    // Interfaces below the DFU interface number are vendor-class placeholders without endpoints,
    // so bNumInterfaces = itf + 1 stays consistent.
    for (std::uint8_t other = 0; other < itf; ++other)
        d.insert(d.end(), {9, 4, other, 0, 0, 0xFF, 0x00, 0x00, 0});
    for (std::size_t i = 0; i < FAlts.size(); ++i) {
        const std::uint8_t alt = static_cast<std::uint8_t>(i);
        // Class 0xFE, subclass 1 is the DFU interface class. iInterface 4+i points at the string
        // that returns MemoryMaps[i], which the host parses as the alternate's memory map.
        d.insert(d.end(), {9, 4, itf, alt, 0, 0xFE, 0x01, FConfig.InterfaceProtocol, static_cast<std::uint8_t>(4 + i)});
    }
    // The DFU functional descriptor carries bmAttributes, a detach timeout of 255 ms,
    // wTransferSize and bcdDFUVersion 0x011A, the DfuSe version number.
    d.insert(d.end(), {9, 0x21, FConfig.Attributes});
    PutLe16(d, 255);
    PutLe16(d, FConfig.TransferSize);
    PutLe16(d, 0x011A);
    // Written last, once every descriptor has been appended.
    d[2] = static_cast<std::uint8_t>(d.size());
    d[3] = static_cast<std::uint8_t>(d.size() >> 8);
    return d;
}

// Indices 1 to 3 match iManufacturer, iProduct and iSerialNumber in the device descriptor, and
// indices from 4 on match the interface strings. Any other index sets ok to false, and the request
// stalls.
std::string TSimulatedBootloader::StringDescriptorText(std::uint8_t index, bool &ok) const
{
    ok = true;
    switch (index) {
    case 1: return "Simulated Devices";
    case 2: return "Simulated DFU Bootloader";
    case 3: return FConfig.Serial;
    default:
        if (index >= 4 && static_cast<std::size_t>(index - 4) < FConfig.MemoryMaps.size())
            return FConfig.MemoryMaps[index - 4];
    }
    ok = false;
    return {};
}

// Only the current owner can release. A stale transport closing after another has claimed the
// interface changes nothing.
void TSimulatedBootloader::ReleaseClaim(const void *owner)
{
    std::lock_guard<std::mutex> guard(FLock);
    if (FClaimedBy == owner) {
        // Releasing the interface puts it back to its first alternate
        // setting, as the kernel does; the DFU state stays.
        FClaimedBy = nullptr;
        FAlt = 0;
    }
}

// Claims the interface for owner on first use. A second transport is refused with STDFU_OPENFAILED
// until the first one closes.
TDfuResult TSimulatedBootloader::HandleSetAlternate(const void *owner, std::uint8_t interfaceNumber,
                                                    std::uint8_t alternate)
{
    std::lock_guard<std::mutex> guard(FLock);
    ++FStats.Requests;
    ++FStats.SetInterfaces;
    if (CheckGone(TSimPhase::None))
        return STDFU_DEVICEGONE;
    // Selecting again by the same owner is allowed and simply switches the alternate.
    if (FClaimedBy != nullptr && FClaimedBy != owner)
        return STDFU_OPENFAILED;
    if (interfaceNumber != FConfig.InterfaceNumber || alternate >= FAlts.size()) {
        ++FStats.Stalls;
        return STDFU_STALLED;
    }
    // Selecting an alternate setting keeps the DFU state (an error stays
    // until CLRSTATUS), as ST's DFU class does.
    FClaimedBy = owner;
    FAlt = alternate;
    return STDFU_NOERROR;
}

// Owner-less entry point; it skips the RefuseUnclaimed check.
TDfuResult TSimulatedBootloader::HandleIn(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                                          std::uint16_t wIndex, std::uint8_t *data, std::uint16_t wLength,
                                          std::uint32_t &transferred)
{
    return HandleIn(nullptr, bmRequestType, bRequest, wValue, wIndex, data, wLength, transferred);
}

TDfuResult TSimulatedBootloader::HandleOut(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                                           std::uint16_t wIndex, const std::uint8_t *data, std::uint16_t wLength)
{
    return HandleOut(nullptr, bmRequestType, bRequest, wValue, wIndex, data, wLength);
}

// Handles device-to-host requests. Standard GET_DESCRIPTOR is served first, whatever the interface
// and claim. After that only class requests to the DFU interface are handled: GETSTATUS, GETSTATE
// and UPLOAD, with any other request stalling.
TDfuResult TSimulatedBootloader::HandleIn(const void *owner, std::uint8_t bmRequestType, std::uint8_t bRequest,
                                          std::uint16_t wValue, std::uint16_t wIndex, std::uint8_t *data,
                                          std::uint16_t wLength, std::uint32_t &transferred)
{
    transferred = 0;
    // The wait happens outside FLock, so other threads can use the simulator meanwhile. After it,
    // the normal path finds the busy time over and finishes the block in this same call.
    if (bmRequestType == kClassIn && bRequest == req::GETSTATUS) {
        // A device that answers only when done holds the request meanwhile.
        TClock::time_point until{};
        {
            std::lock_guard<std::mutex> guard(FLock);
            if (FConfig.BusyStatus == TSimBusyStatus::AnswerWhenDone && FState == state::dfuDNBUSY && FStuckPollMs < 0
                && TClock::now() < FBusyUntil) {
                until = FBusyUntil;
                ++FStats.EarlyPolls;
            }
        }
        if (until != TClock::time_point{})
            std::this_thread::sleep_until(until);
    }
    // Copied under the lock but called after it is released; see SetOnLeaveDfu.
    std::function<void()> onLeave;
    TDfuResult result = STDFU_NOERROR;
    {
        std::lock_guard<std::mutex> guard(FLock);
        // Truncates to wLength as a real control transfer would: a host asking for 9 bytes of a
        // 27-byte configuration descriptor gets 9.
        auto reply = [&](const std::uint8_t *bytes, std::size_t n) {
            n = std::min<std::size_t>(n, wLength);
            std::copy(bytes, bytes + n, data);
            transferred = static_cast<std::uint32_t>(n);
        };

        ++FStats.Requests;
        // Descriptor reads never touch the DFU state, and a gone device answers them with
        // STDFU_DEVICEGONE.
        if (bmRequestType == kStandardIn && bRequest == kGetDescriptor) {
            ++FStats.DescriptorReads;
            if (CheckGone(TSimPhase::None))
                return STDFU_DEVICEGONE;
            const std::uint8_t type = static_cast<std::uint8_t>(wValue >> 8), index = static_cast<std::uint8_t>(wValue);
            if (type == 1) {
                // 18-byte device descriptor: USB 2.0, class defined per interface, 64-byte EP0,
                // string indices 1, 2 and 3, and one configuration.
                std::vector<std::uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
                PutLe16(d, FConfig.VendorId);
                PutLe16(d, FConfig.ProductId);
                PutLe16(d, FConfig.BcdDevice);
                d.insert(d.end(), {1, 2, 3, 1});
                reply(d.data(), d.size());
                return STDFU_NOERROR;
            }
            if (type == 2) {
                const auto d = ConfigDescriptor();
                reply(d.data(), d.size());
                return STDFU_NOERROR;
            }
            if (type == 3) {
                std::vector<std::uint8_t> d;
                // Index 0 is the language list, holding a single entry 0x0409.
                if (index == 0) {
                    d = {4, 3, 0x09, 0x04};
                } else {
                    bool ok = false;
                    const std::string text = StringDescriptorText(index, ok);
                    if (!ok)
                        return STDFU_STALLED;
                    // Each byte is widened to a 16-bit code unit. The cap of 126 characters keeps
                    // bLength = 2 + 2*126 = 254 within one byte.
                    const std::size_t n = std::min<std::size_t>(text.size(), 126);
                    d = {static_cast<std::uint8_t>(2 + 2 * n), 3};
                    for (std::size_t i = 0; i < n; ++i)
                        d.insert(d.end(), {static_cast<std::uint8_t>(text[i]), 0});
                }
                reply(d.data(), d.size());
                return STDFU_NOERROR;
            }
            return STDFU_STALLED;
        }
        // Other standard or vendor IN requests stall without changing the DFU state.
        if (bmRequestType != kClassIn)
            return STDFU_STALLED;
        // When gone, both checks are skipped, so the request reaches the CheckGone in its case and
        // reports STDFU_DEVICEGONE.
        if (!FGone && WrongInterface(wIndex))
            return STDFU_STALLED;
        if (!FGone && Unclaimed(owner))
            return STDFU_TRANSFERERROR;

        switch (bRequest) {
        case req::GETSTATUS: {
            // Only GETSTATUS in dfuMANIFEST_SYNC counts as the Manifest phase for GoneInPhase.
            const bool manifest = FState == state::dfuMANIFEST_SYNC;
            if (CheckGone(manifest ? TSimPhase::Manifest : TSimPhase::None))
                return STDFU_DEVICEGONE;
            ++FStats.GetStatusCount;
            std::uint32_t poll = 0;
            const auto now = TClock::now();
            bool unprotectReset = false;
            // The first GETSTATUS after a DNLOAD starts the stored operation. The work is done at
            // once, and the time it would take becomes the busy period.
            if (FState == state::dfuDNLOAD_SYNC) {
                const bool lose = FLoseStatus;
                FLoseStatus = false;
                const TSimAmbiguity how = FAmbiguity;
                // A status answer lost with StatusLostHalfWritten programs only half the block,
                // rounded down to whole words: 2048 bytes with 8-byte words write 1024, and 100
                // bytes write 48. SIZE_MAX means the whole block.
                ExecutePending(lose && how == TSimAmbiguity::StatusLostHalfWritten
                                   ? FPending.size() / 2 / std::max<std::uint32_t>(FConfig.WordSize, 1)
                                       * std::max<std::uint32_t>(FConfig.WordSize, 1)
                                   : SIZE_MAX);
                poll = FLastPoll;
                FState = state::dfuDNBUSY;
                // ExtraBusyMs is added to the busy end but not to the reported poll. A host that
                // waits exactly the reported time is therefore still early by that margin.
                FBusyUntil = now + std::chrono::milliseconds(poll + FConfig.ExtraBusyMs);
                FStats.BusyMsTotal += poll;
                ++FStats.BusyReports;
                // With StatusLost the device keeps running and finishes the block normally. With
                // the other ambiguities the block's own error is dropped and replaced by a stall
                // error.
                if (lose) {
                    // The answer never reaches the host; a broken transfer
                    // may leave the device in dfuERROR.
                    if (how != TSimAmbiguity::StatusLost) {
                        FPendingError = 0;
                        FState = state::dfuERROR;
                        FStatus = errSTALLEDPKT;
                    }
                    return STDFU_TRANSFERERROR;
                }
                // A successful mass read-unprotect has already erased memory in ExecutePending.
                // The LeaveReply setting then picks how the reset looks from the host.
                if (FPendingBlock == 0 && !FPending.empty() && FPending[0] == dfuse::ReadUnprotect
                    && FPendingError == 0) {
                    const TSimLeaveReply how = FConfig.LeaveReply;
                    if (how == TSimLeaveReply::StallAndStay || how == TSimLeaveReply::TimeOutAndStay) {
                        // Erased, but no reset follows: the protection stays
                        // until the next power-up.
                        if (how == TSimLeaveReply::StallAndStay) {
                            Stall();
                            return STDFU_STALLED;
                        }
                        return STDFU_TRANSFERERROR;
                    }
                    unprotectReset = true;
                    // Resetting already: the status request may get no answer.
                    result = how == TSimLeaveReply::Stall                                  ? STDFU_STALLED
                        : how == TSimLeaveReply::IoError || how == TSimLeaveReply::TimeOut ? STDFU_TRANSFERERROR
                        : how == TSimLeaveReply::Gone                                      ? STDFU_DEVICEGONE
                                                                                           : STDFU_NOERROR;
                }
            } else if (FState == state::dfuDNBUSY && FStuckPollMs >= 0) {
                ++FStats.BusyReports;
                poll = static_cast<std::uint32_t>(FStuckPollMs);
            } else if (FState == state::dfuDNBUSY) {
                // Polling before FBusyUntil either times out (BusyStatus TimeOut) or reports the
                // remaining time, rounded up to whole milliseconds.
                if (now < FBusyUntil) {
                    ++FStats.EarlyPolls;
                    if (FConfig.BusyStatus == TSimBusyStatus::TimeOut)
                        return STDFU_TRANSFERERROR;
                    ++FStats.BusyReports;
                    poll = static_cast<std::uint32_t>(
                        std::chrono::ceil<std::chrono::milliseconds>(FBusyUntil - now).count());
                } else if (FPendingError != 0) {
                    // An error stored at DNLOAD time or by ExecutePending shows up only here, once
                    // the busy period has passed.
                    FState = state::dfuERROR;
                    FStatus = FPendingError;
                    FPendingError = 0;
                } else {
                    FState = state::dfuDNLOAD_IDLE;
                }
            } else if (manifest) {
                // Manifestation starts on the GETSTATUS after the zero-length DNLOAD. The branches
                // below pick the outcome from the configuration.
                if (FFailPhase == TSimPhase::Manifest && FFailCountdown > 0 && --FFailCountdown == 0) {
                    FState = state::dfuERROR;
                    FStatus = FFailStatus;
                } else if (FConfig.LeaveReply == TSimLeaveReply::StayIdle) {
                    FState = state::dfuIDLE;
                } else if (FConfig.LeaveReply == TSimLeaveReply::StallAndStay) {
                    Stall();
                    return STDFU_STALLED;
                } else if (FConfig.LeaveReply == TSimLeaveReply::TimeOutAndStay) {
                    return STDFU_TRANSFERERROR;
                } else if (FConfig.LeaveReply == TSimLeaveReply::ManifestAndStay) {
                    // The device stays in dfuMANIFEST. Later GETSTATUS calls match no branch and
                    // keep reporting that state.
                    FState = state::dfuMANIFEST;
                } else {
                    // The application starts at the address pointer; the
                    // device resets and is gone, answering first or not.
                    FStats.HasJumped = true;
                    FStats.JumpAddress = FPointer;
                    FLeft = true;
                    FGone = true;
                    FStats.Gone = true;
                    FStats.LeftDfu = true;
                    onLeave = FOnLeave;
                    // Only replies that answer the request report a manifest state, with
                    // ManifestMs as the poll. The other replies return their error without a
                    // status payload.
                    switch (FConfig.LeaveReply) {
                    case TSimLeaveReply::Stall: result = STDFU_STALLED; break;
                    case TSimLeaveReply::IoError:
                    case TSimLeaveReply::TimeOut: result = STDFU_TRANSFERERROR; break;
                    case TSimLeaveReply::Gone: result = STDFU_DEVICEGONE; break;
                    default:
                        FState = FConfig.LeaveReply == TSimLeaveReply::ManifestWaitReset ? state::dfuMANIFEST_WAIT_RESET
                                                                                         : state::dfuMANIFEST;
                        poll = FConfig.ZeroLatency ? 0 : FConfig.ManifestMs;
                        FStats.BusyMsTotal += poll;
                        ++FStats.BusyReports;
                    }
                }
            }
            // Failed answers send no payload. The unprotect reset still has to apply its effects
            // below.
            if (result != STDFU_NOERROR && !unprotectReset)
                break;
            // GETSTATUS payload: bStatus, a 24-bit little-endian bwPollTimeout, bState and iString
            // 0.
            const std::uint8_t st[6] = {FStatus,
                                        static_cast<std::uint8_t>(poll),
                                        static_cast<std::uint8_t>(poll >> 8),
                                        static_cast<std::uint8_t>(poll >> 16),
                                        FState,
                                        0};
            if (result == STDFU_NOERROR)
                reply(st, sizeof st);
            // Read-unprotect leaves DFU without a jump. HasJumped, LeftDfu and the callback are
            // not touched.
            if (unprotectReset) {
                // Erased and unprotected; the device resets to apply it.
                FConfig.ReadProtected = false;
                FStats.Unprotected = true;
                FGone = true;
                FStats.Gone = true;
            }
            break;
        }
        case req::GETSTATE:
            if (CheckGone(TSimPhase::None))
                return STDFU_DEVICEGONE;
            reply(&FState, 1);
            break;
        case req::UPLOAD: {
            // Block 0 (the command list) is not an Upload-phase event for GoneInPhase or
            // FailInPhase.
            const TSimPhase phase = wValue >= 2 ? TSimPhase::Upload : TSimPhase::None;
            if (CheckGone(phase))
                return STDFU_DEVICEGONE;
            // UPLOAD is accepted only from dfuIDLE or dfuUPLOAD_IDLE. After a download, the host
            // must ABORT first.
            if (FState != state::dfuIDLE && FState != state::dfuUPLOAD_IDLE) {
                Stall();
                return STDFU_STALLED;
            }
            // Block 0 lists the supported DfuSe commands and leaves the device in dfuIDLE.
            if (wValue == 0) {
                const std::uint8_t cmds[4]
                    = {dfuse::GetCommands, dfuse::SetAddressPointer, dfuse::Erase, dfuse::ReadUnprotect};
                reply(cmds, sizeof cmds);
                FState = state::dfuIDLE;
                break;
            }
            // Block 1 is reserved in DfuSe addressing, and reads longer than wTransferSize are
            // refused.
            if (wValue == 1 || wLength > FConfig.TransferSize) {
                Stall();
                return STDFU_STALLED;
            }
            if (FConfig.ReadProtected) {
                ++FStats.Stalls;
                FState = state::dfuERROR;
                FStatus = errVENDOR;
                return STDFU_STALLED;
            }
            if (FFailPhase == TSimPhase::Upload && FFailCountdown > 0 && --FFailCountdown == 0) {
                FState = state::dfuERROR;
                FStatus = FFailStatus;
                return STDFU_STALLED;
            }
            // Reads from the address pointer, using the same block arithmetic as downloads.
            const std::uint64_t start = BlockAddress(wValue, wLength);
            // Copies one region at a time, so a block may span adjacent sectors. It fails with
            // errADDRESS at the first byte that lies in no region or in an unreadable sector.
            for (std::uint32_t i = 0; i < wLength;) {
                const TRegion *r
                    = start + i <= 0xFFFFFFFFull ? FindRegion(static_cast<std::uint32_t>(start + i)) : nullptr;
                if (!r || !(r->Sector.Type & DFU_SECTOR_READABLE)) {
                    FState = state::dfuERROR;
                    FStatus = errADDRESS;
                    return STDFU_STALLED;
                }
                const std::size_t offset = static_cast<std::size_t>(start + i - r->Sector.Address);
                const std::uint32_t n
                    = static_cast<std::uint32_t>(std::min<std::size_t>(wLength - i, r->Bytes.size() - offset));
                std::copy(r->Bytes.begin() + offset, r->Bytes.begin() + offset + n, data + i);
                i += n;
            }
            // The flip applies only when the flipped address falls inside this block.
            if (FFlipAddress >= static_cast<std::int64_t>(start)
                && FFlipAddress < static_cast<std::int64_t>(start + wLength))
                data[FFlipAddress - static_cast<std::int64_t>(start)] ^= FFlipMask;
            // Reports the full requested length; a successful read is never short.
            transferred = wLength;
            ++FStats.UploadBlocks;
            FState = state::dfuUPLOAD_IDLE;
            break;
        }
        default: Stall(); result = STDFU_STALLED;
        }
    }
    if (onLeave)
        onLeave();
    return result;
}

TDfuResult TSimulatedBootloader::HandleOut(const void *owner, std::uint8_t bmRequestType, std::uint8_t bRequest,
                                           std::uint16_t wValue, std::uint16_t wIndex, const std::uint8_t *data,
                                           std::uint16_t wLength)
{
    std::lock_guard<std::mutex> guard(FLock);
    ++FStats.Requests;
    // Non-class OUT requests only stall, or report gone, without changing the DFU state.
    if (bmRequestType != kClassOut)
        return CheckGone(TSimPhase::None) ? STDFU_DEVICEGONE : STDFU_STALLED;
    if (!FGone && WrongInterface(wIndex))
        return STDFU_STALLED;
    if (!FGone && Unclaimed(owner))
        return STDFU_TRANSFERERROR;

    switch (bRequest) {
    case req::DNLOAD: {
        TSimPhase phase = TSimPhase::None;
        // Zero length means manifest, block 2 and above carry data, and block 0 with the Erase
        // command byte covers both page and mass erase. Other block-0 commands stay untagged, so
        // fault injection and GoneInPhase never hit them.
        if (wLength == 0)
            phase = TSimPhase::Manifest;
        else if (wValue >= 2)
            phase = TSimPhase::Download;
        else if (wValue == 0 && data && data[0] == dfuse::Erase)
            phase = TSimPhase::Erase;
        if (CheckGone(phase))
            return STDFU_DEVICEGONE;
        // Downloads continue only from dfuIDLE or dfuDNLOAD_IDLE. A DNLOAD sent before GETSTATUS
        // has finished the previous block stalls.
        if (FState != state::dfuIDLE && FState != state::dfuDNLOAD_IDLE) {
            Stall();
            return STDFU_STALLED;
        }
        if (wLength > FConfig.TransferSize || wValue == 1) {
            Stall();
            return STDFU_STALLED;
        }
        // A zero-length DNLOAD ends the download. The device waits in dfuMANIFEST_SYNC for the
        // GETSTATUS that starts manifestation.
        if (wLength == 0) {
            if (FState == state::dfuIDLE && FConfig.StallZeroLengthInIdle) {
                Stall();
                return STDFU_STALLED;
            }
            FState = state::dfuMANIFEST_SYNC;
            return STDFU_NOERROR;
        }
        // The stall happens before the block is stored, so a retry of the same block number is
        // accepted once the count runs out.
        if (phase == TSimPhase::Download && static_cast<int>(wValue) == FStallBlock && FStallTimes != 0) {
            if (FStallTimes > 0)
                --FStallTimes;
            Stall();
            return STDFU_STALLED;
        }
        // RequestLost returns before anything is stored: the device never saw the block, and its
        // state is unchanged.
        const bool ambiguous = phase == TSimPhase::Download && FAmbiguousCountdown > 0 && --FAmbiguousCountdown == 0;
        if (ambiguous && FAmbiguity == TSimAmbiguity::RequestLost)
            return STDFU_TRANSFERERROR;
        // Only the block is stored here. Nothing is written until the next GETSTATUS calls
        // ExecutePending.
        FPendingBlock = wValue;
        FPending.assign(data, data + wLength);
        FPendingError = 0;
        // An injected failure is stored as a pending error. ExecutePending then skips the write,
        // and GETSTATUS reports the error after the busy period.
        if (phase != TSimPhase::None && phase == FFailPhase && FFailCountdown > 0 && --FFailCountdown == 0)
            FPendingError = FFailStatus;
        FState = state::dfuDNLOAD_SYNC;
        if (ambiguous && FAmbiguity == TSimAmbiguity::TakenRequestFails)
            return STDFU_TRANSFERERROR;
        // With no ambiguity selected, FLoseStatus makes the next GETSTATUS lose its answer.
        FLoseStatus = ambiguous;
        return STDFU_NOERROR;
    }
    case req::CLRSTATUS:
        if (CheckGone(TSimPhase::None))
            return STDFU_DEVICEGONE;
        // A CLRSTATUS outside dfuERROR stalls, and that stall itself puts the device into
        // dfuERROR.
        if (FState != state::dfuERROR) {
            Stall();
            return STDFU_STALLED;
        }
        ++FStats.ClearStatus;
        FState = state::dfuIDLE;
        FStatus = 0;
        return STDFU_NOERROR;
    case req::ABORT:
        if (CheckGone(TSimPhase::None))
            return STDFU_DEVICEGONE;
        // ABORT from dfuDNLOAD_SYNC drops the stored block unexecuted, together with any planned
        // lost status answer.
        if (FState == state::dfuIDLE || FState == state::dfuDNLOAD_SYNC || FState == state::dfuDNLOAD_IDLE
            || FState == state::dfuMANIFEST_SYNC || FState == state::dfuUPLOAD_IDLE) {
            ++FStats.Aborts;
            FState = state::dfuIDLE;
            FLoseStatus = false;
            return STDFU_NOERROR;
        }
        // dfuDNBUSY, dfuMANIFEST, dfuERROR: DFU 1.1 allows no abort there.
        ++FStats.AbortsRefused;
        Stall();
        return STDFU_STALLED;
    case req::DETACH:
        if (CheckGone(TSimPhase::None))
            return STDFU_DEVICEGONE;
        // DETACH makes the device disappear at once, with no jump recorded and no callback.
        FGone = true;
        FStats.Gone = true;
        FStats.LeftDfu = true;
        return STDFU_NOERROR;
    default:
        if (CheckGone(TSimPhase::None))
            return STDFU_DEVICEGONE;
        Stall();
        return STDFU_STALLED;
    }
}

void TSimulatedBootloader::ExecutePending(std::size_t writeLimit)
{
    // Runs under FLock, called only from GETSTATUS in dfuDNLOAD_SYNC. FLastPoll becomes the busy
    // time that GETSTATUS reports; it is 0 when an address or target error returns early.
    FLastPoll = 0;
    if (FPendingError != 0) {
        FLastPoll = FConfig.ZeroLatency ? 0 : FConfig.CommandMs;
        return;
    }
    // Block 0 holds a DfuSe command. FPending is never empty here, because zero-length DNLOADs end
    // before a block is stored.
    if (FPendingBlock == 0) {
        const std::uint8_t cmd = FPending[0];
        // Reads the 32-bit little-endian argument after the command byte; it stays 0 when the
        // block is too short to hold one.
        const std::uint32_t arg = FPending.size() >= 5
            ? FPending[1] | (FPending[2] << 8) | (FPending[3] << 16) | (static_cast<std::uint32_t>(FPending[4]) << 24)
            : 0;
        if (cmd == dfuse::SetAddressPointer && FPending.size() == 5) {
            ++FStats.SetAddressCount;
            if (!FindRegion(arg))
                FPendingError = errADDRESS;
            // The pointer moves even when no region contains it. The error then surfaces on the
            // following GETSTATUS.
            FPointer = arg;
            FLastPoll = FConfig.ZeroLatency ? 0 : FConfig.CommandMs;
        } else if (cmd == dfuse::Erase && FConfig.ReadProtected) {
            FPendingError = errVENDOR;
            FLastPoll = FConfig.ZeroLatency ? 0 : FConfig.CommandMs;
        } else if (cmd == dfuse::Erase && FPending.size() == 5) {
            // Records the requested address even when the erase then fails.
            FStats.ErasedAddresses.push_back(arg);
            TRegion *r = FindRegion(arg);
            if (!r || !(r->Sector.Type & DFU_SECTOR_ERASABLE)) {
                FPendingError = errTARGET;
                return;
            }
            Erase(*r);
            // L4 preset: a 2 KiB page gives Ms(0, 2048) + PageMs(1) = 0 + 22 = 22 ms. F7 preset: a
            // 32 KiB sector gives 256 + 0 = 256 ms.
            FLastPoll = Ms(FConfig.EraseMsPerKiB, r->Sector.Size) + PageMs(1);
        } else if ((cmd == dfuse::Erase && FPending.size() == 1)
                   || (cmd == dfuse::ReadUnprotect && FPending.size() == 1)) {
            // Mass erase and read-unprotect erase every erasable region of the current alternate
            // the same way. Only Erase counts as a mass erase, and read-unprotect erases even when
            // no protection is set.
            if (cmd == dfuse::Erase)
                ++FStats.MassErases;
            std::uint32_t total = 0, pages = 0;
            for (TRegion &r : FAlts[FAlt].Regions)
                if (r.Sector.Type & DFU_SECTOR_ERASABLE) {
                    Erase(r);
                    total += r.Sector.Size;
                    ++pages;
                }
            FLastPoll = Ms(FConfig.EraseMsPerKiB, total) + PageMs(pages);
        } else {
            FPendingError = errTARGET;
        }
        return;
    }
    // Data blocks are refused while read-protected, before any address is checked.
    if (FConfig.ReadProtected) {
        FPendingError = errVENDOR;
        return;
    }
    const std::uint64_t start = BlockAddress(FPendingBlock, FPending.size());
    // writeLimit shortens only the programming pass. The checking pass still covers the whole
    // block.
    const std::size_t length = std::min(FPending.size(), writeLimit);
    // Check the whole block first, sector by sector, then program it.
    for (int pass = 0; pass < 2; ++pass) {
        std::size_t i = 0;
        // Pass 0 only checks the addresses and stops at the first address that lies in no region
        // or in an unwritable sector, so such an error leaves memory untouched. Pass 1 programs
        // the checked bytes region by region.
        while (i < (pass == 0 ? FPending.size() : length)) {
            TRegion *r = start + i <= 0xFFFFFFFFull ? FindRegion(static_cast<std::uint32_t>(start + i)) : nullptr;
            if (!r || !(r->Sector.Type & DFU_SECTOR_WRITABLE)) {
                FPendingError = errADDRESS;
                return;
            }
            const std::size_t offset = static_cast<std::size_t>(start + i - r->Sector.Address);
            const std::size_t n = std::min((pass == 0 ? FPending.size() : length) - i, r->Bytes.size() - offset);
            // On errPROG the words already programmed in this block stay programmed, and the loop
            // stops.
            if (pass == 1 && !Program(*r, offset, FPending.data() + i, n)) {
                FPendingError = errPROG;
                break;
            }
            i += n;
        }
    }
    // Counted and timed even after errPROG or a halved write. The poll always uses the full block
    // size.
    ++FStats.DownloadBlocks;
    FLastPoll = Ms(FConfig.ProgramMsPerKiB, static_cast<std::uint32_t>(FPending.size()));
}

// Programs n bytes at offset of a region. With words, each word the bytes
// touch is programmed whole, padded with 0xFF, in address order; a word
// already programmed since its erase stops it there (false).
bool TSimulatedBootloader::Program(TRegion &r, std::size_t offset, const std::uint8_t *bytes, std::size_t n)
{
    // Program runs under FLock from ExecutePending, after pass 0 has checked the address range.
    const std::size_t word = FConfig.WordSize;
    // Without word tracking, programming can only clear bits, as on NOR flash: AND-ing 0x0F onto
    // 0xF0 gives 0x00. The same bytes can be programmed again without error.
    if (r.Programmed.empty()) {
        for (std::size_t k = 0; k < n; ++k)
            r.Bytes[offset + k] &= bytes[k];
        return true;
    }
    // Visits every word the byte range touches. With 8-byte words, offset 4 and n 8, that is words
    // 0 and 1. Bytes 0 to 3 and 12 to 15 are ANDed with 0xFF, so they keep their value.
    for (std::size_t w = offset / word; w * word < offset + n; ++w) {
        if (r.Programmed[w]) {
            ++FStats.WordsReprogrammed;
            return false;
        }
        // The word end is clipped to the region size, so a last word cut short by an odd-sized
        // sector stays in bounds.
        for (std::size_t a = w * word; a < std::min((w + 1) * word, r.Bytes.size()); ++a)
            r.Bytes[a] &= a >= offset && a < offset + n ? bytes[a - offset] : 0xFF;
        r.Programmed[w] = true;
    }
    return true;
}

// Timings: page or sector erase and programming time per word as the
// families' reference manuals give them, typical values at 3.3 V.
TSimBootloaderConfig TSimBootloaderConfig::L4(const std::string &serial)
{
    // Fields not set here keep the TSimBootloaderConfig defaults.
    TSimBootloaderConfig c;
    c.Serial = serial;
    // One alternate of 256 pages of 2 KiB at 0x08000000. A 2 KiB block takes ceil(10.5 * 2) = 21
    // ms to program.
    c.MemoryMaps = {"@Internal Flash  /0x08000000/256*02Kg"};
    c.WordSize = 8;
    c.EraseMsPerKiB = 0;
    c.EraseMsPerPage = 22; // 2 KiB page
    c.ProgramMsPerKiB = 10.5; // 82 us per 64-bit word
    return c;
}

TSimBootloaderConfig TSimBootloaderConfig::G4(const std::string &serial)
{
    // Same memory and erase timing as L4; only the programming time differs.
    TSimBootloaderConfig c = L4(serial);
    c.ProgramMsPerKiB = 11.0; // 86 us per 64-bit word
    return c;
}

TSimBootloaderConfig TSimBootloaderConfig::H7(const std::string &serial)
{
    TSimBootloaderConfig c;
    c.Serial = serial;
    c.MemoryMaps = {"@Internal Flash  /0x08000000/08*128Kg/0x08100000/08*128Kg"};
    // Two banks of eight 128 KiB sectors. 32-byte words give each sector 4096 programmed flags.
    c.WordSize = 32;
    c.EraseMsPerKiB = 0;
    c.EraseMsPerPage = 1000; // 128 KiB sector, 64-bit parallelism
    c.ProgramMsPerKiB = 0.5; // 16 us per 256-bit word
    return c;
}

TSimBootloaderConfig TSimBootloaderConfig::F7(const std::string &serial)
{
    TSimBootloaderConfig c;
    c.Serial = serial;
    c.MemoryMaps = {"@Internal Flash  /0x08000000/04*032Kg,01*128Kg,07*256Kg"};
    // WordSize 1 turns off word tracking, so Program only ANDs bytes and never reports errPROG.
    c.WordSize = 1;
    c.EraseMsPerKiB = 8; // 250 ms for 32 KiB, 2 s for 256 KiB
    c.EraseMsPerPage = 0;
    c.ProgramMsPerKiB = 4.0; // 16 us per 32-bit write
    return c;
}

TSimBootloaderConfig TSimBootloaderConfig::U5(const std::string &serial)
{
    TSimBootloaderConfig c;
    c.Serial = serial;
    c.MemoryMaps = {"@Internal Flash  /0x08000000/256*08Kg"};
    // 16-byte words give each 8 KiB page 512 programmed flags.
    c.WordSize = 16;
    c.EraseMsPerKiB = 0;
    c.EraseMsPerPage = 1.5; // 8 KiB page
    c.ProgramMsPerKiB = 7.5; // 118 us per 128-bit word
    return c;
}

TSimBootloaderConfig OtherMakerDfuDevice()
{
    // A second, unrelated DFU device at its own vendor and product id, port path and device node,
    // with a small memory map at 0x00004000.
    TSimBootloaderConfig config;
    config.VendorId = 0x1209;
    config.ProductId = 0x2001;
    config.BcdDevice = 0x0100;
    config.Serial = "OTHER-DFU-0001";
    config.PortPath = "9-7";
    config.DeviceNode = "/dev/bus/usb/009/007";
    config.MemoryMaps = {"@Application  /0x00004000/48*001Kg"};
    // Every poll is 0, so tests with this device do not wait.
    config.ZeroLatency = true;
    return config;
}
