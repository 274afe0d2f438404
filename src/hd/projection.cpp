#include "hd/projection.hpp"

#include "common/env.hpp"
#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "common/worker_pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

// Defined in projection_data.S: the embedded matrix, 64-byte aligned.
extern "C" const float vuv_hd_projection_begin[];
extern "C" const unsigned char vuv_hd_projection_end[];

namespace vuv::hd {

const char* const PROJECTION_LOCKED_SHA256 = "831a501a074cd60ce1d156100ece33efbd5fde94ca4335ab7b90a84ce115da3b";

namespace {

constexpr const char* FIXTURES_ENV = "DUD_UDI_HDC_FIXTURES";
constexpr const char* FIXTURE_NAME = "projection.bin";

// Reads the override file whole, or nothing when it cannot be read for any reason (no such
// file, not a regular file, no permission, an I/O error). At most one byte more than a
// matrix is read: anything longer is refused by its length anyway. The open does not
// block, so a FIFO or a device under that name cannot hang the caller; only a regular
// file is read.
std::optional<std::vector<uint8_t>> read_override(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::vector<uint8_t> data(PROJ_MATRIX_BYTES + 1);
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    return data;
}

// Holds the decoded matrix when it cannot be used in place (an override file, or a host
// that is not little-endian). Filled once, under g_load_mutex, and kept until exit.
std::vector<float> g_owned;
std::atomic<const float*> g_matrix{nullptr};
std::mutex g_load_mutex;

const float* decode_or_use_in_place(std::span<const uint8_t> bytes, bool embedded) {
    if constexpr (std::endian::native == std::endian::little) {
        if (embedded) return vuv_hd_projection_begin;
    }
    std::vector<float> decoded(PROJ_IN * PROJ_OUT);
    for (size_t k = 0; k < decoded.size(); ++k) {
        const uint8_t* p = bytes.data() + 4 * k;
        uint32_t bits = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        decoded[k] = std::bit_cast<float>(bits);
    }
    g_owned = std::move(decoded);
    return g_owned.data();
}

Result<const float*, MatrixError> load_matrix() {
    std::optional<std::vector<uint8_t>> override_bytes;
    if (std::optional<std::string> dir = env_get(FIXTURES_ENV)) {
        override_bytes = read_override(std::filesystem::path(*dir) / FIXTURE_NAME);
    }
    const bool embedded = !override_bytes;
    std::span<const uint8_t> bytes = embedded ? embedded_projection_bytes() : std::span<const uint8_t>(*override_bytes);
    VUV_CHECK(validate_projection_bytes(bytes));
    return decode_or_use_in_place(bytes, embedded);
}

}  // namespace

std::span<const uint8_t> embedded_projection_bytes() {
    const auto* begin = reinterpret_cast<const unsigned char*>(vuv_hd_projection_begin);
    return {begin, static_cast<size_t>(vuv_hd_projection_end - begin)};
}

Result<void, MatrixError> validate_projection_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() != PROJ_MATRIX_BYTES) {
        return fail(MatrixError{"projection matrix length is not " + std::to_string(PROJ_MATRIX_BYTES) + " bytes"});
    }
    if (to_hex(sha256(bytes.data(), bytes.size())) != PROJECTION_LOCKED_SHA256) {
        return fail(MatrixError{"projection matrix hash drifted from the locked value"});
    }
    return {};
}

Result<const float*, MatrixError> projection_matrix() {
    if (const float* m = g_matrix.load(std::memory_order_acquire)) return m;
    std::lock_guard<std::mutex> lock(g_load_mutex);
    if (const float* m = g_matrix.load(std::memory_order_acquire)) return m;
    const float* m = VUV_TRY(load_matrix());
    g_matrix.store(m, std::memory_order_release);
    return m;
}

Result<void, HvError> check_embedding(std::span<const float> emb) {
    if (emb.size() != PROJ_IN) return fail(HvError::length_mismatch(PROJ_IN, emb.size()));
    for (float v : emb) {
        // Above the largest finite float's pattern once the sign is cleared: NaN or inf.
        if ((std::bit_cast<uint32_t>(v) & 0x7FFFFFFFu) > 0x7F7FFFFFu) return fail(HvError::non_finite());
    }
    return {};
}

namespace {

// Columns are independent, so they run in vector lanes and are split over the worker
// pool; the row order of every column's sum stays 0..383, and -ffp-contract=off keeps
// multiply and add apart, so the bits do not depend on the split or the lane width. A
// task's sums stay in the first-level cache while all 384 rows pass over them, and each
// row's part is one contiguous read the prefetcher follows.
constexpr size_t TASK_COLUMNS = 2512;  // a multiple of 16
constexpr size_t TASKS = (PROJ_OUT + TASK_COLUMNS - 1) / TASK_COLUMNS;

// sum[j] = sum over i of emb[i] * matrix[i][begin + j] for j < n, rows in order. Inlined
// into one function per instruction set, each vectorised for its own lane width.
__attribute__((always_inline)) inline void accumulate_columns(const float* matrix, const float* emb, size_t begin,
                                                              size_t n, float* __restrict sum) {
    for (size_t j = 0; j < n; ++j) sum[j] = 0.0f;
    for (size_t i = 0; i < PROJ_IN; ++i) {
        const float e = emb[i];
        const float* __restrict row = matrix + i * PROJ_OUT + begin;
        for (size_t j = 0; j < n; ++j) sum[j] = sum[j] + e * row[j];
    }
}

using AccumulateFn = void (*)(const float*, const float*, size_t, size_t, float*);

void accumulate_generic(const float* m, const float* e, size_t begin, size_t n, float* sum) {
    accumulate_columns(m, e, begin, n, sum);
}
__attribute__((target("avx2"))) void accumulate_avx2(const float* m, const float* e, size_t begin, size_t n,
                                                      float* sum) {
    accumulate_columns(m, e, begin, n, sum);
}
__attribute__((target("avx512f"))) void accumulate_avx512(const float* m, const float* e, size_t begin, size_t n,
                                                           float* sum) {
    accumulate_columns(m, e, begin, n, sum);
}

bool supported(ProjectionKernel k) {
    __builtin_cpu_init();
    switch (k) {
        case ProjectionKernel::Generic: return true;
        case ProjectionKernel::Avx2: return __builtin_cpu_supports("avx2");
        case ProjectionKernel::Avx512: return __builtin_cpu_supports("avx512f");
    }
    return false;
}

AccumulateFn kernel_fn(ProjectionKernel k) {
    switch (k) {
        case ProjectionKernel::Generic: return accumulate_generic;
        case ProjectionKernel::Avx2: return accumulate_avx2;
        case ProjectionKernel::Avx512: return accumulate_avx512;
    }
    return accumulate_generic;
}

std::atomic<AccumulateFn> g_accumulate{nullptr};

AccumulateFn accumulate() {
    AccumulateFn f = g_accumulate.load(std::memory_order_acquire);
    if (f == nullptr) {
        const std::vector<ProjectionKernel> all = supported_projection_kernels();
        AccumulateFn widest = kernel_fn(all.back());
        // A kernel chosen by a test first is kept.
        g_accumulate.compare_exchange_strong(f, widest, std::memory_order_acq_rel);
        f = g_accumulate.load(std::memory_order_acquire);
    }
    return f;
}

}  // namespace

void project_into(const float* matrix, std::span<const float> emb, uint8_t* out) {
    alignas(64) float acc[PROJ_OUT];
    const AccumulateFn kernel = accumulate();
    auto task = [&](size_t t) {
        const size_t begin = t * TASK_COLUMNS;
        kernel(matrix, emb.data(), begin, std::min(TASK_COLUMNS, PROJ_OUT - begin), acc + begin);
    };
    vuv::parallel_for(TASKS, task);
    for (size_t byte = 0; byte < PROJ_PACKED_BYTES; ++byte) {
        uint8_t v = 0;
        for (size_t bit = 0; bit < 8; ++bit) {
            if (acc[8 * byte + bit] >= 0.0f) v |= static_cast<uint8_t>(0x80u >> bit);
        }
        out[byte] = v;
    }
}

std::vector<ProjectionKernel> supported_projection_kernels() {
    std::vector<ProjectionKernel> out;
    for (ProjectionKernel k : {ProjectionKernel::Generic, ProjectionKernel::Avx2, ProjectionKernel::Avx512})
        if (supported(k)) out.push_back(k);
    return out;
}

void use_projection_kernel_for_tests(ProjectionKernel kernel) {
    if (!supported(kernel)) throw std::logic_error("projection kernel not supported by this CPU");
    g_accumulate.store(kernel_fn(kernel), std::memory_order_release);
}

}  // namespace vuv::hd
