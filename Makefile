# Every target does its own set-up, so `make demo` and `make test` work on a fresh machine.
# Everything runs in a project-local virtual environment; the user's own Python is never touched.
VENV ?= .venv
BASE_PYTHON ?= python3
PYTHON := $(CURDIR)/$(VENV)/bin/python
APT_PACKAGES := build-essential pkg-config libzstd-dev zstd zlib1g-dev libhdf5-dev libcurl4-openssl-dev \
                libxml2-dev libgtest-dev googletest \
                clang libclang-rt-14-dev libfuzzer-14-dev
BUILD_DIR := build/py
TESTDATA := $(CURDIR)/build/testdata
STAMP := build/.stamps/installed

.PHONY: setup deps-apt deps-pip build build-tests test test-cpp test-python testdata demo docs \
        bench clean dev test-dev asan test-asan fuzz fuzz-ci wheel sdist test-wheel

setup: deps-apt deps-pip

deps-apt:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" != 0 ]; then \
	    echo "missing system packages:$$missing"; \
	    echo "install them as root: sudo apt-get install$$missing"; exit 1; \
	  fi; \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

$(VENV)/pyvenv.cfg:
	$(BASE_PYTHON) -m venv $(VENV)
	$(PYTHON) -m pip install -q --upgrade pip

# One stamp per requirements file: pip runs again only when the file changed.
$(STAMP)-%: requirements-%.txt requirements-build.txt $(VENV)/pyvenv.cfg
	$(PYTHON) -m pip install -q -r $<
	@mkdir -p $(dir $@) && touch $@

deps-pip: $(STAMP)-dev

# The package without the C++ tests (all the demo needs), and with them (for make test).
build: deps-apt $(STAMP)-build
	$(PYTHON) -m pip install -q --no-build-isolation --no-deps \
	  --config-settings=cmake.define.KALVANE_BUILD_TESTS=OFF .

build-tests: deps-apt $(STAMP)-build
	$(PYTHON) -m pip install -q --no-build-isolation --no-deps \
	  --config-settings=cmake.define.KALVANE_BUILD_TESTS=ON .

# The committed test files laid out as a plain folder (the structures are stored gzipped).
testdata:
	@$(BASE_PYTHON) tests/data/unpack.py $(TESTDATA) > /dev/null

test-cpp: testdata
	KALVANE_TESTDATA=$(TESTDATA) ctest --test-dir $(BUILD_DIR) --output-on-failure -j2

test-python:
	$(PYTHON) -m pytest -q -rs tests/python

test: build-tests $(STAMP)-dev
	$(MAKE) --no-print-directory test-cpp
	$(MAKE) --no-print-directory test-python

demo: build $(STAMP)-demo
	$(PYTHON) tools/demo.py --out build/demo

# The reference and the guide; the guide's examples run during the build (on tests/data).
docs: build $(STAMP)-docs testdata
	KALVANE_TESTDATA=$(TESTDATA) $(PYTHON) -m sphinx -q -W --keep-going -b html docs build/docs
	@echo "docs: build/docs/index.html"

bench: build $(STAMP)-dev testdata
	@for b in bench/bench_*.py; do echo "== $$b"; KALVANE_TESTDATA=$(TESTDATA) $(PYTHON) $$b || exit 1; done

# Developer loop without installing: builds into build/dev and runs the tests
# against build/dev/python (a package folder of links plus the fresh extension).
DEV_DIR := build/dev
dev:
	cmake -S . -B $(DEV_DIR) -G Ninja -DKALVANE_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) > /dev/null
	cmake --build $(DEV_DIR)
	mkdir -p $(DEV_DIR)/python/kalvane
	ln -sf $(CURDIR)/python/kalvane/* $(DEV_DIR)/python/kalvane/
	cp --remove-destination $(DEV_DIR)/_kalvaner*.so $(DEV_DIR)/python/kalvane/

test-dev: dev testdata
	KALVANE_TESTDATA=$(TESTDATA) ctest --test-dir $(DEV_DIR) --output-on-failure -j2
	PYTHONPATH=$(CURDIR)/$(DEV_DIR)/python $(PYTHON) -m pytest -q -rs tests/python

# Sanitizer build (clang): engine, extension, C++ tests and the libFuzzer
# harnesses of tests/fuzz, all with AddressSanitizer and UndefinedBehaviorSanitizer,
# every report fatal. The interpreter is not instrumented, so the ASan runtime
# (and the C++ runtime, for its exception interceptors) is preloaded into it;
# leak checking is off for Python, which keeps its own allocations until exit.
# Python's own small-object allocator stays on (the engine's and NumPy's buffers
# come from malloc/new and are checked): it keeps the Python run affordable.
ASAN_DIR := build/asan
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
SAN_OPTIONS := abort_on_error=1:detect_stack_use_after_return=0:strict_init_order=1
ASAN_ENV := ASAN_OPTIONS=$(SAN_OPTIONS) UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_PRELOAD = $$(clang -print-file-name=libclang_rt.asan-x86_64.so) $$(g++ -print-file-name=libstdc++.so.6)
asan: setup
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DKALVANE_BUILD_TESTS=ON -DKALVANE_BUILD_FUZZERS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
	  -DCMAKE_C_FLAGS="$(SAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)" -DCMAKE_MODULE_LINKER_FLAGS="$(SAN_FLAGS)" \
	  -DPython_EXECUTABLE=$(PYTHON) > /dev/null
	cmake --build $(ASAN_DIR)
	mkdir -p $(ASAN_DIR)/python/kalvane
	ln -sf $(CURDIR)/python/kalvane/* $(ASAN_DIR)/python/kalvane/
	cp $(ASAN_DIR)/_kalvaner*.so $(ASAN_DIR)/python/kalvane/

test-asan: asan
	$(ASAN_ENV) ctest --test-dir $(ASAN_DIR) --output-on-failure -j2
	$(ASAN_ENV) ASAN_OPTIONS=$(SAN_OPTIONS):detect_leaks=0 KALVANE_SANITIZED=1 LD_PRELOAD="$(ASAN_PRELOAD)" PYTHONPATH=$(CURDIR)/$(ASAN_DIR)/python \
	  $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

# Coverage-guided fuzzing of every reader for FUZZ_SECONDS each, starting from
# the committed seeds (tests/fuzz/corpus/NAME) and the corpus grown by earlier
# runs (build/fuzz/corpus/NAME). A crash leaves its input in build/fuzz/ and
# fails the target; turn it into a regression test before fixing it.
FUZZ_SECONDS ?= 60
FUZZ_DIR := build/fuzz
fuzz: asan
	@mkdir -p $(FUZZ_DIR); status=0; clean=0; found=0; \
	for f in $(ASAN_DIR)/fuzz_*; do \
	  name=$$(basename $$f); mkdir -p $(FUZZ_DIR)/corpus/$$name; \
	  $(ASAN_ENV) $$f -max_total_time=$(FUZZ_SECONDS) -timeout=30 -rss_limit_mb=2048 -max_len=65536 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/$$name- \
	    $(FUZZ_DIR)/corpus/$$name tests/fuzz/corpus/$$name > $(FUZZ_DIR)/$$name.log 2>&1; rc=$$?; \
	  execs=$$(sed -n 's/^stat::number_of_executed_units: *//p' $(FUZZ_DIR)/$$name.log); \
	  cov=$$(grep -o 'cov: [0-9]*' $(FUZZ_DIR)/$$name.log | tail -1); \
	  if [ $$rc -ne 0 ] || grep -q -E '^==[0-9]+== ?(ERROR|WARNING)|runtime error|deadly signal|uncaught|internal error escaped' $(FUZZ_DIR)/$$name.log; then \
	    status=1; found=$$((found + 1)); echo "$$name: FINDING after $${execs:-?} runs (see $(FUZZ_DIR)/$$name.log)"; \
	  else clean=$$((clean + 1)); echo "$$name: $${execs:-?} runs, $$cov, clean"; fi; \
	done; echo "fuzz: $$clean passed, $$found failed"; exit $$status

fuzz-ci:
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=15

# Distribution files in build/dist. The wheel is compiled in its own build folder (a full
# compile, not shared with make build), then `auditwheel repair` copies the shared libraries
# it needs beyond the manylinux set (HDF5, libcurl, libxml2, zstd and theirs) into
# kalvane.libs/ of the wheel and tags it with the oldest glibc its symbols allow.
DIST_DIR := build/dist
WHEEL_BUILD_DIR := build/wheel
wheel: deps-apt $(STAMP)-wheel
	rm -rf $(DIST_DIR)/raw $(DIST_DIR)/kalvane-*.whl
	$(PYTHON) -m pip wheel -q --no-build-isolation --no-deps -w $(DIST_DIR)/raw \
	  --config-settings=build-dir=$(WHEEL_BUILD_DIR) \
	  --config-settings=cmake.define.KALVANE_BUILD_TESTS=OFF .
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH $(PYTHON) -m auditwheel repair -w $(DIST_DIR) $(DIST_DIR)/raw/kalvane-*.whl
	@$(PYTHON) -m auditwheel show $(DIST_DIR)/kalvane-*manylinux*.whl | head -n 3
	@ls -l $(DIST_DIR)/kalvane-*manylinux*.whl

sdist: $(STAMP)-wheel
	rm -f $(DIST_DIR)/kalvane-*.tar.gz
	$(PYTHON) -m build --sdist --no-isolation --outdir $(DIST_DIR) .

# Installs the repaired wheel into a fresh virtual environment with only NumPy and reads
# structures with it; checks that every shared library it loads is either in the wheel or
# in the manylinux set (tests/wheel).
test-wheel: wheel sdist testdata
	KALVANE_TESTDATA=$(TESTDATA) KALVANE_DIST=$(CURDIR)/$(DIST_DIR) $(PYTHON) -m pytest -q -p no:cacheprovider tests/wheel

clean:
	rm -rf build
