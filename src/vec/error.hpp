// The one error type of the vector index. Each variant formats its own message; the
// Python layer picks the exception class from the kind and passes the text unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace vuv::vec {

struct VecError {
    enum class Kind {
        InvalidArgument,  // raised as ValueError
        Runtime,          // raised as RuntimeError
        OutOfMemory,      // raised as MemoryError
        FileMissing,      // raised as FileNotFoundError (which is also a RuntimeError)
    };
    Kind kind;
    std::string message;

    static VecError dim_mismatch(uint64_t len, uint64_t dim);
    static VecError bad_ndim(int64_t ndim);
    static VecError zero_dim_rows();
    static VecError count_mismatch(uint64_t vectors, uint64_t labels);
    static VecError label_missing(int64_t label);
    static VecError already_deleted(int64_t label);
    static VecError not_deleted(int64_t label);
    static VecError cannot_shrink(uint64_t count);
    static VecError too_large(uint64_t dim, uint64_t rows);
    static VecError out_of_memory(const char* what);
    static VecError io(int err);
    static VecError read_failed(const std::string& path, int err);
    static VecError read_changed(const std::string& path);
    static VecError not_index_file();
    static VecError crc_mismatch();
    static VecError truncated_header();
    static VecError length_mismatch(uint64_t payload_len, const std::string& expected);
};

}  // namespace vuv::vec
