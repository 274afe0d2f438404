/*
 * Maps a safetensors file read-only, checks its header once in open, and then serves tensors from
 * the mapping through load. open reads the 8-byte little-endian header length and parses the JSON
 * header. It records each tensor's dtype, shape and byte range, with the range counted from the
 * start of the data section that follows the header. load finds a tensor by name and checks its
 * shape, dtype and byte count against that record. It then widens the bytes to float32 and tells
 * the kernel the mapped pages are no longer needed. The object owns the mapping: the move
 * constructor takes it over and the destructor unmaps it.
 */
#include "embed/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/unique_fd.hpp"

namespace vuv::embed {

namespace {

using json = nlohmann::json;

EmbedError st_error(std::string d) { return EmbedError::tensor(std::move(d)); }

// Formats a shape for error messages; for example, {2, 3} becomes "[2, 3]" and an empty shape
// becomes "[]".
std::string shape_text(const std::vector<uint64_t>& s) {
    std::string out = "[";
    for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
    return out + "]";
}

// Gives bytes per element, with 0 meaning the dtype is not supported; load rejects a tensor when
// it gets 0.
size_t dtype_size(const std::string& d) {
    if (d == "F32") return 4;
    if (d == "F16" || d == "BF16") return 2;
    return 0;
}

// Widens IEEE half precision to float32 bit by bit. Normal values are rebiased from 15 to 127; for
// example, 0x3C00 has exponent 15, which becomes 127, giving 1.0.
float half_to_float(uint16_t h) {
    uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1F;
    uint32_t man = h & 0x3FF;
    uint32_t bits;
    if (exp == 0) {
        if (man == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            // Shifts the mantissa until its implicit bit (0x400) is set, counting the extra shifts
            // in e; for example, 0x0001 takes 10 shifts, so e = 9 and the exponent is 103, which
            // is 2^-24.
            int e = -1;
            do {
                ++e;
                man <<= 1;
            } while ((man & 0x400) == 0);
            bits = sign | (static_cast<uint32_t>(127 - 15 - e) << 23) | ((man & 0x3FF) << 13);
        }
    } else if (exp == 31) {
        // Infinity and NaN keep their mantissa bits, so a NaN payload survives the widening.
        bits = sign | 0x7F800000 | (man << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (man << 13);
    }
    return std::bit_cast<float>(bits);
}

}  // namespace

SafetensorsFile::SafetensorsFile(SafetensorsFile&& o) noexcept
    : map_(o.map_), map_len_(o.map_len_), data_offset_(o.data_offset_), entries_(std::move(o.entries_)) {
    // Nulling the source mapping stops its destructor from unmapping pages that this object now
    // owns.
    o.map_ = nullptr;
    o.map_len_ = 0;
}

SafetensorsFile::~SafetensorsFile() {
    if (map_) munmap(const_cast<uint8_t*>(map_), map_len_);
}

EmbedResult<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(st_error("cannot open " + path.string() + ": " + std::strerror(errno)));
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return fail(st_error("cannot stat " + path.string() + ": " + std::strerror(errno)));
    size_t len = static_cast<size_t>(st.st_size);
    if (len < 8) return fail(st_error(path.string() + ": file too short for a safetensors header"));
    void* m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    // errno is saved before close, which could overwrite it.
    int e = errno;
    fd.close();  // the mapping keeps the file's pages; the descriptor is no longer needed
    if (m == MAP_FAILED) return fail(st_error("cannot map " + path.string() + ": " + std::strerror(e)));
    SafetensorsFile f;
    f.map_ = static_cast<const uint8_t*>(m);
    f.map_len_ = len;
    madvise(m, len, MADV_SEQUENTIAL);  // each tensor is read once, front to back

    uint64_t header_len = 0;
    // The first 8 bytes hold the header length as little-endian; for example, bytes 10 00 00 00 00
    // 00 00 00 give 16.
    for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | f.map_[i];
    // Checking header_len against len - 8 keeps the JSON inside the file, and len >= 8 was checked
    // above, so the subtraction cannot wrap. The header is also capped at 100 MiB.
    if (header_len > len - 8 || header_len > (100u << 20))
        return fail(st_error(path.string() + ": header length " + std::to_string(header_len) + " exceeds the file (" +
                             std::to_string(len) + " bytes)"));
    f.data_offset_ = 8 + header_len;
    const char* hp = reinterpret_cast<const char*>(f.map_ + 8);
    // With exceptions disabled, bad JSON yields a discarded value instead of throwing.
    json header = json::parse(hp, hp + header_len, nullptr, false);
    if (header.is_discarded() || !header.is_object())
        return fail(st_error(path.string() + ": header is not a JSON object"));
    // This cannot wrap, because header_len <= len - 8.
    uint64_t data_len = len - f.data_offset_;
    for (auto it = header.begin(); it != header.end(); ++it) {
        // The metadata object describes no tensor and is skipped.
        if (it.key() == "__metadata__") continue;
        const json& v = it.value();
        auto bad = [&](const std::string& why) { return fail(st_error("tensor " + it.key() + ": " + why)); };
        if (!v.is_object() || !v.contains("dtype") || !v["dtype"].is_string() || !v.contains("shape") ||
            !v["shape"].is_array() || !v.contains("data_offsets") || !v["data_offsets"].is_array() ||
            v["data_offsets"].size() != 2 || !v["data_offsets"][0].is_number_unsigned() ||
            !v["data_offsets"][1].is_number_unsigned())
            return bad("malformed header entry");
        Entry e{v["dtype"].get<std::string>(),
                {},
                v["data_offsets"][0].get<uint64_t>(),
                v["data_offsets"][1].get<uint64_t>()};
        for (const json& d : v["shape"]) {
            if (!d.is_number_unsigned()) return bad("malformed shape");
            e.shape.push_back(d.get<uint64_t>());
        }
        // Offsets are relative to the data section. Requiring begin <= end <= data_len is what
        // lets load read [begin, end) without bounds checks.
        if (e.begin > e.end || e.end > data_len)
            return bad("data offsets [" + std::to_string(e.begin) + ", " + std::to_string(e.end) +
                       "] outside the data (" + std::to_string(data_len) + " bytes)");
        f.entries_.emplace(it.key(), std::move(e));
    }
    return f;
}

EmbedResult<std::vector<float>> SafetensorsFile::load(const std::string& name,
                                                      const std::vector<uint64_t>& shape) const {
    auto it = entries_.find(name);
    if (it == entries_.end()) return fail(st_error("cannot find tensor " + name));
    const Entry& e = it->second;
    if (e.shape != shape)
        return fail(st_error("shape mismatch for " + name + ", expected " + shape_text(shape) + ", got " +
                             shape_text(e.shape)));
    size_t esize = dtype_size(e.dtype);
    if (esize == 0) return fail(st_error("tensor " + name + ": unsupported dtype " + e.dtype));
    uint64_t count = 1;
    for (uint64_t d : shape) {
        // Checks before each multiply that the element count cannot overflow 64 bits. A zero
        // dimension gives count 0, which needs an empty byte range.
        if (d != 0 && count > UINT64_MAX / d) return fail(st_error("tensor " + name + ": shape overflows"));
        count *= d;
    }
    // The division test comes first so that count * esize cannot overflow. The size must then
    // match exactly; for example, F16 of shape [2, 3] needs exactly 12 bytes.
    if (count > (e.end - e.begin) / esize || count * esize != e.end - e.begin)
        return fail(st_error("tensor " + name + ": " + std::to_string(e.end - e.begin) + " bytes do not hold " +
                             shape_text(shape) + " " + e.dtype));
    std::vector<float> out(count);
    const uint8_t* src = map_ + data_offset_ + e.begin;
    // The file is little-endian; so is every platform this builds for.
    static_assert(std::endian::native == std::endian::little);
    if (e.dtype == "F32") {
        // memcpy is used because the source has no alignment guarantee inside the mapping.
        std::memcpy(out.data(), src, count * 4);
    } else if (e.dtype == "F16") {
        for (uint64_t i = 0; i < count; ++i) {
            uint16_t h;
            std::memcpy(&h, src + 2 * i, 2);
            out[i] = half_to_float(h);
        }
    } else {
        for (uint64_t i = 0; i < count; ++i) {
            uint16_t h;
            std::memcpy(&h, src + 2 * i, 2);
            // BF16 is the upper half of a float32, so shifting left by 16 widens it exactly; for
            // example, 0x3F80 becomes 1.0.
            out[i] = std::bit_cast<float>(static_cast<uint32_t>(h) << 16);
        }
    }
    // The float32 copy is what the model keeps: drop the mapped pages now so that loading
    // does not hold the file twice in memory at its peak. They come back from the page
    // cache if read again.
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // madvise needs a page-aligned start, so the start is rounded down to its page.
    uintptr_t lo = reinterpret_cast<uintptr_t>(src) / page * page;
    uintptr_t hi = reinterpret_cast<uintptr_t>(src + (e.end - e.begin));
    // Skipped when the range is empty, which happens for an empty tensor starting on a page
    // boundary.
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
    return out;
}

}  // namespace vuv::embed
