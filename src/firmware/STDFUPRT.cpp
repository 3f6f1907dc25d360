#include "firmware/STDFUPRT.h"

#include "firmware/uDfuDevice.h"
#include "firmware/uDfuImage.h"
#include "firmware/uDfuOperations.h"
#include "firmware/uDfuTransport.h"
#include "firmware/uHandleTable.h"
#include "firmware/uMemoryMap.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace {

thread_local std::string GLastError;

TDfuResult Fail(TDfuResult code, std::string text)
{
    GLastError = std::move(text);
    return code;
}

// Maps handed out, with the storage their entries point into.
struct TMappingStore {
    std::unique_ptr<MAPPING[]> Entries;
    std::vector<std::unique_ptr<MAPPINGSECTOR[]>> Sectors;
};

struct TMappingTable {
    std::mutex Lock;
    std::map<const MAPPING *, TMappingStore> Maps;
};

TMappingTable &Mappings()
{
    static TMappingTable table;
    return table;
}

struct TOperationTable : THandleTable<TDfuOperation> {
    ~TOperationTable()
    {
        // Operations still running at exit are stopped and joined here,
        // outside the table lock.
        std::vector<std::shared_ptr<TDfuOperation>> running;
        ForEach([&](TDfuHandle, const std::shared_ptr<TDfuOperation> &op) { running.push_back(op); });
        for (const auto &op : running)
            op->Stop();
    }
};

TOperationTable &Operations()
{
    static TOperationTable table;
    return table;
}

// The operation handed out under that code; null when there is none.
std::shared_ptr<TDfuOperation> FindOperation(TDfuHandle OperationCode)
{
    return Operations().Find(OperationCode);
}

bool SamePath(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

std::string STDFUPRT_GetLastErrorText()
{
    return GLastError;
}

bool STDFUPRT_SetContextPath(DfuOperationContext &context, const std::string &path)
{
    if (path.size() >= sizeof context.DevicePath || path.find('\0') != std::string::npos)
        return false;
    std::memset(context.DevicePath, 0, sizeof context.DevicePath);
    std::memcpy(context.DevicePath, path.data(), path.size());
    return true;
}

bool STDFUPRT_InitContext(DfuOperationContext &context, std::uint32_t operation, TDfuHandle image,
                          const std::string &path)
{
    std::memset(&context, 0, sizeof context);
    context.DfuGuid = DfuInterfaceGuid;
    context.AppGuid = AppInterfaceGuid;
    context.Operation = operation;
    context.Image = image;
    return STDFUPRT_SetContextPath(context, path);
}

TDfuResult STDFUPRT_CreateMappingFromDevice(const char *szDevicePath, MAPPING **ppMapping, std::uint32_t *pNbAlternates)
{
    if (!szDevicePath || !ppMapping || !pNbAlternates)
        return Fail(STDFU_BADPARAMETER, "null argument");
    *ppMapping = nullptr;
    *pNbAlternates = 0;
    TDfuResult r = STDFU_NOERROR;
    auto transport = DfuTransports::CreateByPath(szDevicePath, r);
    if (!transport)
        return Fail(r, std::string("no DFU device at ") + szDevicePath);
    TDfuDevice device(std::move(transport));
    // Only descriptors are read: no claim, so a map can be made while an
    // operation holds the device (a launch then reports it as running).
    TDfuOpenOptions options;
    options.DeviceDescriptor = false;
    r = device.Open(options);
    if (r != STDFU_NOERROR)
        return Fail(r, "the DFU device could not be opened or its descriptors read");
    const auto &alts = device.Alternates();
    if (alts.size() > 255)
        return Fail(STDFU_BADDESCRIPTOR, "the device lists more than 255 alternate settings");

    TMappingStore store;
    store.Entries = std::make_unique<MAPPING[]>(alts.size());
    // An alternate whose string is not a memory map gets no sectors and is
    // named here; the device fails only when no alternate has a map.
    std::string unmapped;
    std::size_t nUnmapped = 0;
    for (std::size_t i = 0; i < alts.size(); ++i) {
        TDfuMemoryMap map;
        std::string error;
        if (!ParseMemoryMap(alts[i].Text, map, error))
            unmapped += (nUnmapped++ ? "; alternate " : "alternate ") + std::to_string(i) + " has no sectors: " + error;
        MAPPING &m = store.Entries[i];
        std::memset(&m, 0, sizeof m);
        m.nAlternate = alts[i].AlternateSetting;
        std::memcpy(m.Name, map.Name.data(), map.Name.size()); // shorter than the field: checked by the parser
        auto sectors = std::make_unique<MAPPINGSECTOR[]>(map.Sectors.size());
        for (std::size_t k = 0; k < map.Sectors.size(); ++k) {
            MAPPINGSECTOR &s = sectors[k];
            s.dwStartAddress = map.Sectors[k].Address;
            s.dwAliasedAddress = map.Sectors[k].Address;
            s.dwSectorIndex = static_cast<std::uint32_t>(k);
            s.dwSectorSize = map.Sectors[k].Size;
            s.bSectorType = map.Sectors[k].Type;
            s.UseForOperation = 0;
        }
        m.NbSectors = static_cast<std::uint32_t>(map.Sectors.size());
        m.pSectors = sectors.get();
        store.Sectors.push_back(std::move(sectors));
    }
    device.Close();
    if (nUnmapped > 0 && nUnmapped == alts.size())
        return Fail(STDFU_BADMEMORYMAP, unmapped);

    MAPPING *entries = store.Entries.get();
    {
        TMappingTable &t = Mappings();
        std::lock_guard<std::mutex> guard(t.Lock);
        t.Maps.emplace(entries, std::move(store));
    }
    *ppMapping = entries;
    *pNbAlternates = static_cast<std::uint32_t>(alts.size());
    GLastError = unmapped; // empty when every alternate has its map
    return STDFU_NOERROR;
}

TDfuResult STDFUPRT_DestroyMapping(MAPPING **ppMapping)
{
    if (!ppMapping)
        return Fail(STDFU_BADPARAMETER, "null argument");
    if (!*ppMapping)
        return STDFU_NOERROR;
    TMappingStore store;
    {
        TMappingTable &t = Mappings();
        std::lock_guard<std::mutex> guard(t.Lock);
        const auto it = t.Maps.find(*ppMapping);
        if (it == t.Maps.end())
            return Fail(STDFU_BADPARAMETER, "not a map made by STDFUPRT_CreateMappingFromDevice");
        store = std::move(it->second);
        t.Maps.erase(it);
    }
    *ppMapping = nullptr;
    return STDFU_NOERROR;
}

TDfuResult STDFUPRT_LaunchOperation(DfuOperationContext *pContext, TDfuHandle *pOperationCode)
{
    if (!pContext || !pOperationCode)
        return Fail(STDFUPRT_BADPARAMETER, "null argument");
    *pOperationCode = DFU_NO_HANDLE;
    if (std::memchr(pContext->DevicePath, 0, sizeof pContext->DevicePath) == nullptr)
        return Fail(STDFUPRT_BADPARAMETER, "the device path does not end within its 260 bytes");
    if (pContext->DevicePath[0] == 0)
        return Fail(STDFUPRT_BADPARAMETER, "no device path");
    const std::uint32_t op = pContext->Operation;
    if (op > DfuOperation::ReadUnprotect)
        return Fail(STDFUPRT_BADPARAMETER, "unknown operation " + std::to_string(op));
    const bool needsImage = op == DfuOperation::Erase || op == DfuOperation::Upgrade || op == DfuOperation::Upload;
    if (needsImage || pContext->Image != DFU_NO_HANDLE) {
        if (!DfuImageExists(pContext->Image))
            return Fail(STDFUPRT_BADPARAMETER, "unknown image handle");
    }
    const std::string path(pContext->DevicePath);

    // The check for a running operation, the start of the new one and its
    // filing happen under one table lock, so two launches on one device
    // cannot both get through.
    const auto runningHere
        = [&path](const TDfuOperation &o) { return !o.Finished() && SamePath(o.DevicePath(), path); };
    TDfuHandle code = DFU_NO_HANDLE;
    try {
        code = Operations().AddUnless(runningHere, [pContext] { return std::make_shared<TDfuOperation>(*pContext); });
    } catch (const std::system_error &e) {
        return Fail(STDFUPRT_THREADPROBLEM, e.what());
    } catch (const std::bad_alloc &) {
        return Fail(STDFUPRT_THREADPROBLEM, "out of memory");
    }
    if (code == DFU_NO_HANDLE)
        return Fail(STDFUPRT_ALREADYRUNNING, "an operation on this device is still running");
    *pOperationCode = code;
    return STDFU_NOERROR;
}

TDfuResult STDFUPRT_GetOperationStatus(TDfuHandle OperationCode, DfuOperationContext *pContext)
{
    if (!pContext)
        return Fail(STDFUPRT_BADPARAMETER, "null argument");
    const std::shared_ptr<TDfuOperation> operation = FindOperation(OperationCode);
    if (!operation)
        return Fail(STDFUPRT_BADPARAMETER, "unknown operation code");
    *pContext = operation->Status();
    return STDFU_NOERROR;
}

TDfuResult STDFUPRT_StopOperation(TDfuHandle OperationCode, DfuOperationContext *pContext)
{
    const std::shared_ptr<TDfuOperation> operation = FindOperation(OperationCode);
    if (!operation)
        return Fail(STDFUPRT_BADPARAMETER, "unknown operation code");
    // Joined before the code is forgotten, so no second operation can start
    // on the device while this one still talks to it.
    operation->Stop();
    Operations().Take(OperationCode);
    if (pContext)
        *pContext = operation->Status();
    return STDFU_NOERROR;
}

std::size_t STDFUPRT_OperationCount()
{
    return Operations().Count();
}
