#!/usr/bin/env bash
# Installs the release build in build/ into a temporary prefix, builds
# examples/query.c against the installation twice (pkg-config and a CMake
# project calling find_package) and runs both against the local warehouse
# from a directory of their own, without LD_LIBRARY_PATH. Neither the hosts
# nor the installed library may resolve a library inside the build tree or
# .venv, and the library must carry its versioned SONAME and a RUNPATH
# relative to itself only.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
unset LD_LIBRARY_PATH

tmp=$(mktemp -d)
source scripts/warehouse.sh
trap 'stop_local_warehouse; rm -rf "$tmp"' EXIT

fail() { echo "install test: $*" >&2; exit 1; }

prefix="$tmp/prefix"
cmake --install build --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
version=$(pkg-config --modversion quillmarsh_sql_kernel)
library="$prefix/lib/libquillmarsh_sql_kernel.so.${version%%.*}"
[ -f "$library" ] || fail "no $library after the install"

dynamic=$(objdump -p "$library")
soname=$(awk '$1 == "SONAME" { print $2 }' <<< "$dynamic")
[ "$soname" = "$(basename "$library")" ] || fail "SONAME is '$soname', expected $(basename "$library")"
runpath=$(awk '$1 == "RUNPATH" || $1 == "RPATH" { print $2 }' <<< "$dynamic")
IFS=: read -ra entries <<< "$runpath"
for e in "${entries[@]}"; do
  case "$e" in
    '$ORIGIN' | '$ORIGIN/'*) ;;
    *) fail "the installed library's RUNPATH '$runpath' holds '$e', which is not relative to \$ORIGIN" ;;
  esac
done

echo "== install test: building examples/query.c with pkg-config"
libdir=$(pkg-config --variable=libdir quillmarsh_sql_kernel)
# shellcheck disable=SC2046 # the flags are words
cc -std=c11 -Wall -Wextra -Werror examples/query.c $(pkg-config --cflags --libs quillmarsh_sql_kernel) \
  -Wl,-rpath,"$libdir" -o "$tmp/query-pkg-config"

echo "== install test: building examples/query.c with CMake (find_package)"
cmake -S examples/host -B "$tmp/host-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/host-build" >/dev/null
cp "$tmp/host-build/query" "$tmp/query-cmake"

# What the sample query prints from its schema line to the end.
expected="schema:
  order_id: i (nullable)
  customer: u (nullable)
  product: u (nullable)
  quantity: i (nullable)
  price: d:10,2 (nullable)
  ordered_at: tsu:Etc/UTC (nullable)
batch 0: 3 rows
  101 | Ada Moreau | Notebook, dotted | 4 | 6.50 | 2024-05-02 09:15:00 Etc/UTC
  103 | Chen Lindqvist | Stapler | 2 | 12.00 | 2024-05-05 11:05:00 Etc/UTC
  105 | Bram Okafor | Notebook, dotted | 10 | 6.50 | 2024-05-07 08:00:00 Etc/UTC
3 rows
closed"

start_local_warehouse
mkdir "$tmp/elsewhere"
for host in query-pkg-config query-cmake; do
  resolved=$(ldd "$tmp/$host" "$library")
  if grep -F -e "=> $root/build" -e "=> $root/.venv" -e "not found" <<< "$resolved"; then
    fail "$host: the libraries above resolve inside the build tree or .venv, or not at all"
  fi
  got=$(cd "$tmp/elsewhere" && "$tmp/$host" "$sample_sql" 2 | sed -n '/^schema:$/,$p')
  [ "$got" = "$expected" ] || fail "$host printed
$got
expected
$expected"
  echo "== install test: $host ran from another directory against the installed library"
done
echo "install test: 2 passed, 0 failed"
