# Two commands that work on a fresh machine:
#   make demo   installs what is missing, builds, runs examples/quickstart.py
#   make test   installs what is missing, builds, runs the C++ and Python tests
PYTHON ?= python3
NATIVE_BUILD := build/native
APT_PACKAGES := libroaring-dev libgtest-dev cmake ninja-build

.PHONY: demo test deps install native-tests python-tests bench clean

deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" -ne 0 ] && SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi
	@$(PYTHON) -c "import scikit_build_core, pytest, hypothesis, numpy" 2>/dev/null || \
	  $(PYTHON) -m pip install -q "scikit-build-core>=0.8" pytest hypothesis numpy

install: deps
	$(PYTHON) -m pip install -q --no-build-isolation .

demo: install
	$(PYTHON) examples/quickstart.py

native-tests: deps
	cmake -S . -B $(NATIVE_BUILD) -G Ninja -DKAVREL_BUILD_TESTS=ON -DKAVREL_BUILD_MODULE=OFF \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build $(NATIVE_BUILD) -j2
	ctest --test-dir $(NATIVE_BUILD) --output-on-failure -j2

python-tests: install
	$(PYTHON) -m pytest -q tests/python

test: native-tests python-tests

bench: install
	cmake -S . -B build/bench -G Ninja -DKAVREL_BUILD_BENCH=ON -DKAVREL_BUILD_MODULE=OFF \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build build/bench -j2
	for b in build/bench/*_bench; do $$b; done
	$(PYTHON) bench/bulk_add_bench.py

clean:
	rm -rf build
