#!/usr/bin/env bash
# fuzz.sh TARGET [SECONDS]: builds the fuzz targets with clang (32-bit,
# AddressSanitizer + UndefinedBehaviorSanitizer + libFuzzer) and runs one,
# seeded from fuzz/seeds/TARGET when that folder exists.
set -euo pipefail
cd "$(dirname "$0")/.."
target="$1"; secs="${2:-60}"
bash scripts/setup.sh clang libclang-rt-14-dev
cmake -S . -B build/fuzz-$target -DCMAKE_BUILD_TYPE=Sanitize -DKWEL_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz-$target -j "${JOBS:-$(nproc)}" --target "$target"
corpus="build/fuzz-$target/corpus"
mkdir -p "$corpus"
seeds=()
[ -d "fuzz/seeds/$target" ] && seeds=("fuzz/seeds/$target")
"build/fuzz-$target/bin/$target" -max_total_time="$secs" "$corpus" "${seeds[@]}"
