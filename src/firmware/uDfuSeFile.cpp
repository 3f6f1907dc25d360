/*
 * Builds, parses, writes and reads DfuSe firmware files. Each file is a prefix (signature,
 * version, image size, target count), then one block per target (a prefix with alternate setting,
 * name flag, fixed-size name, byte size and element count, followed by address/size/data
 * elements), then a 16-byte suffix ending in a CRC. BuildDfuSe checks every limit before emitting
 * bytes, and WriteDfuSeFile stores the result through QSaveFile. ParseDfuSe checks the suffix and
 * CRC before the prefix, then walks targets and elements, bounding each read by the bytes left.
 * ReadDfuSeFile loads the file whole and puts the path in front of any parse error.
 */
#include "firmware/uDfuSeFile.h"

#include "firmware/uIntelHex.h"

#include <QSaveFile>
#include <QString>

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Reflected CRC-32 table for polynomial 0xEDB88320, built at compile time: each entry is its index
// shifted right eight times, xored with the polynomial whenever the bit shifted out was 1.
constexpr std::array<uint32_t, 256> MakeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> CrcTable = MakeCrcTable();

// Little-endian readers; the caller guarantees that 2 or 4 bytes at p lie inside the buffer.
uint16_t Get16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t Get32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Put16(std::vector<uint8_t> &b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
// Appends by resize and copy: g++ 12 at -O3 reports a false overflow for
// vector::insert of a byte range into a reserved vector.
void PutBytes(std::vector<uint8_t> &b, const uint8_t *p, size_t n)
{
    // Returning before memcpy lets an empty element pass a null data pointer, which memcpy must
    // not receive even for zero bytes.
    if (n == 0)
        return;
    const size_t at = b.size();
    b.resize(at + n);
    std::memcpy(b.data() + at, p, n);
}

// Text longer than the 200-byte buffer is cut short by snprintf rather than overflowing; arguments
// must match the format, hence the casts at call sites.
std::string Fmt(const char *AFormat, auto... AArgs)
{
    char buf[200];
    std::snprintf(buf, sizeof buf, AFormat, AArgs...);
    return buf;
}

} // namespace

// ACrc is the running value, so a CRC can be taken in pieces by feeding each result back in; no
// final inversion is applied here.
uint32_t DfuCrc32(const uint8_t *AData, size_t ALength, uint32_t ACrc)
{
    uint32_t crc = ACrc;
    for (size_t i = 0; i < ALength; ++i)
        crc = CrcTable[(crc ^ AData[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

bool BuildDfuSe(const TDfuSeContent &AContent, std::vector<uint8_t> &ABytes, std::string &AError)
{
    // Cleared first, and all checks run before anything is appended, so a failed build leaves
    // ABytes empty.
    ABytes.clear();
    if (AContent.Images.size() > 255) {
        AError = Fmt("%zu targets; a DfuSe file holds at most 255", AContent.Images.size());
        return false;
    }
    // First pass sizes the whole file. For example, one target with one 10-byte element gives
    // prefix + suffix + target prefix + element header + 10.
    uint64_t total = DFUSE_PREFIX_SIZE + DFU_SUFFIX_SIZE;
    for (const TDfuImage &image : AContent.Images) {
        if (image.Name.size() > DFUSE_NAME_SIZE) {
            AError = Fmt("target name of %zu characters; at most 255 fit", image.Name.size());
            return false;
        }
        uint64_t targetSize = 0;
        for (const TDfuElement &e : image.Elements)
            targetSize += DFUSE_ELEMENT_HEADER_SIZE + e.Data.size();
        // A target's size goes into a 32-bit field, so a larger sum cannot be stored.
        if (targetSize > UINT32_MAX) {
            AError = "target too large for a DfuSe file";
            return false;
        }
        total += DFUSE_TARGET_PREFIX_SIZE + targetSize;
    }
    if (total > DFUSE_MAX_FILE_BYTES) {
        AError = Fmt("DFU file of %llu bytes is too large", static_cast<unsigned long long>(total));
        return false;
    }

    ABytes.reserve(size_t(total));
    const uint8_t signature[] = {'D', 'f', 'u', 'S', 'e'};
    PutBytes(ABytes, signature, sizeof signature);
    ABytes.push_back(1);
    // The prefix's image size counts everything but the suffix.
    Put32(ABytes, uint32_t(total - DFU_SUFFIX_SIZE));
    ABytes.push_back(uint8_t(AContent.Images.size()));

    for (const TDfuImage &image : AContent.Images) {
        const uint8_t target[] = {'T', 'a', 'r', 'g', 'e', 't'};
        PutBytes(ABytes, target, sizeof target);
        ABytes.push_back(image.Alternate);
        // The flag is 1 only for a non-empty name; the name field is zero-filled first, so a
        // shorter name ends in zeros.
        Put32(ABytes, image.Name.empty() ? 0 : 1);
        const size_t nameAt = ABytes.size();
        ABytes.resize(nameAt + DFUSE_NAME_SIZE, 0);
        std::memcpy(ABytes.data() + nameAt, image.Name.data(), image.Name.size());
        // Recomputed exactly as in the first pass, so the stored size matches the bytes that
        // follow.
        uint64_t targetSize = 0;
        for (const TDfuElement &e : image.Elements)
            targetSize += DFUSE_ELEMENT_HEADER_SIZE + e.Data.size();
        Put32(ABytes, uint32_t(targetSize));
        Put32(ABytes, uint32_t(image.Elements.size()));
        for (const TDfuElement &e : image.Elements) {
            Put32(ABytes, e.Address);
            Put32(ABytes, uint32_t(e.Data.size()));
            PutBytes(ABytes, e.Data.data(), e.Data.size());
        }
    }

    Put16(ABytes, AContent.Bcd);
    Put16(ABytes, AContent.Pid);
    Put16(ABytes, AContent.Vid);
    Put16(ABytes, AContent.BcdDfu);
    ABytes.push_back('U');
    ABytes.push_back('F');
    ABytes.push_back('D');
    ABytes.push_back(uint8_t(DFU_SUFFIX_SIZE));
    // The CRC covers every byte before its own four, the same range ParseDfuSe checks with ALength
    // - 4.
    Put32(ABytes, DfuCrc32(ABytes.data(), ABytes.size()));
    return true;
}

bool ParseDfuSe(const uint8_t *AData, size_t ALength, TDfuSeContent &AContent, TDfuSeInfo &AInfo, bool ARequireCrc,
                std::string &AError)
{
    // On failure, fail clears AContent again, but AInfo keeps whatever CRC and size fields were
    // read before the error.
    AContent = TDfuSeContent{};
    AInfo = TDfuSeInfo{};
    auto fail = [&](const std::string &AMessage) {
        AContent = TDfuSeContent{};
        AError = AMessage;
        return false;
    };

    // This minimum keeps the suffix and prefix readable and keeps ALength - DFU_SUFFIX_SIZE from
    // wrapping below.
    if (ALength < DFUSE_PREFIX_SIZE + DFU_SUFFIX_SIZE)
        return fail(Fmt("file of %zu bytes is too short for a DfuSe file", ALength));
    if (ALength > DFUSE_MAX_FILE_BYTES)
        return fail(Fmt("file of %zu bytes is too large", ALength));

    const uint8_t *suffix = AData + ALength - DFU_SUFFIX_SIZE;
    // Suffix layout: device BCD, PID, VID and bcdDFU at offsets 0 to 7, "UFD" at 8, its length at
    // 11, CRC at 12.
    if (std::memcmp(suffix + 8, "UFD", 3) != 0)
        return fail("no DFU suffix (signature \"UFD\" missing)");
    if (suffix[11] != DFU_SUFFIX_SIZE)
        return fail(Fmt("DFU suffix length %u, expected 16", unsigned(suffix[11])));
    AContent.Bcd = Get16(suffix);
    AContent.Pid = Get16(suffix + 2);
    AContent.Vid = Get16(suffix + 4);
    AContent.BcdDfu = Get16(suffix + 6);
    AInfo.StoredCrc = Get32(suffix + 12);
    // The CRC is checked before the structure, so a corrupted file is reported as a CRC mismatch
    // when ARequireCrc is set; without it, both values are still recorded.
    AInfo.ComputedCrc = DfuCrc32(AData, ALength - 4);
    if (ARequireCrc && !AInfo.CrcOk())
        return fail(Fmt("CRC mismatch (file has 0x%08X, computed 0x%08X)", unsigned(AInfo.StoredCrc),
                        unsigned(AInfo.ComputedCrc)));

    if (std::memcmp(AData, "DfuSe", 5) != 0)
        return fail("not a DfuSe file (signature \"DfuSe\" missing)");
    if (AData[5] != 1)
        return fail(Fmt("unsupported DfuSe version %u", unsigned(AData[5])));
    if (AContent.BcdDfu != DFUSE_BCD_DFU)
        return fail(Fmt("bcdDFU 0x%04X, a DfuSe file has 0x011A", unsigned(AContent.BcdDfu)));
    AInfo.ImageSizeField = Get32(AData + 6);
    // Either convention for the image size is accepted, and ImageSizeHasSuffix records which one
    // the file used.
    if (AInfo.ImageSizeField == ALength - DFU_SUFFIX_SIZE) {
        AInfo.ImageSizeHasSuffix = false;
    } else if (AInfo.ImageSizeField == ALength) {
        AInfo.ImageSizeHasSuffix = true;
    } else {
        return fail(Fmt("image size %u matches neither the file size %zu nor the size without suffix %zu",
                        unsigned(AInfo.ImageSizeField), ALength, ALength - DFU_SUFFIX_SIZE));
    }

    const size_t targets = AData[10];
    // pos never passes limit, so limit - pos cannot wrap; limit is where the suffix begins.
    const size_t limit = ALength - DFU_SUFFIX_SIZE;
    size_t pos = DFUSE_PREFIX_SIZE;
    for (size_t t = 0; t < targets; ++t) {
        if (limit - pos < DFUSE_TARGET_PREFIX_SIZE)
            return fail(Fmt("target %zu: truncated target prefix", t));
        const uint8_t *tp = AData + pos;
        if (std::memcmp(tp, "Target", 6) != 0)
            return fail(Fmt("target %zu: signature \"Target\" missing", t));
        TDfuImage image;
        image.Alternate = tp[6];
        if (Get32(tp + 7) != 0) {
            const char *name = reinterpret_cast<const char *>(tp + 11);
            image.Name.assign(name, strnlen(name, DFUSE_NAME_SIZE));
        }
        const uint32_t targetSize = Get32(tp + 266);
        const uint32_t count = Get32(tp + 270);
        pos += DFUSE_TARGET_PREFIX_SIZE;
        // Comparing against the bytes left, not pos + targetSize, keeps the test free of overflow.
        if (targetSize > limit - pos)
            return fail(Fmt("target %zu: size %u runs past the end of the file", t, unsigned(targetSize)));
        // Every element needs at least its header, which caps the count before the loop runs.
        if (count > targetSize / DFUSE_ELEMENT_HEADER_SIZE)
            return fail(
                Fmt("target %zu: %u elements cannot fit in %u bytes", t, unsigned(count), unsigned(targetSize)));
        const size_t targetEnd = pos + targetSize;
        for (uint32_t e = 0; e < count; ++e) {
            if (targetEnd - pos < DFUSE_ELEMENT_HEADER_SIZE)
                return fail(Fmt("target %zu element %u: truncated element header", t, unsigned(e)));
            const uint32_t address = Get32(AData + pos);
            const uint32_t size = Get32(AData + pos + 4);
            pos += DFUSE_ELEMENT_HEADER_SIZE;
            if (size > targetEnd - pos)
                return fail(Fmt("target %zu element %u: size %u runs past its target", t, unsigned(e), unsigned(size)));
            // An element may end exactly at 4 GiB. For example, 0xFFFFFF00 with size 0x200 ends at
            // 0x100000100 and is rejected.
            if (uint64_t(address) + size > (uint64_t(1) << 32))
                return fail(
                    Fmt("target %zu element %u: data at 0x%08X passes 4 GiB", t, unsigned(e), unsigned(address)));
            // A false result from AddDfuImageData is reported as an overlap.
            if (!AddDfuImageData(image.Elements, address, AData + pos, size))
                return fail(Fmt("target %zu element %u: data at 0x%08X overlaps another element", t, unsigned(e),
                                unsigned(address)));
            pos += size;
        }
        // The elements must fill the target exactly; the message shows how many bytes they took,
        // which is targetSize minus what was left.
        if (pos != targetEnd)
            return fail(Fmt("target %zu: size %u but its elements take %zu bytes", t, unsigned(targetSize),
                            size_t(targetSize) - (targetEnd - pos)));
        AContent.Images.push_back(std::move(image));
    }
    // After the last target, only the suffix may remain.
    if (pos != limit)
        return fail(Fmt("%zu unexpected bytes after the last target", limit - pos));
    AError.clear();
    return true;
}

bool WriteDfuSeFile(const std::string &APath, const TDfuSeContent &AContent, std::string &AError)
{
    std::vector<uint8_t> bytes;
    if (!BuildDfuSe(AContent, bytes, AError))
        return false;
    // QSaveFile writes to a temporary file and replaces the path only on commit, so any failure
    // leaves an existing file as it was.
    QSaveFile file(QString::fromLocal8Bit(APath.c_str()));
    if (!file.open(QIODevice::WriteOnly)) {
        AError = "cannot create " + APath + ": " + file.errorString().toStdString();
        return false;
    }
    if (file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size())) != qint64(bytes.size())) {
        AError = "cannot write " + APath + ": " + file.errorString().toStdString();
        // Cancelling makes a later commit fail, so the partial temporary file is discarded rather
        // than stored.
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        AError = "cannot write " + APath + ": " + file.errorString().toStdString();
        return false;
    }
    return true;
}

bool ReadDfuSeFile(const std::string &APath, TDfuSeContent &AContent, TDfuSeInfo &AInfo, bool ARequireCrc,
                   std::string &AError)
{
    AContent = TDfuSeContent{};
    AInfo = TDfuSeInfo{};
    std::string bytes;
    // The cap passed here is the same size limit ParseDfuSe enforces.
    if (!ReadWholeFile(APath, DFUSE_MAX_FILE_BYTES, bytes, AError))
        return false;
    if (!ParseDfuSe(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), AContent, AInfo, ARequireCrc,
                    AError)) {
        // Parse errors carry no file name of their own, so the path is added here.
        AError = APath + ": " + AError;
        return false;
    }
    return true;
}
