#!/usr/bin/env bash
# scripts/regen-ptx.sh over a small tree of programs of its own, with a
# stand-in compiler (no CUDA toolkit needed): it makes a file per program
# with the record of its sources, --check names exactly the files a change
# made stale (a program, a header two includes deep, an edited PTX, a new
# program, a removed one), and a run compiles only those.
#   regen-ptx-test.sh <scripts/regen-ptx.sh>
set -euo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/gpgpu" "$tree/ip/one" "$tree/ip/two"
cp "$script" "$tree/scripts/regen-ptx.sh"

# The stand-in: PTX naming its source, then the files it was given to read
# (the folder it runs in) with their text; each call logged with its folder.
cat >"$work/nvcc" <<'NVCC'
#!/usr/bin/env bash
set -eu
out= src= args="$*"
while [ $# -gt 0 ]; do
  case $1 in -o) out=$2; shift ;; *.cu) src=$1 ;; esac
  shift
done
echo "$PWD $args $src" >>"$NVCC_LOG"
{
  echo "// stand-in PTX of $src"
  echo ".visible .entry k("
  echo ")"
  find . -type f | sort | tr '\n' ' '
  echo
  find . -type f | sort | xargs cat
} >"$out"
NVCC
chmod +x "$work/nvcc"
export VELURA_NVCC=$work/nvcc NVCC_LOG=$work/log

echo '__global__ void convert() {}' >"$tree/gpgpu/CudaConvert.cu"
echo '// records' >"$tree/gpgpu/Records.cuh"
printf '#include "gpgpu/Records.cuh"\n// helper\n' >"$tree/ip/one/Helper.cuh"
printf '#include "Helper.cuh"\n__global__ void a() {}\n' >"$tree/ip/one/A.cu"
printf '#include "gpgpu/Records.cuh"\n__global__ void b() {}\n' >"$tree/ip/two/B.cu"
printf '__global__ void c() {}\n' >"$tree/ip/two/C.cu"

fail() { echo "FAILED: $*" >&2; exit 1; }
regen() { : >"$NVCC_LOG"; "$tree/scripts/regen-ptx.sh" "$@" >/dev/null; }
compiled() { awk '{sub(/\.cu$/, ".ptx", $NF); print $NF}' "$NVCC_LOG" | sort | tr '\n' ' '; }
# The stale files --check names (sorted), and its exit status.
check() {
  local rc=0 out
  out=$("$tree/scripts/regen-ptx.sh" --check) || rc=$?
  echo "$rc $(sed -n 's/^stale: \([^:]*\):.*/\1/p' <<<"$out" | sort | tr '\n' ' ')"
}

[ "$(check)" = "1 gpgpu/CudaConvert.ptx ip/one/A.ptx ip/two/B.ptx ip/two/C.ptx " ] || fail "missing files: $(check)"
regen
[ "$(compiled)" = "gpgpu/CudaConvert.ptx ip/one/A.ptx ip/two/B.ptx ip/two/C.ptx " ] || fail "first run: $(compiled)"
[ "$(check)" = "0 " ] || fail "after the first run: $(check)"

# The record: source, inputs as found (beside the includer, then from the
# top), options; the compiler ran on a copy outside the tree.
a=$tree/ip/one/A.ptx
grep -qx '// source: ip/one/A.cu' "$a" || fail "source line"
grep -qx '// inputs: ip/one/A.cu ip/one/Helper.cuh gpgpu/Records.cuh' "$a" || fail "inputs: $(grep inputs "$a")"
grep -qx '// options: -ptx -arch=compute_75 -fmad=false -Werror all-warnings -I.' "$a" || fail "options line"
grep -qx '// stand-in PTX of ip/one/A.cu' "$a" || fail "the compiler's text follows the record"
grep -qx './gpgpu/Records.cuh ./ip/one/A.cu ./ip/one/Helper.cuh ' "$a" || fail "the compiler was given: $(sed -n 10p "$a")"
! grep -q "^$tree " "$NVCC_LOG" || fail "the compiler ran in the checkout"
[ "$(sed -n 7p "$a")" = "// stand-in PTX of ip/one/A.cu" ] || fail "record length"

# A header two includes deep makes both its programs stale, and only them.
echo '// records, changed' >"$tree/gpgpu/Records.cuh"
[ "$(check)" = "1 ip/one/A.ptx ip/two/B.ptx " ] || fail "header change: $(check)"
regen
[ "$(compiled)" = "ip/one/A.ptx ip/two/B.ptx " ] || fail "rebuilt after the header change: $(compiled)"
[ "$(check)" = "0 " ] || fail "after the header change: $(check)"
grep -qx '// records, changed' "$a" || fail "A was compiled from the old header"

# A program's own text.
echo '// more' >>"$tree/ip/two/C.cu"
[ "$(check)" = "1 ip/two/C.ptx " ] || fail "program change: $(check)"
regen

# An edited PTX body, with the record untouched.
sed -i 's/^)$/) \/\/ edited/' "$tree/ip/two/C.ptx"
out=$("$tree/scripts/regen-ptx.sh" --check || true)
grep -q '^stale: ip/two/C.ptx: its PTX was edited$' <<<"$out" || fail "hand edit: $out"
regen
[ "$(compiled)" = "ip/two/C.ptx " ] || fail "rebuilt after the edit: $(compiled)"

# A new program without its file; a removed program's file left behind.
printf '__global__ void d() {}\n' >"$tree/ip/two/D.cu"
rm "$tree/ip/one/A.cu"
out=$("$tree/scripts/regen-ptx.sh" --check || true)
grep -q '^stale: ip/two/D.ptx: missing$' <<<"$out" || fail "new program: $out"
grep -q '^stale: ip/one/A.ptx: no ip/one/A.cu$' <<<"$out" || fail "removed program: $out"

# An include the tree does not hold stops the run, and nothing is written.
rm "$tree/ip/one/A.ptx"
printf '#include "gpgpu/Gone.cuh"\n' >>"$tree/ip/two/C.cu"
before=$(cat "$tree/ip/two/C.ptx")
: >"$NVCC_LOG"
if "$tree/scripts/regen-ptx.sh" >/dev/null 2>&1; then fail "a missing include was accepted"; fi
[[ "$(compiled)" != *C.ptx* ]] || fail "C compiled without its include"
[ "$(cat "$tree/ip/two/C.ptx")" = "$before" ] || fail "C's file was rewritten"
echo "regen-ptx.sh: every case passed"
