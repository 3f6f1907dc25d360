/*
 * Keeps the process-wide list of DFU device sources and converts between device identities and the
 * interface-path strings callers use. One function-local registry, guarded by its mutex, holds the
 * built-in libusb source, its enable flag and the registered sources with their ids. EnumerateAll
 * snapshots the sources under the lock and asks each for its devices; CreateByPath parses a path
 * back into vendor, product and key and hands the first matching entry to its source for a
 * transport.
 */
#include "firmware/uDfuTransport.h"

#include "firmware/uDfuTransportLibusb.h"

#include "device/uUsbIds.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

namespace {

// NextId only grows, so an id handed out by Register is never reused, even after Unregister.
struct TRegistry {
    std::mutex Lock;
    int NextId = 1;
    bool LibusbEnabled = true;
    std::shared_ptr<TDfuTransportSource> Libusb = std::make_shared<TDfuLibusbSource>();
    std::vector<std::pair<int, std::shared_ptr<TDfuTransportSource>>> Sources;
};

TRegistry &Registry()
{
    static TRegistry registry;
    return registry;
}

std::string Upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// The serial is the preferred key and the port path is used only when it is empty, so
// InterfacePath and CreateByPath compare the same field.
std::string KeyOf(const TDfuDeviceIdentity &id)
{
    return id.Serial.empty() ? id.PortPath : id.Serial;
}

// Accepts exactly four hex digits of either case, e.g. "df11" gives 0xDF11; any other length or
// character returns false with value untouched.
bool ParseHex4(const std::string &s, std::uint16_t &value)
{
    if (s.size() != 4)
        return false;
    unsigned v = 0;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        v = v * 16
            + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10);
    }
    value = static_cast<std::uint16_t>(v);
    return true;
}

} // namespace

std::string TDfuDeviceIdentity::InterfacePath() const
{
    char ids[32];
    // %04X gives fixed-width uppercase ids such as "VID_0483&PID_DF11", the 17-character form
    // ParseInterfacePath expects.
    std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", VendorId, ProductId);
    return std::string("\\\\?\\USB#") + ids + "#" + KeyOf(*this) + "#" + DfuInterfaceGuidText;
}

bool ConfigurationHasDfuModeInterface(const std::uint8_t *config, std::size_t length)
{
    constexpr std::uint8_t DESC_INTERFACE = 4;
    // Walks descriptors by their bLength byte; a length below 2 would never advance and one
    // running past the buffer is malformed, so both end the search with false.
    for (std::size_t pos = 0; pos + 2 <= length;) {
        const std::uint8_t len = config[pos];
        if (len < 2 || pos + len > length)
            return false;
        // In an interface descriptor (type 4, at least 9 bytes long) offsets 5, 6 and 7 hold
        // class, subclass and protocol.
        if (config[pos + 1] == DESC_INTERFACE && len >= 9 && config[pos + 5] == DFU_INTERFACE_CLASS
            && config[pos + 6] == DFU_INTERFACE_SUBCLASS && config[pos + 7] == DFU_INTERFACE_PROTOCOL_DFU_MODE)
            return true;
        pos += len;
    }
    return false;
}

namespace DfuTransports {

int Register(std::shared_ptr<TDfuTransportSource> source)
{
    TRegistry &r = Registry();
    std::lock_guard<std::mutex> guard(r.Lock);
    const int id = r.NextId++;
    r.Sources.emplace_back(id, std::move(source));
    return id;
}

void Unregister(int id)
{
    TRegistry &r = Registry();
    std::lock_guard<std::mutex> guard(r.Lock);
    r.Sources.erase(std::remove_if(r.Sources.begin(), r.Sources.end(), [id](const auto &p) { return p.first == id; }),
                    r.Sources.end());
}

void SetLibusbEnabled(bool enabled)
{
    TRegistry &r = Registry();
    std::lock_guard<std::mutex> guard(r.Lock);
    r.LibusbEnabled = enabled;
}

std::vector<TEntry> EnumerateAll()
{
    // Sources are copied out under the lock and enumerated after it is released, so a slow
    // Enumerate does not block Register or Unregister, and the shared pointers keep an
    // unregistered source alive until this call ends.
    std::vector<std::shared_ptr<TDfuTransportSource>> sources;
    {
        TRegistry &r = Registry();
        std::lock_guard<std::mutex> guard(r.Lock);
        if (r.LibusbEnabled)
            sources.push_back(r.Libusb);
        for (const auto &p : r.Sources)
            sources.push_back(p.second);
    }
    std::vector<TEntry> out;
    for (const auto &source : sources)
        for (auto &id : source->Enumerate())
            out.push_back(TEntry{std::move(id), source});
    return out;
}

bool ParseInterfacePath(const std::string &path, TDfuDeviceIdentity &identity, std::string &key)
{
    // \\?\USB#VID_xxxx&PID_yyyy#key#{guid}
    const std::string prefix = "\\\\?\\USB#";
    if (path.size() < prefix.size() || Upper(path.substr(0, prefix.size())) != prefix)
        return false;
    const std::string rest = path.substr(prefix.size());
    const std::size_t h1 = rest.find('#');
    // h1 is the first '#' and h2 the last, so a key may itself contain '#'; a path with one '#'
    // gives h2 == h1 and is rejected.
    const std::size_t h2 = h1 == std::string::npos ? h1 : rest.rfind('#');
    if (h1 == std::string::npos || h2 == h1)
        return false;
    const std::string ids = Upper(rest.substr(0, h1));
    // "VID_xxxx&PID_yyyy" is 4 + 4 + 5 + 4 = 17 characters, with the vendor digits at offset 4 and
    // the product digits at 13.
    if (ids.size() != 17 || ids.compare(0, 4, "VID_") != 0 || ids.compare(8, 5, "&PID_") != 0)
        return false;
    if (!ParseHex4(ids.substr(4, 4), identity.VendorId) || !ParseHex4(ids.substr(13, 4), identity.ProductId))
        return false;
    if (Upper(rest.substr(h2 + 1)) != DfuInterfaceGuidText)
        return false;
    key = rest.substr(h1 + 1, h2 - h1 - 1);
    return !key.empty();
}

std::unique_ptr<TDfuTransport> CreateByPath(const std::string &path, TDfuResult &result)
{
    TDfuDeviceIdentity wanted;
    std::string key;
    if (!ParseInterfacePath(path, wanted, key)) {
        result = STDFU_BADPARAMETER;
        return nullptr;
    }
    // The first device with matching ids and key (compared case-insensitively) is used; if its
    // source cannot create a transport, the search stops with STDFU_DEVICENOTFOUND rather than
    // trying later entries.
    for (const TEntry &e : EnumerateAll()) {
        if (e.Identity.VendorId != wanted.VendorId || e.Identity.ProductId != wanted.ProductId)
            continue;
        if (Upper(KeyOf(e.Identity)) != Upper(key))
            continue;
        auto transport = e.Source->Create(e.Identity);
        result = transport ? STDFU_NOERROR : STDFU_DEVICENOTFOUND;
        return transport;
    }
    result = STDFU_DEVICENOTFOUND;
    return nullptr;
}

} // namespace DfuTransports
