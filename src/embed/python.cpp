// Python binding of the embed service: converts arguments, releases the GIL for long work,
// calls the core and turns its error values into exceptions.
#include <memory>
#include <optional>
#include <string>

#include "embed/embedder.hpp"
#include "module/boundary.hpp"
#include "module/services.hpp"

namespace vuv::embed {

namespace py = pybind11;

namespace {

constexpr const char* EMBEDDER_DOC =
    "Embedder(model_id=None, revision=None, pool=None)\n--\n\n"
    "A local BERT sentence embedder: encode(text) returns a 384-dimensional, L2-normalised\n"
    "vector of floats.\n\n"
    "The model is read from the model-hub cache ($HF_HOME/hub, or ~/.cache/huggingface/hub):\n"
    "by default BAAI/bge-small-en-v1.5 at a pinned revision, or model_id at revision (\"main\"\n"
    "when not given), or DUD_UDI_EMBED_MODEL_ID / DUD_UDI_EMBED_REVISION. pool is \"cls\"\n"
    "(the default) or \"mean\". A required file missing from the cache is downloaded, except\n"
    "in offline mode (DUD_UDI_EMBED_OFFLINE set to a value other than \"0\" or \"false\"),\n"
    "where construction fails instead of downloading it. DUD_UDI_EMBED_TEXT_PREFIX, when\n"
    "set, is put in front of every text. The GIL is released while the model loads.";

constexpr const char* ENCODE_DOC =
    "encode($self, text)\n--\n\n"
    "Returns the 384-dimensional L2-normalised embedding of text as a list of floats.\n"
    "Texts longer than the model's positions are truncated. The GIL is released during\n"
    "tokenization and the forward pass, so concurrent callers run in parallel (up to 4 at\n"
    "once per Embedder, on its own threads).";

constexpr const char* ENCODE_BATCH_DOC =
    "encode_batch($self, texts)\n--\n\n"
    "Returns the embeddings of a list of str, in order, as a list of lists of floats; each is\n"
    "bit for bit the vector encode() returns for that text. Texts of similar length are run\n"
    "together through shared matrix products, which makes many texts faster than one call\n"
    "each. The GIL is released during tokenization and the forward pass.";

struct PyEmbedder {
    std::shared_ptr<const BertEmbedder> core;
};

// The UTF-8 bytes of a str (a lone surrogate raises UnicodeEncodeError).
std::string utf8_copy(py::handle text) {
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(len));
}

// str or None, strictly; the text as UTF-8.
std::optional<std::string> optional_str(py::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    if (!PyUnicode_Check(obj.ptr()))
        throw py::type_error(std::string("Embedder() argument '") + name + "' must be str or None, not " +
                             Py_TYPE(obj.ptr())->tp_name);
    return utf8_copy(obj);
}

[[noreturn]] void raise_embed_error(const EmbedError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.message().c_str());
    throw py::error_already_set();
}

py::list float_list(const std::vector<float>& v) {
    py::list out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = py::float_(static_cast<double>(v[i]));
    return out;
}

py::list encode(const PyEmbedder& self, py::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        throw py::type_error(std::string("encode() argument 'text' must be str, not ") + Py_TYPE(text.ptr())->tp_name);
    std::string copy = utf8_copy(text);
    std::shared_ptr<const BertEmbedder> core = self.core;
    EmbedResult<std::vector<float>> v = fail(EmbedError::io(""));
    {
        py_boundary::GilRelease release;
        v = core->encode(copy);
    }
    if (!v) raise_embed_error(v.error());
    return float_list(*v);
}

py::list encode_batch(const PyEmbedder& self, py::handle texts) {
    if (!PyList_CheckExact(texts.ptr()))
        throw py::type_error(std::string("encode_batch() argument 'texts' must be list, not ") +
                             Py_TYPE(texts.ptr())->tp_name);
    py::list items = py::reinterpret_borrow<py::list>(texts);
    // Copied while holding the GIL: another thread may change the list once it is released.
    std::vector<std::string> copies;
    copies.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        py::handle item = items[i];
        if (!PyUnicode_Check(item.ptr()))
            throw py::type_error("encode_batch() argument 'texts' item " + std::to_string(i) + " must be str, not " +
                                 Py_TYPE(item.ptr())->tp_name);
        copies.push_back(utf8_copy(item));
    }
    std::shared_ptr<const BertEmbedder> core = self.core;
    EmbedResult<std::vector<std::vector<float>>> vs = fail(EmbedError::io(""));
    {
        py_boundary::GilRelease release;
        vs = core->encode_batch(copies);
    }
    if (!vs) raise_embed_error(vs.error());
    py::list out(vs->size());
    for (size_t i = 0; i < vs->size(); ++i) out[i] = float_list((*vs)[i]);
    return out;
}

}  // namespace

void register_module(py::module_& m) {
    auto cls = py_boundary::add_class<PyEmbedder>(m, "Embedder", EMBEDDER_DOC);
    cls.def(py::init([](py::object model_id, py::object revision, py::object pool) {
                EmbedderOptions opts{optional_str(model_id, "model_id"), optional_str(revision, "revision"),
                                     optional_str(pool, "pool")};
                // A bad pooling name is refused before anything touches the disk.
                if (opts.pool) {
                    auto p = parse_pooling(*opts.pool);
                    if (!p) throw py::value_error(p.error().message());
                }
                EmbedEnv env = EmbedEnv::from_process();
                EmbedResult<std::unique_ptr<BertEmbedder>> made = fail(EmbedError::io(""));
                {
                    py_boundary::GilRelease release;
                    made = BertEmbedder::create(opts, env);
                }
                if (!made) {
                    if (made.error().kind == EmbedError::Kind::Hub &&
                        made.error().detail.starts_with("invalid pooling mode"))
                        throw py::value_error(made.error().message());
                    raise_embed_error(made.error());
                }
                return PyEmbedder{std::shared_ptr<const BertEmbedder>(std::move(*made))};
            }),
            "__init__(self, model_id=None, revision=None, pool=None)\n--\n\n"
            "Loads the model; see the class documentation.",
            py::arg("model_id") = py::none(), py::arg("revision") = py::none(), py::arg("pool") = py::none());
    cls.def("encode", &encode, ENCODE_DOC, py::arg("text"));
    cls.def("encode_batch", &encode_batch, ENCODE_BATCH_DOC, py::arg("texts"));
}

}  // namespace vuv::embed
