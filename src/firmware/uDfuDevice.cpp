#include "firmware/uDfuDevice.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {
constexpr std::uint8_t DESC_DEVICE = 1, DESC_CONFIG = 2, DESC_STRING = 3, DESC_INTERFACE = 4,
                       DESC_DFU_FUNCTIONAL = 0x21;
constexpr std::uint8_t GET_DESCRIPTOR = 6;
// Asked for at once: a whole configuration of a DFU device fits; a longer
// one is read again at its full length.
constexpr std::uint16_t kConfigFirstRead = 512;

std::atomic<std::uint32_t> GBusyDeadlineMs{kDfuDefaultBusyDeadlineMs};
} // namespace

std::uint32_t DfuBusyDeadlineMs()
{
    return GBusyDeadlineMs.load();
}
void SetDfuBusyDeadlineMs(std::uint32_t ms)
{
    GBusyDeadlineMs = ms;
}

TDfuDevice::TDfuDevice(std::unique_ptr<TDfuTransport> transport) : FTransport(std::move(transport)) { }

TDfuDevice::~TDfuDevice()
{
    Close();
}

TDfuResult TDfuDevice::Noted(std::uint32_t request, TDfuResult r)
{
    if (r != STDFU_NOERROR && r != STDFU_DEVICESTATUSERROR && r != STDFU_BADDESCRIPTOR)
        FFailedRequest = request;
    return r;
}

TDfuResult TDfuDevice::Open(bool claim)
{
    TDfuOpenOptions options;
    options.Claim = claim;
    return Open(options);
}

TDfuResult TDfuDevice::Open(const TDfuOpenOptions &options)
{
    if (!FTransport)
        return STDFU_BADPARAMETER;
    TDfuResult r = Noted(DfuRequestCode::OpenDevice, FTransport->Open());
    if (r != STDFU_NOERROR)
        return r;
    FOpen = true;
    if (options.DeviceDescriptor) {
        std::uint32_t got = 0;
        r = Noted(DfuRequestCode::GetDeviceDescriptor,
                  FTransport->ControlIn(USB_REQ_IN_STANDARD_DEVICE, GET_DESCRIPTOR, DESC_DEVICE << 8, 0,
                                        reinterpret_cast<std::uint8_t *>(&FDescriptor), sizeof FDescriptor, got));
        if (r != STDFU_NOERROR)
            return r;
        if (got != sizeof FDescriptor || FDescriptor.bDescriptorType != DESC_DEVICE)
            return STDFU_BADDESCRIPTOR;
    }
    r = ReadConfiguration(options.StringsOf);
    if (r != STDFU_NOERROR)
        return r;
    if (FAlternates.empty())
        return STDFU_BADDESCRIPTOR;
    return options.Claim ? SelectAlternate(FAlternates.front().AlternateSetting) : STDFU_NOERROR;
}

void TDfuDevice::Close()
{
    if (FOpen && FTransport)
        FTransport->Close();
    FOpen = false;
}

TDfuResult TDfuDevice::ReadConfiguration(int stringsOf)
{
    std::vector<std::uint8_t> config(kConfigFirstRead);
    std::uint32_t got = 0;
    TDfuResult r = Noted(DfuRequestCode::GetConfigDescriptor,
                         FTransport->ControlIn(USB_REQ_IN_STANDARD_DEVICE, GET_DESCRIPTOR, DESC_CONFIG << 8, 0,
                                               config.data(), static_cast<std::uint16_t>(config.size()), got));
    if (r != STDFU_NOERROR)
        return r;
    if (got < 9 || config[1] != DESC_CONFIG)
        return STDFU_BADDESCRIPTOR;
    const std::uint16_t total = static_cast<std::uint16_t>(config[2] | (config[3] << 8));
    if (total < 9)
        return STDFU_BADDESCRIPTOR;
    if (total > got && got == config.size()) {
        config.assign(total, 0);
        r = Noted(DfuRequestCode::GetConfigDescriptor,
                  FTransport->ControlIn(USB_REQ_IN_STANDARD_DEVICE, GET_DESCRIPTOR, DESC_CONFIG << 8, 0, config.data(),
                                        total, got));
        if (r != STDFU_NOERROR)
            return r;
    }
    config.resize(std::min<std::size_t>(got, total));

    struct TItf {
        std::uint8_t Number, Alt, StringIndex;
    };
    std::vector<TItf> dfuItfs;
    bool inDfu = false, haveFunctional = false;
    for (std::size_t pos = 0; pos + 2 <= config.size();) {
        const std::uint8_t len = config[pos], type = config[pos + 1];
        if (len < 2 || pos + len > config.size())
            return STDFU_BADDESCRIPTOR;
        if (type == DESC_INTERFACE && len >= 9) {
            // Only an interface in DFU mode counts: a run-time DFU interface
            // (protocol 1) belongs to an application, not to the bootloader.
            inDfu = config[pos + 5] == DFU_INTERFACE_CLASS && config[pos + 6] == DFU_INTERFACE_SUBCLASS
                && config[pos + 7] == DFU_INTERFACE_PROTOCOL_DFU_MODE;
            if (inDfu)
                dfuItfs.push_back(TItf{config[pos + 2], config[pos + 3], config[pos + 8]});
        } else if (type == DESC_DFU_FUNCTIONAL && len >= 7 && inDfu && !haveFunctional) {
            FFunctional.bmAttributes = config[pos + 2];
            FFunctional.wDetachTimeOut = static_cast<std::uint16_t>(config[pos + 3] | (config[pos + 4] << 8));
            FFunctional.wTransferSize = static_cast<std::uint16_t>(config[pos + 5] | (config[pos + 6] << 8));
            if (len >= 9)
                FFunctional.bcdDFUVersion = static_cast<std::uint16_t>(config[pos + 7] | (config[pos + 8] << 8));
            haveFunctional = true;
        }
        pos += len;
    }
    if (dfuItfs.empty() || !haveFunctional || FFunctional.wTransferSize == 0)
        return STDFU_BADDESCRIPTOR;

    FInterface = dfuItfs.front().Number;
    FAlternates.clear();
    bool haveLanguage = false;
    for (const TItf &itf : dfuItfs) {
        if (itf.Number != FInterface)
            continue;
        TDfuAlternate alt;
        alt.InterfaceNumber = itf.Number;
        alt.AlternateSetting = itf.Alt;
        const bool wanted = stringsOf < 0 || static_cast<int>(FAlternates.size()) == stringsOf;
        if (itf.StringIndex != 0 && wanted) {
            if (!haveLanguage) {
                // String descriptor 0: the first language id.
                std::uint8_t langs[4] = {};
                if (FTransport->ControlIn(USB_REQ_IN_STANDARD_DEVICE, GET_DESCRIPTOR, DESC_STRING << 8, 0, langs,
                                          sizeof langs, got)
                        == STDFU_NOERROR
                    && got >= 4)
                    FLangId = static_cast<std::uint16_t>(langs[2] | (langs[3] << 8));
                haveLanguage = true;
            }
            r = ReadString(itf.StringIndex, alt.Text);
            if (r != STDFU_NOERROR)
                return r;
        }
        FAlternates.push_back(std::move(alt));
    }
    return STDFU_NOERROR;
}

TDfuResult TDfuDevice::ReadString(std::uint8_t index, std::string &text)
{
    std::uint8_t buf[255] = {};
    std::uint32_t got = 0;
    const TDfuResult r = Noted(DfuRequestCode::GetStringDescriptor,
                               FTransport->ControlIn(USB_REQ_IN_STANDARD_DEVICE, GET_DESCRIPTOR,
                                                     static_cast<std::uint16_t>((DESC_STRING << 8) | index), FLangId,
                                                     buf, sizeof buf, got));
    if (r != STDFU_NOERROR)
        return r;
    if (got < 2 || buf[1] != DESC_STRING || buf[0] > got || buf[0] % 2 != 0)
        return STDFU_BADDESCRIPTOR;
    text.clear();
    for (std::size_t i = 2; i + 1 < buf[0]; i += 2) {
        const unsigned ch = buf[i] | (buf[i + 1] << 8);
        text.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
    }
    return STDFU_NOERROR;
}

TDfuResult TDfuDevice::SelectAlternate(std::uint8_t alternate)
{
    return Noted(DfuRequestCode::SelectTarget, FTransport->SetAlternate(FInterface, alternate));
}

TDfuResult TDfuDevice::Detach(std::uint16_t timeoutMs)
{
    return Noted(
        DfuRequestCode::Detach,
        FTransport->ControlOut(USB_REQ_OUT_CLASS_INTERFACE, DfuRequest::DETACH, timeoutMs, FInterface, nullptr, 0));
}

TDfuResult TDfuDevice::Download(std::uint16_t block, const std::uint8_t *data, std::uint16_t length)
{
    return Noted(
        DfuRequestCode::Download,
        FTransport->ControlOut(USB_REQ_OUT_CLASS_INTERFACE, DfuRequest::DNLOAD, block, FInterface, data, length));
}

TDfuResult TDfuDevice::Upload(std::uint16_t block, std::uint8_t *data, std::uint16_t length, std::uint32_t &received)
{
    return Noted(DfuRequestCode::Upload,
                 FTransport->ControlIn(USB_REQ_IN_CLASS_INTERFACE, DfuRequest::UPLOAD, block, FInterface, data, length,
                                       received));
}

TDfuResult TDfuDevice::GetStatus(DFUSTATUS &status)
{
    std::uint32_t got = 0;
    TDfuResult r = FTransport->ControlIn(USB_REQ_IN_CLASS_INTERFACE, DfuRequest::GETSTATUS, 0, FInterface,
                                         reinterpret_cast<std::uint8_t *>(&status), sizeof status, got);
    if (r == STDFU_NOERROR && got != sizeof status)
        r = STDFU_TRANSFERERROR;
    return Noted(DfuRequestCode::GetStatus, r);
}

TDfuResult TDfuDevice::ClearStatus()
{
    return Noted(DfuRequestCode::ClearStatus,
                 FTransport->ControlOut(USB_REQ_OUT_CLASS_INTERFACE, DfuRequest::CLRSTATUS, 0, FInterface, nullptr, 0));
}

TDfuResult TDfuDevice::GetState(std::uint8_t &state)
{
    std::uint32_t got = 0;
    TDfuResult r
        = FTransport->ControlIn(USB_REQ_IN_CLASS_INTERFACE, DfuRequest::GETSTATE, 0, FInterface, &state, 1, got);
    if (r == STDFU_NOERROR && got != 1)
        r = STDFU_TRANSFERERROR;
    return Noted(DfuRequestCode::GetState, r);
}

TDfuResult TDfuDevice::Abort()
{
    return Noted(DfuRequestCode::Abort,
                 FTransport->ControlOut(USB_REQ_OUT_CLASS_INTERFACE, DfuRequest::ABORT, 0, FInterface, nullptr, 0));
}

TDfuResult TDfuDevice::WaitWhileBusy(DFUSTATUS &status, const std::atomic<bool> *stop, std::uint32_t maxWaitMs)
{
    using TClock = std::chrono::steady_clock;
    const auto deadline = TClock::now() + std::chrono::milliseconds(maxWaitMs != 0 ? maxWaitMs : DfuBusyDeadlineMs());
    // Sleeps until `until` (or the deadline), in short slices so that a stop
    // request is seen during a long wait instead of after it.
    const auto sleepUntil = [&](TClock::time_point until) {
        until = std::min(until, deadline);
        for (auto now = TClock::now(); now < until; now = TClock::now()) {
            if (stop && stop->load())
                return false;
            std::this_thread::sleep_for(std::min<TClock::duration>(until - now, std::chrono::milliseconds(10)));
        }
        return !(stop && stop->load());
    };
    bool seenBusy = false;
    int immediate = 0;
    DFUSTATUS lastBusy{};
    for (;;) {
        TDfuResult r = GetStatus(status);
        if (r == STDFU_TRANSFERERROR && seenBusy) {
            // No answer while it works (some devices hold GETSTATUS until the
            // flash is done): ask again until the deadline.
            if (TClock::now() >= deadline || !sleepUntil(TClock::now() + std::chrono::milliseconds(10))) {
                status = lastBusy;
                return STDFU_TIMEOUT;
            }
            continue;
        }
        if (r != STDFU_NOERROR)
            return r;
        if (status.bStatus != 0)
            return STDFU_DEVICESTATUSERROR;
        if (status.bState != DfuState::dfuDNBUSY && status.bState != DfuState::dfuMANIFEST)
            return STDFU_NOERROR;
        seenBusy = true;
        lastBusy = status;
        if (TClock::now() >= deadline || (stop && stop->load()))
            return STDFU_TIMEOUT;
        // Exactly the time asked for; a device that keeps asking for none is
        // then polled no faster than once a millisecond.
        std::uint32_t poll = PollTimeoutOf(status);
        immediate = poll == 0 ? immediate + 1 : 0;
        if (immediate > 3)
            poll = 1;
        if (poll != 0 && !sleepUntil(TClock::now() + std::chrono::milliseconds(poll)))
            return STDFU_TIMEOUT;
    }
}

TDfuResult TDfuDevice::DfuSeCommand(const std::uint8_t *payload, std::uint16_t length, DFUSTATUS &status,
                                    const std::atomic<bool> *stop)
{
    TDfuResult r = Download(0, payload, length);
    if (r != STDFU_NOERROR)
        return r;
    return WaitWhileBusy(status, stop);
}

TDfuResult TDfuDevice::SetAddressPointer(std::uint32_t address, DFUSTATUS &status, const std::atomic<bool> *stop)
{
    const std::uint8_t cmd[5]
        = {DfuSeCommand::SetAddressPointer, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
           static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24)};
    return DfuSeCommand(cmd, sizeof cmd, status, stop);
}

TDfuResult TDfuDevice::ErasePage(std::uint32_t address, DFUSTATUS &status, const std::atomic<bool> *stop)
{
    const std::uint8_t cmd[5]
        = {DfuSeCommand::Erase, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
           static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24)};
    return DfuSeCommand(cmd, sizeof cmd, status, stop);
}

TDfuResult TDfuDevice::MassErase(DFUSTATUS &status, const std::atomic<bool> *stop)
{
    const std::uint8_t cmd[1] = {DfuSeCommand::Erase};
    return DfuSeCommand(cmd, sizeof cmd, status, stop);
}

TDfuResult TDfuDevice::SendReadUnprotect(DFUSTATUS &status)
{
    const std::uint8_t cmd[1] = {DfuSeCommand::ReadUnprotect};
    const TDfuResult r = Download(0, cmd, sizeof cmd);
    return r != STDFU_NOERROR ? r : GetStatus(status);
}

TDfuResult TDfuDevice::ReturnToIdle(bool waitWhileBusy)
{
    DFUSTATUS st{};
    TDfuResult r = GetStatus(st);
    if (r != STDFU_NOERROR)
        return r;
    if (st.bState == DfuState::dfuIDLE)
        return STDFU_NOERROR;
    if (st.bState == DfuState::dfuDNBUSY || st.bState == DfuState::dfuMANIFEST) {
        // DFU 1.1 forbids an abort while the device works: wait until it has
        // finished (it then reports its outcome, an error included).
        if (!waitWhileBusy)
            return STDFU_TIMEOUT;
        r = WaitWhileBusy(st);
        if (r != STDFU_NOERROR && r != STDFU_DEVICESTATUSERROR)
            return r;
        if (st.bState == DfuState::dfuIDLE)
            return STDFU_NOERROR;
    }
    r = st.bState == DfuState::dfuERROR ? ClearStatus() : Abort();
    if (r != STDFU_NOERROR)
        return r;
    r = GetStatus(st);
    if (r != STDFU_NOERROR)
        return r;
    return st.bState == DfuState::dfuIDLE ? STDFU_NOERROR : STDFU_TRANSFERERROR;
}
