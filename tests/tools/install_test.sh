#!/bin/sh
# Installs the build tree into a temporary prefix, builds examples/embed.c against the
# installed tree with CMake's find_package and with pkg-config, and runs both builds on a
# small generated catalog: each must print the reference the excerpt was cut from first.
# A small C program linked with the installed catalog library (pkg-config) reads the
# catalog's statistics, another one with the audio library fingerprints a recording.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR GENERATOR
set -eu
build=$1 src=$2 gen=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for f in lib/libkestro_tonvalematch.so lib/libkestro_manager.so include/kestro_tonvalematch.h \
         include/kestro_manager.h bin/tonvale lib/cmake/kestro_tonvalematch/kestro_tonvalematch-config.cmake \
         lib/libkestro_catalog.so include/kestro_catalog.h lib/pkgconfig/kestro_tonvalematch.pc \
         lib/pkgconfig/kestro_catalog.pc lib/libkestro_audio.so include/kestro_audio.h lib/pkgconfig/kestro_audio.pc; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

# find_package(kestro_tonvalematch) with the imported targets.
cmake -S "$src/examples" -B "$work/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 \
  || { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/with-cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

# pkg-config, as a Makefile would do it.
PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs kestro_tonvalematch)
cc -std=c11 -Wall -Wextra -Werror "$src/examples/embed.c" $flags -Wl,-rpath,"$prefix/lib" -o "$work/embed-pc"
cat >"$work/count.c" <<'EOF'
#include <stdio.h>
#include "kestro_catalog.h"
int main(int argc, char** argv) {
    kestro_catalog* catalog = NULL;
    kestro_catalog_stats* stats = NULL;
    kestro_catalog_error error;
    if (argc < 2 || kestro_catalog_open(argv[1], KESTRO_CATALOG_OPEN_READONLY, &catalog, &error) != 0) return 1;
    if (kestro_catalog_stats_get(catalog, &stats, &error) != 0) return 1;
    printf("%llu\n", (unsigned long long)stats->references);
    kestro_catalog_stats_free(stats);
    kestro_catalog_close(catalog);
    return 0;
}
EOF
cc -std=c11 -Wall -Wextra -Werror "$work/count.c" $(pkg-config --cflags --libs kestro_catalog) \
  -Wl,-rpath,"$prefix/lib" -o "$work/count"
# The same program through the package's catalog component; a component the package lacks
# fails find_package. The libraries link their own dependencies: the installed package
# names no SQLite or expat.
component_project() {
  mkdir -p "$work/$1"
  printf '%s\n' "cmake_minimum_required(VERSION 3.16)" "project(count C)" \
    "find_package(kestro_tonvalematch 3.10 REQUIRED COMPONENTS $2)" \
    "add_executable(count $work/count.c)" "target_link_libraries(count PRIVATE kestro::catalog)" \
    >"$work/$1/CMakeLists.txt"
  cmake -S "$work/$1" -B "$work/$1/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/$1.log" 2>&1 &&
    cmake --build "$work/$1/build" >>"$work/$1.log" 2>&1
}
component_project count-cmake "catalog manager" || { cat "$work/count-cmake.log"; exit 1; }
if component_project count-absent "catalog nosuch"; then
  echo "find_package with a component the package lacks succeeded"; exit 1
fi
if grep -il 'sqlite\|expat' "$prefix"/lib/cmake/kestro_tonvalematch/*.cmake "$prefix"/lib/pkgconfig/*.pc; then
  echo "the installed package names a dependency the libraries link themselves"; exit 1
fi

# A small catalog made with the installed tool, and one clean excerpt of it.
mkdir "$work/data"
"$gen" "$work/data" --references 40 >/dev/null
"$prefix/bin/tonvale" catalog import "$work/data/catalog.db" "$work/data/references.jsonl" --progress none
want=$(awk -F'\t' '$1 == "clean-1" { print $2 }' "$work/data/expected.tsv")
for embed in "$work/with-cmake/embed" "$work/embed-pc"; do
  out=$("$embed" "$work/data/catalog.db" "$work/data/clean-1.fp" demo)
  first=$(printf '%s\n' "$out" | awk -F'\t' 'NR == 1 { print $2 }')
  if [ "$first" != "$want" ]; then
    echo "$embed: expected $want first, got:"
    printf '%s\n' "$out"
    exit 1
  fi
done
# A catalog that cannot be opened: exit 3 and the catalog's message.
if out=$("$work/embed-pc" "$work/absent.db" "$work/data/clean-1.fp" demo 2>&1); then
  echo "embed with a missing catalog succeeded: $out"; exit 1
fi
case $out in *absent.db*) ;; *) echo "embed with a missing catalog: no message naming it: $out"; exit 1 ;; esac
for count in "$work/count" "$work/count-cmake/build/count"; do
  references=$("$count" "$work/data/catalog.db")
  [ "$references" = 40 ] || { echo "$count: expected 40 references, read '$references'"; exit 1; }
done
# The audio library through pkg-config: the sub-fingerprints of a generated recording, as
# many as the installed tool prints for it.
cat >"$work/frames.c" <<'EOF'
#include <stdio.h>
#include "kestro_audio.h"
int main(int argc, char** argv) {
    kestro_audio_result* result = NULL;
    kestro_audio_error error;
    if (argc < 2 || kestro_audio_fingerprint_file(argv[1], NULL, &result, &error) != 0) return 1;
    printf("%u\n", result->fingerprints[0].frame_count);
    kestro_audio_result_free(result);
    return 0;
}
EOF
cc -std=c11 -Wall -Wextra -Werror "$work/frames.c" $(pkg-config --cflags --libs kestro_audio) \
  -Wl,-rpath,"$prefix/lib" -o "$work/frames"
sox -R -n -r 22050 -c 1 "$work/tone.wav" synth 5 sine 300-900
frames=$("$work/frames" "$work/tone.wav")
tool=$("$prefix/bin/tonvale" fingerprint "$work/tone.wav" | cut -d, -f1)
[ -n "$frames" ] && [ "$frames" = "$tool" ] || { echo "audio library: $frames frames, the tool says $tool"; exit 1; }
echo "installed tree: find_package and pkg-config builds of embed.c match $want; the catalog and audio libraries read it"
