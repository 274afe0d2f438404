// Python binding of the embed service: converts arguments, releases the GIL for long work,
// calls the core and turns its error values into exceptions.
#include <pybind11/numpy.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "embed/embedder.hpp"
#include "embed/gemm.hpp"
#include "module/boundary.hpp"
#include "module/convert.hpp"
#include "module/services.hpp"

namespace vuv::embed {

namespace {

namespace py = pybind11;
using namespace vuv::py_boundary;

// Each docstring opens with a signature line followed by "--" and a blank line, the form from
// which CPython takes __text_signature__, so inspect.signature and help() show these parameters.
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

// "$self" marks the bound instance in that text signature, so it is dropped from the signature
// shown for the method.
constexpr const char* ENCODE_DOC =
    "encode($self, text)\n--\n\n"
    "Returns the 384-dimensional L2-normalised embedding of text as a list of floats.\n"
    "Texts longer than the model's positions are truncated. The GIL is released during\n"
    "tokenization and the forward pass, so concurrent callers run in parallel (up to 4 at\n"
    "once per Embedder, on its own threads).";

// The loop in encode_batch below implements the progress and Ctrl-C behaviour described here.
constexpr const char* ENCODE_BATCH_DOC =
    "encode_batch($self, texts, as_numpy=False, progress=None)\n--\n\n"
    "Returns the embeddings of a sequence of str (a list, a tuple, ...), in order: a list of\n"
    "lists of floats, or with as_numpy=True a float32 numpy array of shape (len(texts), 384).\n"
    "Each is bit for bit the vector encode() returns for that text. Texts of similar length\n"
    "are run together through shared matrix products, which makes many texts faster than one\n"
    "call each. The GIL is released during tokenization and the forward passes.\n\n"
    "progress, when given, is called as progress(done, total) with the number of texts\n"
    "embedded so far after each forward pass, the last time with done == total; it runs with\n"
    "the GIL held and an exception it raises ends the call. Between steps the call checks for\n"
    "signals, so Ctrl-C stops it with KeyboardInterrupt within a fraction of a second.";

// The "/" makes self positional-only in the shown signature.
constexpr const char* REPR_DOC = "__repr__($self, /)\n--\n\nThe model id, revision and pooling.";

constexpr const char* MATRIX_KERNEL_DOC =
    "The matrix-product kernel this processor runs (\"avx512-fma\", \"avx2-fma\" or\n"
    "\"portable\"), chosen once when the module is loaded.";

// The Python object's native state. The core is immutable once built and shared with every
// call in flight, so dropping the Python object mid-call cannot free it under a caller.
struct PyEmbedder {
    // Every call copies this pointer into a local before releasing the GIL, so each call holds its
    // own reference for as long as it runs.
    std::shared_ptr<const BertEmbedder> core;
};

// Every EmbedError reaches Python as RuntimeError carrying only its message text.
[[noreturn]] void raise_embed_error(const EmbedError& e) { raise(PyExc_RuntimeError, e.message()); }

template <class T>
T unwrap(EmbedResult<T>&& r) {
    // Gives back the held value, or raises through raise_embed_error, so call sites need no error
    // branch of their own.
    return vuv::py_boundary::unwrap(std::move(r), raise_embed_error);
}

PyEmbedder new_embedder(py::handle model_id, py::handle revision, py::handle pool) {
    EmbedderOptions opts{take_optional_str(model_id, Arg{"Embedder", "model_id"}),
                         take_optional_str(revision, Arg{"Embedder", "revision"}),
                         take_optional_str(pool, Arg{"Embedder", "pool"})};
    // A bad pooling name is refused before anything touches the disk.
    if (opts.pool) {
        // The parsed value is discarded: this only validates the name, and the options keep the
        // string.
        auto p = parse_pooling(*opts.pool);
        if (!p) raise(PyExc_ValueError, p.error().message());
    }
    // Read while the GIL is still held, so the environment is captured before the load below runs
    // without it.
    EmbedEnv env = EmbedEnv::from_process();
    // without_gil hands back the lambda's result; other Python threads run while the model loads.
    auto made = without_gil([&] { return BertEmbedder::create(opts, env); });
    // The unique ownership from create becomes shared and const, the form every later call copies.
    return PyEmbedder{std::shared_ptr<const BertEmbedder>(unwrap(std::move(made)))};
}

py::list encode(PyEmbedder& self, py::handle text) {
    // Copied while the GIL is held, because the str object may change or be freed once the GIL is
    // released.
    std::string copy = take_str(text, Arg{"Embedder.encode", "text"});
    std::shared_ptr<const BertEmbedder> core = self.core;
    // float_list runs after without_gil returns, so the Python list is built with the GIL held
    // again.
    return float_list(unwrap(without_gil([&] { return core->encode(copy); })));
}

// The texts of a sequence of str, copied while holding the GIL: another thread may change
// the sequence once it is released. A str (a sequence of one-letter strs) and bytes are
// refused as the whole argument: passing one where a list was meant is the usual slip.
std::vector<std::string> take_texts(py::handle texts, Arg arg) {
    PyObject* obj = texts.ptr();
    // A dict is refused explicitly as a mapping, whatever its support for indexing.
    if (is_text_or_bytes(texts) || !PySequence_Check(obj) || PyDict_Check(obj))
        raise_wrong_type(arg, "a sequence of str", texts);
    // fast is the list or tuple the PySequence_Fast macros below read, so the size and item array
    // are taken from one fixed object.
    const py::object fast = stable_items(texts, "texts must be a sequence");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<std::string> copies;
    copies.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The error names the item's index: for ["a", 3], item 1 is reported; a str subclass is
        // accepted.
        if (!PyUnicode_Check(items[i])) raise_wrong_type(ItemArg(arg, static_cast<size_t>(i)), "str", items[i]);
        copies.push_back(utf8_of(items[i]));
    }
    return copies;
}

// dim is the row stride: two vectors of width 384 give shape (2, 384), with row 1 starting at dst
// + 384; no vectors give shape (0, dim).
py::object vectors_to_python(std::vector<std::vector<float>>& vectors, size_t dim, bool as_numpy) {
    if (!as_numpy) {
        py::list out(vectors.size());
        for (size_t i = 0; i < vectors.size(); ++i) out[i] = float_list(vectors[i]);
        return out;
    }
    py::array_t<float> out({static_cast<py::ssize_t>(vectors.size()), static_cast<py::ssize_t>(dim)});
    float* dst = out.mutable_data();
    for (size_t i = 0; i < vectors.size(); ++i) std::copy(vectors[i].begin(), vectors[i].end(), dst + i * dim);
    return out;
}

py::object encode_batch(PyEmbedder& self, py::handle texts, py::handle as_numpy, py::handle progress) {
    const Arg arg{"Embedder.encode_batch", "texts"};
    std::vector<std::string> copies = take_texts(texts, arg);
    const bool numpy_out = take_bool(as_numpy, Arg{arg.fn, "as_numpy"});
    // Checked before any forward pass, so a non-callable fails at once rather than after the first
    // step.
    if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
        raise_wrong_type(Arg{arg.fn, "progress"}, "callable or None", progress);
    std::shared_ptr<const BertEmbedder> core = self.core;
    BatchRun run = core->start_batch(copies);
    size_t reported = 0;
    // Runs with the GIL held; an exception raised by progress propagates out of pybind11's call
    // and ends encode_batch.
    auto report = [&] {
        if (!progress.is_none()) progress(run.done(), run.total());
        reported = run.done();
    };
    while (!run.finished()) {
        // One forward pass per step, without the GIL; a failed step raises at once and the vectors
        // computed so far are dropped.
        auto stepped = without_gil([&] { return run.step(); });
        if (!stepped) raise_embed_error(stepped.error());
        // Ctrl-C lands here between steps: the signal handler only runs on the main thread
        // while it holds the GIL, which the steps above had released.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        // progress is called only when done advanced, so a step that finished no text reports
        // nothing.
        if (run.done() != reported) report();
    }
    // With no texts the loop never reports, so this single call gives progress(0, 0).
    if (run.total() == 0) report();  // a single call, with done == total == 0
    auto vectors = run.take();
    // hidden_size is the row width used for the numpy shape.
    return vectors_to_python(vectors, core->geometry().hidden_size, numpy_out);
}

// Uses Python's own str repr, so quoting and escaping match what Python prints.
std::string python_repr(const std::string& s) { return py::repr(py::str(s)).cast<std::string>(); }

std::string embedder_repr(PyEmbedder& self) {
    const BertEmbedder& e = *self.core;
    // Only Pooling::Mean prints 'mean'; any other pooling value prints 'cls'.
    return "Embedder(model_id=" + python_repr(e.model_id()) + ", revision=" + python_repr(e.revision()) + ", pool='" +
           (e.pooling() == Pooling::Mean ? "mean" : "cls") + "')";
}

// The instance is unused: the kernel is chosen once per process, so every Embedder reports the
// same name.
std::string matrix_kernel(PyEmbedder&) { return gemm_kernel_name(gemm_kernel_in_use()); }

}  // namespace

void register_module(py::module_& m) {
    auto cls = add_class<PyEmbedder>(m, "Embedder", EMBEDDER_DOC);
    // All three constructor arguments are optional keywords defaulting to None, matching
    // new_embedder's handles.
    cls.def(py::init(&new_embedder),
            "__init__(self, model_id=None, revision=None, pool=None)\n--\n\n"
            "Loads the model; see the class documentation.",
            py::arg("model_id") = py::none(), py::arg("revision") = py::none(), py::arg("pool") = py::none());
    def_method(cls, "encode", &encode, ENCODE_DOC, py::arg("text"));
    def_method(cls, "encode_batch", &encode_batch, ENCODE_BATCH_DOC, py::arg("texts"), py::arg("as_numpy") = false,
               py::arg("progress") = py::none());
    def_method(cls, "__repr__", &embedder_repr, REPR_DOC);
    def_readonly_property(cls, "matrix_kernel", &matrix_kernel, MATRIX_KERNEL_DOC);
}

}  // namespace vuv::embed
