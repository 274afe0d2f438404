/*
 * Maps each error kind to the fixed label that message() puts before the detail; a value outside
 * the enumerators falls through to a generic label.
 */
#include "embed/error.hpp"

namespace vuv::embed {

const char* EmbedError::label() const {
    switch (kind) {
        case Kind::Io: return "io error: ";
        case Kind::Tensor: return "openblas tensor error: ";
        case Kind::Safetensors: return "safetensors error: ";
        case Kind::Tokenizer: return "tokenizer error: ";
        case Kind::Hub: return "hf-hub error: ";
        case Kind::Config: return "config error: ";
        case Kind::ThreadPool: return "thread pool error: ";
    }
    return "error: ";
}

}  // namespace vuv::embed
