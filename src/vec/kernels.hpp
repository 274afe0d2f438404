// Float32 kernels of the vector index.
//
// Every sum runs one element at a time in index order into a float32 accumulator that
// starts at -0.0: acc = acc + x[j] * y[j], a rounded multiply then a rounded add, never a
// fused multiply-add and never a reassociated (pairwise or lane-split) sum. That makes
// every score reproducible bit for bit on any machine and any code path.
//
// The order is fixed per vector, not across vectors, so the kernels work on blocks of
// BLOCK_SLOTS vectors stored dimension-major (element j of the block's lane l at
// j * BLOCK_SLOTS + l): one vector load feeds one lane per vector, and each lane performs
// exactly the scalar sequence above. The portable, AVX2 and AVX-512 families therefore
// agree to the bit; the dispatcher picks the widest one the CPU has.
#pragma once

#include <cstddef>
#include <vector>

namespace vuv::vec {

inline constexpr size_t BLOCK_SLOTS = 16;

// Sequential float32 sum of x[j] * x[j].
float sum_squares(const float* x, size_t dim);

// Sequential float32 sum of a[j] * b[j].
float dot(const float* a, const float* b, size_t dim);

// dst = src / sqrtf(sum_squares(src)) element by element (a true division), or all zeros
// when the sum is not greater than zero (zero or NaN). src and dst may be the same.
void normalize_into(const float* src, float* dst, size_t dim);

// Blocks are BLOCK_SLOTS * dim floats each and start on a 64-byte boundary (so does each
// of their dimension rows, which is 64 bytes long).

// For each of the nblocks consecutive blocks, every lane
// replaced by normalize_into of itself.
void normalize_blocks(float* blocks, size_t nblocks, size_t dim);

// out[b * BLOCK_SLOTS + l] = 1 - dot(lane l of block b, q) for the nblocks consecutive
// blocks at `blocks`.
void distance_blocks(const float* blocks, size_t nblocks, size_t dim, const float* q, float* out);

// distance_blocks for nq queries at once (query i at qs + i * dim, its distances at
// out + i * out_stride): each loaded block row serves several queries, which makes a batch
// of queries cheaper than one call per query. Same bits as distance_blocks per query.
void distance_blocks_multi(const float* blocks, size_t nblocks, size_t dim, const float* qs, size_t nq, float* out,
                           size_t out_stride);

// Between rows (row-major, dim floats each) and one block: lanes [0, nrows) are written
// or read, the other lanes are left alone. nrows <= BLOCK_SLOTS. `block + l` addresses
// lanes from l on (then nrows <= BLOCK_SLOTS - l); only a whole aligned block takes the
// vector path.
void rows_to_block(const float* rows, size_t nrows, size_t dim, float* block);
void block_to_rows(const float* block, size_t nrows, size_t dim, float* rows);

enum class KernelFamily { Generic, Avx2, Avx512 };

// Which family serves this process: "generic", "avx2" or "avx512".
const char* kernel_name();

// The families this CPU can run, the portable one first.
std::vector<KernelFamily> supported_kernel_families();

// Makes every later kernel call in the process use `family`, which must be supported.
// Only for tests, which hold every family to the same bits through the whole index.
void use_kernel_family_for_tests(KernelFamily family);

}  // namespace vuv::vec
