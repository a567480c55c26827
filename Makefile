# Every target does its own set-up, so `make demo` and `make test` work on a fresh machine.
# Everything runs in a project-local virtual environment; the user's own Python is never touched.
VENV ?= .venv
BASE_PYTHON ?= python3
PYTHON := $(CURDIR)/$(VENV)/bin/python
APT_PACKAGES := build-essential pkg-config libzstd-dev zlib1g-dev libhdf5-dev libcurl4-openssl-dev \
                libxml2-dev libgtest-dev googletest
BUILD_DIR := build/py
TESTDATA := $(CURDIR)/build/testdata
STAMP := build/.stamps/installed

.PHONY: setup deps-apt deps-pip build build-tests test test-cpp test-python testdata demo docs \
        bench clean dev test-dev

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
	cp $(DEV_DIR)/_kalvaner*.so $(DEV_DIR)/python/kalvane/

test-dev: dev testdata
	KALVANE_TESTDATA=$(TESTDATA) ctest --test-dir $(DEV_DIR) --output-on-failure -j2
	PYTHONPATH=$(CURDIR)/$(DEV_DIR)/python $(PYTHON) -m pytest -q -rs tests/python

clean:
	rm -rf build
