/*
 * Builds every VecError the vector index raises, each pairing a kind with a formatted message. Two
 * local helpers fix the kind: argument problems (wrong dimension, bad shape, count mismatch,
 * shrinking, oversized index) get InvalidArgument, while state and file problems get Runtime; only
 * out_of_memory and read_failed set the kind themselves.
 */
#include "vec/error.hpp"

#include <cerrno>
#include <cstring>

#include "common/quoted.hpp"

namespace vuv::vec {

namespace {

// Argument problems: the caller passed something the index cannot take, so the message names the
// offending value.
VecError value(std::string msg) { return {VecError::Kind::InvalidArgument, std::move(msg)}; }
VecError runtime(std::string msg) { return {VecError::Kind::Runtime, std::move(msg)}; }

}  // namespace

VecError VecError::dim_mismatch(uint64_t len, uint64_t dim) {
    return value("vector length " + std::to_string(len) + " != index dim " + std::to_string(dim));
}
VecError VecError::bad_ndim(int64_t ndim) {
    return value("expected 1-D or 2-D vector array, got " + std::to_string(ndim) + "-D");
}
VecError VecError::zero_dim_rows() {
    return value("a 2-D vector array cannot be cut into rows for an index of dim 0; pass one 1-D vector");
}
VecError VecError::count_mismatch(uint64_t vectors, uint64_t labels) {
    return value(std::to_string(vectors) + " vectors for " + std::to_string(labels) + " labels");
}
VecError VecError::label_missing(int64_t label) { return runtime("label " + std::to_string(label) + " not in index"); }
VecError VecError::already_deleted(int64_t label) {
    return runtime("label " + std::to_string(label) + " is already deleted");
}
VecError VecError::not_deleted(int64_t label) { return runtime("label " + std::to_string(label) + " is not deleted"); }
VecError VecError::cannot_shrink(uint64_t count) {
    return value("cannot shrink below element count " + std::to_string(count));
}
VecError VecError::too_large(uint64_t dim, uint64_t rows) {
    return value("index of " + std::to_string(rows) + " vectors of dim " + std::to_string(dim) +
                 " is too large to allocate");
}
// `what` completes the sentence, e.g. "reserving the index" gives "out of memory while reserving
// the index".
VecError VecError::out_of_memory(const char* what) {
    return {Kind::OutOfMemory, std::string("out of memory while ") + what};
}
// The message is only the system text for the errno value, with no path or context.
VecError VecError::io(int err) { return runtime(std::strerror(err)); }
VecError VecError::read_failed(const std::string& path, int err) {
    // ENOENT alone becomes FileMissing, so a missing file can be told apart from other read
    // failures; every other errno stays Runtime.
    return {err == ENOENT ? Kind::FileMissing : Kind::Runtime, "read " + quoted(path) + ": " + std::strerror(err)};
}
VecError VecError::read_changed(const std::string& path) {
    return runtime("read " + quoted(path) + ": file changed while it was read");
}
VecError VecError::not_index_file() { return runtime("not an exact-vec index file"); }
VecError VecError::crc_mismatch() { return runtime("exact-vec index CRC mismatch"); }
VecError VecError::truncated_header() { return runtime("exact-vec index truncated header"); }
// `expected` arrives already formatted, so the caller may describe the expected length however it
// needs.
VecError VecError::length_mismatch(uint64_t payload_len, const std::string& expected) {
    return runtime("exact-vec index length " + std::to_string(payload_len) + " != expected " + expected);
}

}  // namespace vuv::vec
