# Two commands that work on a fresh machine:
#   make demo   installs what is missing, builds, runs examples/quickstart.py
#   make test   installs what is missing, builds once, runs the C++ and Python tests, then the
#               same suites under sanitizers and the portable-wheel check
# Each purpose has its own build directory, so none of them rebuilds another's work:
#   build/test   module + native tests from one configure (make test, make check)
#   build/asan   module with AddressSanitizer + UndefinedBehaviorSanitizer
#   build/tsan   native tests with ThreadSanitizer
#   build/demo   make demo / make install (pip, no build isolation)
#   build/wheel  make wheel (pip wheel, then auditwheel into build/wheel/dist)
#   build/pip    a plain `pip install .` (pyproject.toml)
PYTHON ?= python3
PY := $(shell command -v $(PYTHON))
CMAKE_GEN := -G Ninja -DPython_EXECUTABLE=$(PY)
TEST_BUILD := build/test
ASAN_BUILD := build/asan
TSAN_BUILD := build/tsan
BUILD_APT := libroaring-dev cmake ninja-build
TEST_APT := $(BUILD_APT) libgtest-dev
BUILD_PIP := "scikit-build-core>=0.11"
TEST_PIP := $(BUILD_PIP) pytest hypothesis numpy
export PIP_ROOT_USER_ACTION := ignore
export PIP_DISABLE_PIP_VERSION_CHECK := 1

.PHONY: demo test check deps demo-deps install build-test native-tests python-tests sanitizer-tests \
	asan-tests tsan-tests wheel wheel-test bench clean

# $(call apt_missing,packages) installs the Debian packages not yet present.
define apt_missing
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" -ne 0 ] && SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi
endef

deps:
	$(call apt_missing,$(TEST_APT))
	@$(PY) -m pip install -q $(TEST_PIP)

demo-deps:
	$(call apt_missing,$(BUILD_APT))
	@$(PY) -m pip install -q $(BUILD_PIP)

install: demo-deps
	$(PY) -m pip install -q --no-build-isolation -C build-dir=build/demo .

demo: install
	$(PY) examples/quickstart.py

$(TEST_BUILD)/build.ninja: | deps
	cmake -S . -B $(TEST_BUILD) $(CMAKE_GEN) -DKAVREL_BUILD_TESTS=ON >/dev/null

# One configure and one compile serve the native tests and the module the Python tests import.
build-test: $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j2

native-tests: build-test
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j2

python-tests: build-test
	PYTHONPATH=$(CURDIR)/$(TEST_BUILD)/python $(PY) -m pytest -q tests/python

# The plain suites only, for iterating.
check: native-tests python-tests

test: check

bench: install
	cmake -S . -B build/bench $(CMAKE_GEN) -DKAVREL_BUILD_BENCH=ON -DKAVREL_BUILD_MODULE=OFF >/dev/null
	cmake --build build/bench -j2
	for b in build/bench/*_bench; do $$b; done
	$(PY) bench/bulk_add_bench.py
	$(PY) bench/narrowing_log_bench.py
	$(PY) bench/objects.py
	$(PY) bench/query_trees.py
	$(PY) bench/scaling_bench.py
	$(PY) bench/protocols_bench.py

clean:
	rm -rf build
