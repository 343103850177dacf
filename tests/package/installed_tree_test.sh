#!/usr/bin/env bash
# The installed tree as an integrator uses it: installs the build into a
# fresh prefix, builds plc_reader against it through the CMake package and
# through pkg-config, and runs both; plc-host finds the installed library.
#   installed_tree_test.sh BUILD_DIR WORK_DIR VERSION
set -euo pipefail
build=$1 work=$2 version=$3
src=$(cd "$(dirname "$0")/host" && pwd)
rm -rf "$work"
mkdir -p "$work/run"
prefix=$work/prefix
fail() { echo "installed_tree_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name PLC_Quelvarinto.so -print -quit)")
[[ -f $libdir/PLC_Quelvarinto.variables.csv ]] || fail "no listing beside the library"

reads_a_word() {  # runs a plc_reader in a folder of its own (it leaves retain files)
  local out
  out=$(cd "$work/run" && "$@") || fail "$* failed"
  [[ $out =~ ^RES0\.INSTANCE0\.OUT_T=(0|65535)\ at\ tick\ [0-9]+,\ library\ $version$ ]] || fail "$*: $out"
}

cmake -S "$src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DWANTED_VERSION="$version" >/dev/null
cmake --build "$work/cmake" >/dev/null
reads_a_word "$work/cmake/plc_reader"
if cmake -S "$src" -B "$work/cmake-newer" -DCMAKE_PREFIX_PATH="$prefix" -DWANTED_VERSION=999 >/dev/null 2>&1; then
  fail "find_package took version $version for 999"
fi

export PKG_CONFIG_PATH=$libdir/pkgconfig
[[ $(pkg-config --modversion PLC_Quelvarinto) == "$version" ]] || fail "pkg-config version"
listing=$(pkg-config --variable=variables_csv PLC_Quelvarinto)
# shellcheck disable=SC2046  # the flags are words
cc -std=c11 -Wall -Wextra -Werror -o "$work/plc_reader_pc" "$src/plc_reader.c" \
  -DPLC_VARIABLES_CSV="\"$listing\"" $(pkg-config --cflags --libs PLC_Quelvarinto)
LD_LIBRARY_PATH=$libdir reads_a_word "$work/plc_reader_pc"

[[ $("$prefix/bin/plc-host" --version) == "plc-host $version" ]] || fail "plc-host --version"
vars=$("$prefix/bin/plc-host" vars OUT_T) || fail "installed plc-host does not find the installed library"
[[ $vars == *RES0.INSTANCE0.OUT_T* ]] || fail "plc-host vars: $vars"
echo "installed tree: both hosts read OUT_T"
