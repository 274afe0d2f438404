#include "hd/projection.hpp"

#include "common/env.hpp"
#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "common/worker_pool.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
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
std::atomic<const ProjectionMatrix*> g_matrix{nullptr};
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

constexpr size_t HUGE_PAGE = size_t{2} << 20;
constexpr size_t PANEL_BYTES = (PROJ_MATRIX_BYTES + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;

}  // namespace

void* alloc_huge(size_t bytes) {
    bytes = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* p = std::aligned_alloc(HUGE_PAGE, bytes);
#ifdef MADV_HUGEPAGE
    if (p != nullptr) (void)::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return p;
}

namespace {

// The matrix again, panel by panel (see ProjectionMatrix), in memory of its own. Every
// projection reads all of it: on 2 MiB pages (8 instead of 3,750) the reads need next to
// no page-table walks, which the embedded copy, mapped from the module file in small
// pages, cannot offer. Only a hint: the kernel may still use small pages.
float* make_panels(const float* rows) {
    auto* panels = static_cast<float*>(alloc_huge(PANEL_BYTES));
    if (panels == nullptr) return nullptr;
    for (size_t p = 0; p < PROJ_OUT / PROJ_PANEL; ++p) {
        for (size_t i = 0; i < PROJ_IN; ++i) {
            std::memcpy(panels + (p * PROJ_IN + i) * PROJ_PANEL, rows + i * PROJ_OUT + p * PROJ_PANEL,
                        PROJ_PANEL * sizeof(float));
        }
    }
    return panels;
}

// Gives back the memory behind the whole pages of [data, data + len), a part of the module
// file's read-only mapping: the projections read the panel copy, so the row-major pages
// read once by the validation need not stay resident. They are never written, so a later
// read (only tests read the rows) brings the same bytes back from the file.
void release_pages(const void* data, size_t len) {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    const auto p = static_cast<size_t>(page);
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + p - 1) / p * p;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + len) / p * p;
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

Result<const ProjectionMatrix*, MatrixError> load_matrix() {
    std::optional<std::vector<uint8_t>> override_bytes;
    if (std::optional<std::string> dir = env_get(FIXTURES_ENV)) {
        override_bytes = read_override(std::filesystem::path(*dir) / FIXTURE_NAME);
    }
    const bool embedded = !override_bytes;
    std::span<const uint8_t> bytes = embedded ? embedded_projection_bytes() : std::span<const uint8_t>(*override_bytes);
    VUV_CHECK(validate_projection_bytes(bytes));
    const float* rows = decode_or_use_in_place(bytes, embedded);
    const float* panels = make_panels(rows);
    if (panels == nullptr) {
        return fail(
            MatrixError{"project: cannot allocate " + std::to_string(PANEL_BYTES) + " bytes for the matrix", true});
    }
    if (embedded) release_pages(rows, PROJ_MATRIX_BYTES);
    // Kept for the life of the process, like the matrix it copies.
    return new ProjectionMatrix{rows, panels};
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

Result<const ProjectionMatrix*, MatrixError> projection_matrix() {
    if (const ProjectionMatrix* m = g_matrix.load(std::memory_order_acquire)) return m;
    std::lock_guard<std::mutex> lock(g_load_mutex);
    if (const ProjectionMatrix* m = g_matrix.load(std::memory_order_acquire)) return m;
    const ProjectionMatrix* m = VUV_TRY(load_matrix());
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

// The kernel: each task takes whole panels (PROJ_PANEL columns, all 384 rows one after
// the other) and keeps a panel's column sums in vector registers while the rows stream
// past, so memory is read strictly in order, once, and no sum goes through memory. Each
// column's sum still takes rows 0..383 in that order, and -ffp-contract=off keeps
// multiply and add apart, so the bits depend neither on the split nor on the lane width.
constexpr size_t PANELS = PROJ_OUT / PROJ_PANEL;
// 42 tasks of about 13 us each on two threads: the threads end within one small task of
// each other, and a worker that arrives late still finds a share.
constexpr size_t PANELS_PER_TASK = 3;
constexpr size_t TASKS = (PANELS + PANELS_PER_TASK - 1) / PANELS_PER_TASK;
static_assert(PROJ_OUT % PROJ_PANEL == 0 && PROJ_PANEL % 16 == 0);

// One register of float lanes per instruction set: 4 (SSE2), 8 (AVX2), 16 (AVX-512). A
// wider generic vector than the registers was split by g++ 12 through the stack, which
// made the AVX2 kernel several times slower than plain loops.
typedef float Lanes4 __attribute__((vector_size(16)));
typedef float Lanes8 __attribute__((vector_size(32)));
typedef float Lanes16 __attribute__((vector_size(64)));

// The signs of 80 column sums into their 10 bytes: bit j of the panel at mask 0x80 >> (j % 8)
// of byte j / 8.
template <class V>
__attribute__((always_inline)) inline void store_signs(const V* acc, uint8_t* dst) {
    alignas(64) float sum[PROJ_PANEL];
    std::memcpy(sum, acc, sizeof(sum));
    for (size_t byte = 0; byte < PROJ_PANEL / 8; ++byte) {
        uint8_t bits = 0;
        for (size_t bit = 0; bit < 8; ++bit) {
            if (sum[8 * byte + bit] >= 0.0f) bits |= static_cast<uint8_t>(0x80u >> bit);
        }
        dst[byte] = bits;
    }
}

// The signs of R embeddings (emb + r * 384) against panel p, into the panel's bytes of
// out + r * 1250. The R rows share each load of the panel; every sum still takes rows
// 0..383 in order. Inlined into one function per instruction set.
template <class V, size_t R>
__attribute__((always_inline)) inline void project_panel_rows(const float* panels, const float* emb, size_t p,
                                                              uint8_t* out) {
    constexpr size_t PANEL_VECTORS = PROJ_PANEL * sizeof(float) / sizeof(V);
    const V* src = reinterpret_cast<const V*>(panels + p * PROJ_IN * PROJ_PANEL);
    V acc[R][PANEL_VECTORS];
    for (size_t r = 0; r < R; ++r) {
        for (size_t v = 0; v < PANEL_VECTORS; ++v) acc[r][v] = V{};
    }
    for (size_t i = 0; i < PROJ_IN; ++i) {
        for (size_t r = 0; r < R; ++r) {
            const float e = emb[r * PROJ_IN + i];
            for (size_t v = 0; v < PANEL_VECTORS; ++v) acc[r][v] = acc[r][v] + e * src[i * PANEL_VECTORS + v];
        }
    }
    for (size_t r = 0; r < R; ++r) store_signs(acc[r], out + r * PROJ_PACKED_BYTES + p * (PROJ_PANEL / 8));
}

// Signs of the panels [first, last) of one embedding into their bytes of out.
template <class V>
__attribute__((always_inline)) inline void project_panels(const float* panels, const float* emb, size_t first,
                                                          size_t last, uint8_t* out) {
    for (size_t p = first; p < last; ++p) project_panel_rows<V, 1>(panels, emb, p, out);
}

// Panel p of n embeddings, R at a time while R are left.
template <class V, size_t R>
__attribute__((always_inline)) inline void project_panel_batch(const float* panels, const float* emb, size_t n,
                                                               size_t p, uint8_t* out) {
    size_t r = 0;
    for (; r + R <= n; r += R) project_panel_rows<V, R>(panels, emb + r * PROJ_IN, p, out + r * PROJ_PACKED_BYTES);
    for (; r < n; ++r) project_panel_rows<V, 1>(panels, emb + r * PROJ_IN, p, out + r * PROJ_PACKED_BYTES);
}

using PanelFn = void (*)(const float*, const float*, size_t, size_t, uint8_t*);

struct Kernel {
    PanelFn panels;  // one embedding, panels [first, last)
    PanelFn batch;   // n embeddings, one panel
};

void panels_generic(const float* m, const float* e, size_t first, size_t last, uint8_t* out) {
    project_panels<Lanes4>(m, e, first, last, out);
}
void batch_generic(const float* m, const float* e, size_t n, size_t p, uint8_t* out) {
    project_panel_batch<Lanes4, 1>(m, e, n, p, out);
}
__attribute__((target("avx2"))) void panels_avx2(const float* m, const float* e, size_t first, size_t last,
                                                 uint8_t* out) {
    project_panels<Lanes8>(m, e, first, last, out);
}
// Sixteen registers: one embedding's ten vectors of sums at a time.
__attribute__((target("avx2"))) void batch_avx2(const float* m, const float* e, size_t n, size_t p, uint8_t* out) {
    project_panel_batch<Lanes8, 1>(m, e, n, p, out);
}
__attribute__((target("avx512f"))) void panels_avx512(const float* m, const float* e, size_t first, size_t last,
                                                      uint8_t* out) {
    project_panels<Lanes16>(m, e, first, last, out);
}
// Thirty-two registers: four embeddings' sums (20) beside the panel's vectors.
__attribute__((target("avx512f"))) void batch_avx512(const float* m, const float* e, size_t n, size_t p, uint8_t* out) {
    project_panel_batch<Lanes16, 4>(m, e, n, p, out);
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

constexpr Kernel KERNELS[] = {
    {panels_generic, batch_generic}, {panels_avx2, batch_avx2}, {panels_avx512, batch_avx512}};

static_assert(static_cast<size_t>(ProjectionKernel::Avx512) == 2);
const Kernel* kernel_of(ProjectionKernel k) { return &KERNELS[static_cast<size_t>(k)]; }

std::atomic<const Kernel*> g_kernel{nullptr};

const Kernel* kernel() {
    const Kernel* f = g_kernel.load(std::memory_order_acquire);
    if (f == nullptr) {
        const std::vector<ProjectionKernel> all = supported_projection_kernels();
        const Kernel* widest = kernel_of(all.back());
        // A kernel chosen by a test first is kept.
        g_kernel.compare_exchange_strong(f, widest, std::memory_order_acq_rel);
        f = g_kernel.load(std::memory_order_acquire);
    }
    return f;
}

}  // namespace

void project_exact_into(const ProjectionMatrix& matrix, std::span<const float> emb, uint8_t* out) {
    const PanelFn fn = kernel()->panels;
    vuv::parallel_for(TASKS, [&](size_t t) {
        const size_t first = t * PANELS_PER_TASK;
        fn(matrix.panels, emb.data(), first, std::min(PANELS, first + PANELS_PER_TASK), out);
    });
}

std::vector<ProjectionKernel> supported_projection_kernels() {
    std::vector<ProjectionKernel> out;
    for (ProjectionKernel k : {ProjectionKernel::Generic, ProjectionKernel::Avx2, ProjectionKernel::Avx512})
        if (supported(k)) out.push_back(k);
    return out;
}

void use_projection_kernel_for_tests(ProjectionKernel kernel) {
    if (!supported(kernel)) throw std::logic_error("projection kernel not supported by this CPU");
    g_kernel.store(kernel_of(kernel), std::memory_order_release);
}

void project_batch_exact(const ProjectionMatrix& matrix, const float* emb, size_t n, uint8_t* out) {
    // Panel by panel: a panel (123 KB) stays in the second-level cache while every
    // embedding meets it, where one projection after another would read the whole matrix
    // from memory each time.
    const PanelFn fn = kernel()->batch;
    vuv::parallel_for(PANELS, [&](size_t p) { fn(matrix.panels, emb, n, p, out); });
}

}  // namespace vuv::hd
