# Every target does its own set-up, so `make demo` and `make test` work on a fresh machine.
# Everything runs in a project-local virtual environment; the user's own Python is never touched.
VENV ?= .venv
BASE_PYTHON ?= python3
PYTHON := $(CURDIR)/$(VENV)/bin/python
APT_PACKAGES := build-essential pkg-config libzstd-dev zlib1g-dev libhdf5-dev libcurl4-openssl-dev \
                libxml2-dev libgtest-dev googletest
BUILD_DIR := build/py

.PHONY: setup deps-apt deps-pip build test test-cpp test-python demo bench clean dev test-dev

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

$(PYTHON):
	$(BASE_PYTHON) -m venv $(VENV)
	$(PYTHON) -m pip install -q --upgrade pip

deps-pip: $(PYTHON)
	$(PYTHON) -m pip install -q -r requirements-dev.txt

build: setup
	$(PYTHON) -m pip install -q --no-build-isolation --no-deps \
	  --config-settings=cmake.define.KALVANE_BUILD_TESTS=ON .

test-cpp:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j2

test-python:
	$(PYTHON) -m pytest -q tests/python

test: build
	$(MAKE) --no-print-directory test-cpp
	$(MAKE) --no-print-directory test-python

demo: build
	$(PYTHON) tools/demo.py

bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; $(PYTHON) $$b || exit 1; done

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

test-dev: dev
	ctest --test-dir $(DEV_DIR) --output-on-failure -j2
	PYTHONPATH=$(CURDIR)/$(DEV_DIR)/python $(PYTHON) -m pytest -q tests/python

clean:
	rm -rf build
