# The README's commands. Everything runs from the repository's .venv (CPython 3.12),
# which `setup` creates on a fresh machine.
PY := .venv/bin/python
BUILD_DIR := build/py
# Installs the package with the C++ tests and the boundary probe built alongside, in a
# persistent build directory so that rebuilds are incremental.
PIP_BUILD := $(PY) -m pip install -q --no-build-isolation --no-deps \
	-C build-dir=$(BUILD_DIR) -C cmake.define.VUV_BUILD_TESTS=ON

.PHONY: all setup build test check-layers test-py test-cpp test-sanitize demo bench crash damage clean format format-check \
	wheel wheel-test stubs typecheck

all: test

setup:
	bash scripts/setup.sh

build: setup
	$(PIP_BUILD) .

test: build
	$(MAKE) format-check check-layers typecheck test-py test-cpp

# The engine's layers include only those below them, and no two units of src/ include each
# other (scripts/check_layers.py says which include breaks the rule).
check-layers:
	$(PY) scripts/check_layers.py

test-py:
	VUV_PROBE_DIR=$(abspath $(BUILD_DIR))/tests/cpp $(PY) -m pytest -q --hypothesis-profile=ci tests

test-cpp:
	.venv/bin/ctest --test-dir $(BUILD_DIR) --output-on-failure -j 2

# The whole C++ and Python suite against a build with AddressSanitizer and UBSan (its own
# build folder; the module is found through PYTHONPATH ahead of the installed one). The
# ASan runtime must come first in a Python process, and the C++ runtime with it (else the
# exception interceptor finds no __cxa_throw to forward to), hence the preload. Leak
# checking is off: the interpreter keeps its objects to the end by design. An allocation
# too large to serve fails as it would without the sanitizer (the tests expect MemoryError).
# The C++ tests run as two shards of one process each, in the folder ctest would use:
# ctest's process per test spends more time starting the instrumented binary than running
# the tests. Both shards' output is shown, and either failing fails the target.
SAN_DIR := build/sanitize
SAN_ENV := ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test-sanitize: setup
	cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUV_BUILD_TESTS=ON -DVUV_SANITIZE=ON \
		-DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)"
	cmake --build $(SAN_DIR) -j 2
	cd $(SAN_DIR)/tests/cpp && export $(SAN_ENV) GTEST_TOTAL_SHARDS=2 && \
	{ GTEST_SHARD_INDEX=0 ./vuv_tests --gtest_brief=1 >shard-0.log 2>&1 & pid=$$!; \
	  GTEST_SHARD_INDEX=1 ./vuv_tests --gtest_brief=1 >shard-1.log 2>&1; r1=$$?; \
	  wait $$pid; r0=$$?; cat shard-0.log shard-1.log; test $$r0 -eq 0 && test $$r1 -eq 0; }
	$(SAN_ENV) LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so.6)" \
		PYTHONPATH=$(abspath $(SAN_DIR)) \
		VUV_PROBE_DIR=$(abspath $(SAN_DIR))/tests/cpp $(PY) -m pytest -q --hypothesis-profile=ci tests

# A wheel that installs anywhere: built from the same build folder as `make build` (so only
# the packaging is new work), then repaired by auditwheel into a manylinux wheel that carries
# the shared libraries it links beyond the manylinux set (libdeflate, utf8proc, OpenSSL's
# libcrypto, libcbor, libcurl, OpenBLAS and what they pull in); plus the source distribution.
# Both land in dist/.
DIST := dist
wheel: build
	rm -rf $(DIST)
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -C build-dir=$(BUILD_DIR) \
		-C cmake.define.VUV_BUILD_TESTS=ON -w $(DIST)/unrepaired .
	PATH="$(abspath .venv/bin):$$PATH" $(PY) -m auditwheel repair -w $(DIST) $(DIST)/unrepaired/*.whl
	rm -rf $(DIST)/unrepaired
	$(PY) -c 'from scikit_build_core.build import build_sdist; print("$(DIST)/" + build_sdist("$(DIST)"))'

# The repaired wheel installed into a fresh virtual environment (no host package, no build
# tools), and a smoke test of every service run from outside the tree.
wheel-test: wheel
	bash scripts/wheel_test.sh $(DIST)

# The type stubs of the extension (python/vuv_evu_dirozu/*.pyi), regenerated from the built
# module; commit the result. `make typecheck` checks the examples and the command line
# against the installed stubs (after `make build`, as `make test` runs it).
STUB_MODULES := vuv_evu_dirozu $(addprefix vuv_evu_dirozu.,embed graph vec hd store engine)
stubs: build
	$(PY) scripts/gen_stubs.py python/vuv_evu_dirozu $(STUB_MODULES)

typecheck:
	$(PY) -m mypy examples python/vuv_evu_dirozu/_cli.py

demo: build
	$(PY) examples/demo.py

bench: build
	$(PY) -m pip install -q -r requirements-bench.txt
	@for f in $(wildcard bench/*.py); do echo "== $$f"; $(PY) $$f || exit 1; done

# 1,000 writers of the page store killed at random moments, each reopen checked (minutes;
# not part of CI, where a 50-round version runs with the store's tests).
crash: build
	$(PY) tests/store/crash_campaign.py --rounds 1000

# Databases with random bytes changed inside their pages (checksums re-stamped), then random
# store operations and SQL statements, in both journal modes: no crash, hang, internal fault
# or runaway file (minutes; not part of CI).
damage: build
	$(PY) tests/store/damage_campaign.py --files 1500

# The C++ sources the formatter owns (.clang-format at the root); clang-format comes from
# Debian's clang-format package (scripts/setup.sh installs it). `make test` checks the tree.
CLANG_FORMAT := clang-format
FORMAT_FILES = $(shell find src tests/cpp -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)

format:
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check:
	@command -v $(CLANG_FORMAT) >/dev/null || { echo "format-check: $(CLANG_FORMAT) not found (apt-get install clang-format)"; exit 1; }
	$(CLANG_FORMAT) --dry-run -Werror $(FORMAT_FILES)

clean:
	rm -rf build
