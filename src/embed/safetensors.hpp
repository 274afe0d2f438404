// Reads a safetensors file through a read-only memory mapping. The header is checked in
// full (length, JSON, dtypes, shapes, offsets inside the data) before any tensor is read,
// so a damaged file gives an error, never an out-of-bounds read. Tensors come out as
// owned float32 copies (F16 and BF16 are widened once), and the mapping is released with
// the reader, so later damage to the file cannot fault a running model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "embed/error.hpp"

namespace vuv::embed {

class SafetensorsFile {
public:
    static EmbedResult<SafetensorsFile> open(const std::filesystem::path& path);

    SafetensorsFile(SafetensorsFile&& o) noexcept;
    SafetensorsFile& operator=(SafetensorsFile&&) = delete;
    SafetensorsFile(const SafetensorsFile&) = delete;
    ~SafetensorsFile();

    // The tensor as float32, checked against the expected shape.
    EmbedResult<std::vector<float>> load(const std::string& name, const std::vector<uint64_t>& shape) const;

    struct Entry {
        std::string dtype;
        std::vector<uint64_t> shape;
        uint64_t begin, end;  // within the data section
    };

private:
    SafetensorsFile() = default;
    const uint8_t* map_ = nullptr;
    size_t map_len_ = 0;
    size_t data_offset_ = 0;
    std::map<std::string, Entry> entries_;
};

}  // namespace vuv::embed
