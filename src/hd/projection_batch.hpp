// The estimating paths behind project_into and project_batch_into. Each gives, for every
// embedding, project_exact_into's bits, and returns false (having written nothing) when it
// cannot run: the CPU lacks its instructions or its copy of the matrix could not be
// allocated.
#pragma once

#include "hd/projection.hpp"

#include <cstddef>
#include <cstdint>

namespace vuv::hd {

// bfloat16 parts on AMX tiles (projection_amx.cpp).
bool amx_batch_supported();
bool project_batch_amx(const ProjectionMatrix& matrix, const float* emb, size_t n, uint8_t* out);

// 16-bit integers with AVX-512 VNNI (projection_int16.cpp). project_int16 also returns
// false for an embedding the estimate cannot scale (zero, tiny or huge norm).
bool int16_supported();
bool project_int16(const ProjectionMatrix& matrix, const float* emb, uint8_t* out);
bool project_batch_int16(const ProjectionMatrix& matrix, const float* emb, size_t n, uint8_t* out);

// The exact paths, project_exact_into and project_batch_exact, live in projection.hpp.

}  // namespace vuv::hd
