#!/usr/bin/env bash
# Regenerates the committed seed inputs from the real writers: builds the replay targets
# (default preset) and has each write its seeds into fuzz/corpus/<target>/. Files whose names
# start with "regression-" are inputs that once found a bug and are kept as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target records_fuzzer dispatch_fuzzer transport_fuzzer image_fuzzer ring_fuzzer
for target in records_fuzzer dispatch_fuzzer transport_fuzzer image_fuzzer ring_fuzzer; do
  rm -f fuzz/corpus/$target/seed-*
  "build/default/fuzz/$target" --write-seeds "fuzz/corpus/$target"
done
