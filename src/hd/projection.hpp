// The embedding projection: a fixed 384 x 10000 float32 matrix turns a sentence embedding
// into a 10000-bit binary spatter code by the signs of its 10000 random projections.
//
// The matrix is built into the module (src/hd/data/projection.f32, generated once by
// scripts/gen_projection.py) and locked by its SHA-256: every stored hypervector depends
// on every byte of it, so a matrix with another digest is refused rather than used.
#pragma once

#include "common/result.hpp"
#include "hd/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vuv::hd {

inline constexpr size_t PROJ_IN = 384;
inline constexpr size_t PROJ_OUT = 10000;
inline constexpr size_t PROJ_MATRIX_BYTES = PROJ_IN * PROJ_OUT * 4;  // 15,360,000
inline constexpr size_t PROJ_PACKED_BYTES = PROJ_OUT / 8;            // 1250

// Lower-case hexadecimal SHA-256 of the matrix bytes.
extern const char* const PROJECTION_LOCKED_SHA256;

// A matrix that failed validation (wrong length or digest). Not an HvError: it is no fault
// of the caller's input, and the binding raises it as RuntimeError.
struct MatrixError {
    std::string message;
    bool out_of_memory = false;  // raised as MemoryError instead
};

// The matrix bytes compiled into the module.
std::span<const uint8_t> embedded_projection_bytes();

// Length, then digest.
Result<void, MatrixError> validate_projection_bytes(std::span<const uint8_t> bytes);

// Columns per panel of the projection's layout: 10,000 = 125 x 80, and 80 columns are five
// 16-float vectors (ten 8-float ones) of sums, few enough to stay in registers.
inline constexpr size_t PROJ_PANEL = 80;

// The matrix in two layouts. `rows`: row-major by input dimension, value (i, j) at
// i * 10000 + j. `panels`: the same values grouped by 80 columns: panel p holds columns
// 80p..80p+79 of row 0, then of row 1, ..., of row 383, so value (i, j) is at
// (j / 80 * 384 + i) * 80 + j % 80. A projection reads the panels front to back.
struct ProjectionMatrix {
    const float* rows;
    const float* panels;
};

// Memory for a copy of the matrix that every projection reads whole, in 2 MiB pages where
// the kernel grants them: the reads then need next to no page-table walks, and the
// hardware prefetcher, which stops at page boundaries, runs on. Freed with std::free.
void* alloc_huge(size_t bytes);

// The validated matrix, loaded on first use: from $DUD_UDI_HDC_FIXTURES/projection.bin when that file can be
// read, else from the embedded bytes. A failure is not remembered, so a later call tries
// again; a success is kept for the life of the process. Concurrent first calls load once.
// The panel copy takes 16 MiB of its own; the embedded rows, once validated, are left to
// the page cache (read again from the module file only if something asks for them).
Result<const ProjectionMatrix*, MatrixError> projection_matrix();

// Length 384, then every value finite.
Result<void, HvError> check_embedding(std::span<const float> emb);

// Packs the signs of emb x matrix into out (1250 bytes): bit j (mask 0x80 >> (j % 8) of
// byte j / 8) is set when the float32 accumulator of column j is >= 0. The accumulator of
// a column sums emb[i] * m[i][j] for i = 0..383 in that order, each product rounded to
// float32 before the addition (no fused multiply-add), so results are reproducible bit
// for bit. Where the CPU has AVX-512 VNNI, the sums are estimated from a 16-bit copy of
// the matrix (half the bytes to read) and only the few the estimate's error bound cannot
// settle are summed exactly (projection_int16.cpp); otherwise project_exact_into.
void project_into(const ProjectionMatrix& matrix, std::span<const float> emb, uint8_t* out);

// project_into's bits from the float32 sums themselves. The panels are split over the
// process-wide worker pool and their columns run in vector lanes (AVX-512, AVX2 or
// portable code, whichever is the widest the CPU has); neither changes any column's order.
void project_exact_into(const ProjectionMatrix& matrix, std::span<const float> emb, uint8_t* out);

// Batches of at least this many embeddings go through one of the batch kernels below;
// smaller ones are projected one by one.
inline constexpr size_t BATCH_TILE_MIN = 4;

// Projects the n embeddings emb[r * 384 .. r * 384 + 383] (each already checked) into
// out[r * 1250 ..], bit for bit what project_into gives for each.
void project_batch_into(const ProjectionMatrix& matrix, const float* emb, size_t n, uint8_t* out);

// The exact float32 sums of many embeddings against one panel at a time, in the
// instruction set project_exact_into uses: the batch path every CPU has, and the one the
// estimating paths (projection_batch.hpp) fall back to.
void project_batch_exact(const ProjectionMatrix& matrix, const float* emb, size_t n, uint8_t* out);

// How projections are computed. Exact: the float32 sums (of several embeddings per pass
// over a panel, for a batch). Int16 (AVX-512 VNNI) and Amx (bfloat16 tiles): every sum
// estimated at a higher rate with a proven error bound, and the few sums the bound cannot
// settle summed again exactly. A single projection takes the 16-bit estimate under either
// estimating kernel (tiles pay only for many rows). All give the same bits.
enum class EstimateKernel { Exact, Int16, Amx };

// The estimating kernels this CPU can run, Exact first, the preferred one last.
std::vector<EstimateKernel> supported_estimate_kernels();

// Makes every later projection and batch in the process use `kernel`, which must be
// supported. Only for tests, which hold every kernel to the same bits.
void use_estimate_kernel_for_tests(EstimateKernel kernel);

// The instruction sets of the exact sums.
enum class ProjectionKernel { Generic, Avx2, Avx512 };

// The kernels this CPU can run, the portable one first.
std::vector<ProjectionKernel> supported_projection_kernels();

// Makes every later exact projection in the process use `kernel`, which must be
// supported. Only for tests, which hold every kernel to the same bits.
void use_projection_kernel_for_tests(ProjectionKernel kernel);

}  // namespace vuv::hd
