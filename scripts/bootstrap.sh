#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh machine; does nothing
# for what is already there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

need_apt=()
dpkg -s libopenblas-openmp-dev >/dev/null 2>&1 || need_apt+=(libopenblas-openmp-dev)
[ -d /usr/include/gtest ] || need_apt+=(libgtest-dev)
command -v cmake >/dev/null 2>&1 || need_apt+=(cmake)
command -v c++ >/dev/null 2>&1 || need_apt+=(g++)
# The sanitizer run (make test-sanitize) needs the compiler's ASan and UBSan
# runtimes, which come with its support library package.
if command -v c++ >/dev/null 2>&1 && [ ! -e "$(c++ -print-file-name=libasan.so)" ]; then
  need_apt+=("libgcc-$(c++ -dumpversion | cut -d. -f1)-dev")
fi
if [ ${#need_apt[@]} -gt 0 ]; then
  echo "bootstrap: installing ${need_apt[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

py="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  echo "bootstrap: creating .venv"
  "$py" -m venv .venv
fi
if ! .venv/bin/python -c "import numpy, pytest" >/dev/null 2>&1; then
  echo "bootstrap: installing numpy and pytest into .venv"
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt
fi
