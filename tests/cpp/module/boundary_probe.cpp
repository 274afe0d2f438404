// Test-only extension: exercises the module builder and the fault translator with
// registrations that fail on purpose. Never shipped in the wheel.
#include "module/boundary.hpp"
#include "module/convert.hpp"
#include "module/builder.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>

namespace py = pybind11;
using vuv::py_boundary::SubmoduleEntry;

namespace {

// Set by each build call. -1 matches none of the template indices 1..6, so no registration fails.
int g_fail_at = -1;
// Counts registrations since the last build. registrations_run reports this value.
int g_calls = 0;

template <int I>
void reg(py::module_& m) {
    // The count goes up before the failure check, so the registration that throws is counted as
    // well.
    ++g_calls;
    if (I == g_fail_at) throw py::value_error("registration " + std::to_string(I) + " failed");
    vuv::py_boundary::add_to_module(m, "index", py::int_(I));
}

// Names a..f map to reg<1>..reg<6>, so fail_at is 1-based, as the build docstring says.
constexpr std::array<SubmoduleEntry, 6> TABLE{{
    {"a", &reg<1>},
    {"b", &reg<2>},
    {"c", &reg<3>},
    {"d", &reg<4>},
    {"e", &reg<5>},
    {"f", &reg<6>},
}};

// Kept at namespace scope, so the pointer handed to build_parent_module still points at a live
// object after build returns.
PyModuleDef g_probe_parent_def = {
    PyModuleDef_HEAD_INIT, "probe_parent", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Not derived from std::exception, so fault(typed=False) throws a type with no message to
// translate.
struct NotAnException {};

// A class whose methods go through def_method, to show that an instance made with
// __new__ alone is refused instead of crashing.
struct Counter {
    int64_t value = 0;
};
int64_t counter_add(Counter& c, int64_t n) { return c.value += n; }
int64_t counter_value(Counter& c) { return c.value; }

// Runs one shared converter by name, so its messages can be checked from Python.
py::object take(const std::string& kind, py::handle obj) {
    using namespace vuv::py_boundary;
    // Names the calling function and parameter that the converters' error messages report.
    const Arg arg{"probe.take", "x"};
    if (kind == "u64") return py::int_(take_u64(obj, arg));
    if (kind == "u32") return py::int_(take_u32(obj, arg));
    if (kind == "i64") return py::int_(take_i64(obj, arg));
    if (kind == "bool") return py::bool_(take_bool(obj, arg));
    if (kind == "bytes") return py::bytes(std::string(take_exact_bytes(obj, arg)));
    if (kind == "str") return py::str(take_str(obj, arg));
    if (kind == "path") return py::str(take_path(obj, arg));
    // Same converter as "path", but with an explicit description of the accepted types.
    if (kind == "pathlike") return py::str(take_path(obj, arg, "str or os.PathLike"));
    if (kind == "i64 item") return py::int_(take_i64_item(obj, arg, 4));
    if (kind == "optional str") {
        const std::optional<std::string> text = take_optional_str(obj, arg);
        // None comes back as None, and a present string comes back as a str.
        return text ? py::object(py::str(*text)) : py::object(py::none());
    }
    if (kind == "bytes span") return bytes_of(take_byte_span(obj, arg));
    // An unknown kind is a mistake in the calling test, reported as std::logic_error.
    throw std::logic_error("unknown converter " + kind);
}

}  // namespace

PYBIND11_MODULE(_vuv_boundary_probe, m) {
    py::options options;
    // Each docstring starts with its own "name(args)\n--\n\n" line, which Python reads as the text
    // signature. A generated signature would add a second one.
    options.disable_function_signatures();
    // Installed before any function is defined, so every call made through this module meets the
    // translator.
    vuv::py_boundary::install_panic_translator();

    vuv::py_boundary::def_function(
        m, "build",
        [](int fail_at) {
            // Both globals are reset on every build, so fail_at and the call count describe only
            // this build.
            g_fail_at = fail_at;
            g_calls = 0;
            return vuv::py_boundary::build_parent_module(&g_probe_parent_def, TABLE);
        },
        "build(fail_at)\n--\n\nBuilds probe_parent with submodules a..f; registration number "
        "fail_at (1-based) raises ValueError.",
        py::arg("fail_at"));
    vuv::py_boundary::def_function(
        m, "registrations_run", [] { return g_calls; },
        "registrations_run()\n--\n\nHow many registrations the last build called.");
    vuv::py_boundary::def_function(
        m, "fault",
        [](const std::string& msg, bool typed) {
            if (typed) throw std::logic_error(msg);
            throw NotAnException{};
        },
        "fault(msg, typed=True)\n--\n\nThrows a C++ exception that no binding handles.", py::arg("msg"),
        py::arg("typed") = true);
    vuv::py_boundary::def_function(
        m, "panic_type", [] { return py::reinterpret_borrow<py::object>(vuv::py_boundary::panic_exception_type()); },
        "panic_type()\n--\n\nThe internal-fault exception type.");
    vuv::py_boundary::def_function(
        m, "released_gil_sum",
        [](int64_t n) {
            // The GIL is released for the whole scope. The loop touches no Python object.
            vuv::py_boundary::GilRelease release;
            int64_t s = 0;
            for (int64_t i = 0; i < n; ++i) s += i;
            return s;
        },
        "released_gil_sum(n)\n--\n\nSums 0..n-1 with the GIL released.", py::arg("n"));
    vuv::py_boundary::def_function(m, "take", &take,
                                   "take(kind, x)\n--\n\nConverts x with the shared converter named kind.",
                                   py::arg("kind"), py::arg("x"));
    auto counter = vuv::py_boundary::add_class<Counter>(m, "Counter");
    counter.def(py::init<>());
    vuv::py_boundary::def_method(counter, "add", &counter_add, "add($self, n)\n--\n\nAdds n.", py::arg("n"));
    vuv::py_boundary::def_readonly_property(counter, "value", &counter_value, "The running total.");
}
