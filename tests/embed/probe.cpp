// Test-only extension: exposes the embedder's tokenizer so the tests can compare it id for
// id with the reference tokenizer library, and names the matrix kernel in use for the
// benchmark. Built with the C++ tests, never shipped.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "embed/gemm.hpp"
#include "embed/tokenizer.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_vuv_embed_probe, m) {
    m.def(
        "tokenize_many",
        [](const std::string& tokenizer_json, const std::vector<std::string>& texts, size_t max_length) {
            auto tok = vuv::embed::Tokenizer::from_file(tokenizer_json);
            if (!tok) throw py::value_error(tok.error().message());
            if (max_length > 0) {
                auto t = tok->set_truncation(max_length);
                if (!t) throw py::value_error(t.error().message());
            }
            py::list out;
            for (const std::string& text : texts) {
                auto enc = tok->encode(text);
                if (!enc) throw py::value_error(enc.error().message());
                out.append(py::make_tuple(enc->ids, enc->attention_mask));
            }
            return out;
        },
        py::arg("tokenizer_json"), py::arg("texts"), py::arg("max_length") = 0);
    m.def("gemm_kernel", [] { return std::string(vuv::embed::gemm_kernel_name(vuv::embed::gemm_kernel_in_use())); });
}
