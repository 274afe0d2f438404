// EmbedError: the one error type of the embedder. Each variant starts its message with a
// fixed label; the detail follows. Python sees the message unchanged.
#pragma once

#include <string>

#include "common/result.hpp"

namespace vuv::embed {

struct EmbedError {
    // The order is part of the contract (callers may switch on it).
    enum class Kind { Io, Tensor, Safetensors, Tokenizer, Hub, Config, ThreadPool };

    Kind kind;
    std::string detail;

    static EmbedError io(std::string d) { return {Kind::Io, std::move(d)}; }
    static EmbedError tensor(std::string d) { return {Kind::Tensor, std::move(d)}; }
    static EmbedError safetensors(std::string d) { return {Kind::Safetensors, std::move(d)}; }
    static EmbedError tokenizer(std::string d) { return {Kind::Tokenizer, std::move(d)}; }
    static EmbedError hub(std::string d) { return {Kind::Hub, std::move(d)}; }
    static EmbedError config(std::string d) { return {Kind::Config, std::move(d)}; }
    static EmbedError thread_pool(std::string d) { return {Kind::ThreadPool, std::move(d)}; }

    const char* label() const;
    std::string message() const { return label() + detail; }
};

template <class T>
using EmbedResult = vuv::Result<T, EmbedError>;

}  // namespace vuv::embed
