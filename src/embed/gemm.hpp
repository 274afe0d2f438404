// The encoder's matrix products: C = A · B (+ bias) with B held in a packed layout.
//
// Numeric contract. Every output element is one chain of fused multiply-adds in k order,
// starting from +0.0:
//     acc = 0; for k in 0..K-1: acc = fma(A[i][k], B[k][j], acc);  C[i][j] = acc + bias[j]
// Nothing else touches the sum: no split of k, no partial sums, no reordering. So an
// element's bits depend only on row i of A and column j of B, never on how many rows are
// multiplied together, which rows they are, how the columns are divided among threads or
// which vector width runs the loop. That is what lets a batch of texts share one product
// and still give each text the bits it gets alone, whatever else the machine is doing.
// The AVX-512 and AVX2 kernels give identical bits; a processor without FMA runs the
// portable kernel (multiply, then add), which is deterministic too but rounds differently.
//
// Packed layout: B [K, N] is stored as ceil(N / PANEL) panels of PANEL columns; panel p
// holds B[k][p·PANEL + c] at p·K·PANEL + k·PANEL + c, zero beyond column N. A kernel then
// reads each k step of a panel as one contiguous run. Model weights are packed once, at
// load; attention packs its keys and values per head.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace vuv::embed {

inline constexpr size_t PANEL = 32;

// Cache-line aligned storage: a 64-byte vector load that straddles two lines costs twice.
template <class T>
struct CacheAligned {
    using value_type = T;
    static constexpr std::align_val_t ALIGN{64};
    CacheAligned() = default;
    template <class U>
    CacheAligned(const CacheAligned<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), ALIGN)); }
    void deallocate(T* p, size_t) { ::operator delete(p, ALIGN); }
    template <class U>
    bool operator==(const CacheAligned<U>&) const {
        return true;
    }
};

using AlignedFloats = std::vector<float, CacheAligned<float>>;

class PackedMatrix {
public:
    PackedMatrix() = default;
    // From rows of N vectors of length K: B[k][j] = src[j·ld + k] (a Linear's [out, in]
    // weight, or the keys of one attention head).
    static PackedMatrix from_nk(const float* src, size_t ld, size_t n, size_t k);
    // Into an existing object, reusing its storage.
    void assign_nk(const float* src, size_t ld, size_t n, size_t k);
    // From K rows of length N: B[k][j] = src[k·ld + j] (the values of one attention head).
    void assign_kn(const float* src, size_t ld, size_t k, size_t n);

    size_t k() const { return k_; }
    size_t n() const { return n_; }
    size_t panels() const { return (n_ + PANEL - 1) / PANEL; }
    const float* panel(size_t p) const { return data_.data() + p * k_ * PANEL; }

private:
    void reshape(size_t k, size_t n);
    AlignedFloats data_;
    size_t k_ = 0, n_ = 0;
};

// C[i][j] = A[i]·B[:, j] (+ bias[j] when bias is not null) for rows i < m and the columns
// of panels [panel_begin, panel_end). A is row-major with stride lda and K = b.k() columns;
// C has stride ldc. Columns past b.n() are not written.
void gemm_packed(const float* a, size_t lda, size_t m, const PackedMatrix& b, size_t panel_begin, size_t panel_end,
                 const float* bias, float* c, size_t ldc);

// Which kernel gemm_packed runs on this processor; tests select one explicitly.
enum class GemmKernel { Portable, Avx2, Avx512 };
GemmKernel gemm_kernel_in_use();
bool gemm_kernel_supported(GemmKernel kernel);
const char* gemm_kernel_name(GemmKernel kernel);
void gemm_packed_with_kernel_for_tests(GemmKernel kernel, const float* a, size_t lda, size_t m, const PackedMatrix& b,
                                       size_t panel_begin, size_t panel_end, const float* bias, float* c, size_t ldc);

}  // namespace vuv::embed
