# make test  - install what is missing, build, run the C++ and Python tests
# make build - install what is missing and build
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
VENV := .venv
PY := $(VENV)/bin/python

.PHONY: all bootstrap build test test-cpp test-python clean

all: build

bootstrap:
	@bash scripts/bootstrap.sh

build: bootstrap
	@cmake -S . -B $(BUILD_DIR) -DPython3_EXECUTABLE=$(abspath $(PY)) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) -- --no-print-directory

test-cpp: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-python: build
	@PYTHONPATH=$(abspath $(BUILD_DIR))/python:$(abspath frontend/python) \
	  $(PY) -m pytest -q tests/python; rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 5 ]

test: test-cpp test-python

clean:
	rm -rf $(BUILD_DIR)
