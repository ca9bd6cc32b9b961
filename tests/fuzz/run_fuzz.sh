#!/usr/bin/env bash
# Runs one fuzz target for a fixed time on a scratch copy of its corpus, so that the run can
# grow the corpus without touching the tree. A crash, leak or timeout fails the test; the
# input that caused it is left in the scratch folder's artifacts and printed.
#   run_fuzz.sh FUZZER CORPUS SECONDS   (CORPUS.dict, when there is one, is the dictionary)
set -uo pipefail
fuzzer=$1
corpus=$2
seconds=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/mp_fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
cp "$corpus"/* "$work/corpus/" 2>/dev/null
# A target's dictionary (corpus/<name>.dict) holds the words its inputs are made of.
dict=()
[ -f "${corpus%/}.dict" ] && dict=(-dict="${corpus%/}.dict")
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
    "${dict[@]}" -artifact_prefix="$work/artifacts/" "$work/corpus" 2>"$work/log"
status=$?
grep -E '^(stat::|#[0-9]+.*DONE)' "$work/log"
if [ $status -ne 0 ]; then
    tail -60 "$work/log"
    for f in "$work"/artifacts/*; do
        [ -f "$f" ] && echo "input $(basename "$f"): $(od -An -tx1 -v "$f" | tr -d '\n' | head -c 2000)"
    done
fi
exit $status
