#!/usr/bin/env bash
# The CUDA programs' PTX is kept in the repository beside each program
# (gpgpu/CudaConvert.ptx, ip/<family>/<Name>.ptx next to <Name>.cu), so that
# every build embeds the same modules whether or not its machine has nvcc.
# This script makes those files with nvcc and checks them against their
# sources.
#   scripts/regen-ptx.sh           compile the programs whose stored file is stale
#   scripts/regen-ptx.sh --all     compile every program
#   scripts/regen-ptx.sh --check   name the stale, missing or edited files; exit 1 if any
# nvcc is $VELURA_NVCC, else nvcc on the PATH, else /usr/local/cuda/bin/nvcc.
#
# Each stored file opens with comment lines recording its source, the files
# the source includes (ours, found as nvcc finds them), the options and a
# SHA-256 digest of those options and files' texts; a second digest covers the
# PTX below, so that a hand edit shows too. A source change, a header change
# or an options change makes the recorded digest differ from the one the
# sources give now.
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export LC_ALL=C

# As everywhere in the build, no multiply-add is fused.
options=(-ptx -arch=compute_75 -fmad=false -Werror all-warnings -I.)

mode=stale
case "${1:-}" in
  "") ;;
  --all) mode=all ;;
  --check) mode=check ;;
  *) echo "usage: $0 [--all | --check]" >&2; exit 2 ;;
esac

programs() { { echo gpgpu/CudaConvert.cu; ls ip/*/*.cu; } | sort; }

# The files a source includes through quoted #include lines, each once,
# depth first: a name is looked up beside the including file, then from the
# repository's top (the -I. above). System headers (<...>) are not ours.
declare -A seen
collect() {
  local file=$1 dir name
  [ -n "${seen[$file]:-}" ] && return
  seen[$file]=1
  echo "$file"
  dir=$(dirname "$file")
  while IFS= read -r name; do
    if [ -f "$dir/$name" ]; then
      collect "$(realpath --relative-to=. "$dir/$name")"
    elif [ -f "$name" ]; then
      collect "$name"
    else
      echo "regen-ptx: $file includes \"$name\", which is not in the repository" >&2
      exit 1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
}
inputs() { seen=(); collect "$1"; }

# The digest of the options and every input: each file by name and length,
# then its text, so that moving text between files changes it too.
source_digest() {
  local f
  {
    printf 'options %s\n' "${options[*]}"
    for f in "$@"; do
      printf 'file %s %s\n' "$f" "$(wc -c <"$f")"
      cat "$f"
    done
  } | sha256sum | cut -d' ' -f1
}

header_lines=6
stored_of() { echo "${1%.cu}.ptx"; }
field() { sed -n "s|^// $2: ||p" "$1" | head -n 1; }
body_digest() { tail -n +$((header_lines + 1)) "$1" | sha256sum | cut -d' ' -f1; }

# Why a stored file does not hold its program's current PTX (nothing: it does).
stale_reason() {
  local cu=$1 ptx digest list files
  ptx=$(stored_of "$cu")
  [ -f "$ptx" ] || { echo "missing"; return; }
  list=$(inputs "$cu")
  mapfile -t files <<<"$list"
  digest=$(source_digest "${files[@]}")
  [ "$(field "$ptx" sources-sha256)" = "$digest" ] || { echo "its sources or options changed"; return; }
  [ "$(field "$ptx" ptx-sha256)" = "$(body_digest "$ptx")" ] || { echo "its PTX was edited"; return; }
}

find_nvcc() {
  local n=${VELURA_NVCC:-}
  [ -n "$n" ] || n=$(command -v nvcc || true)
  [ -n "$n" ] || [ ! -x /usr/local/cuda/bin/nvcc ] || n=/usr/local/cuda/bin/nvcc
  if [ -z "$n" ] || [ ! -x "$n" ]; then
    echo "regen-ptx: nvcc not found (set VELURA_NVCC): the stored PTX cannot be made here" >&2
    exit 1
  fi
  echo "$n"
}

if [ "$mode" = check ]; then
  bad=0
  for cu in $(programs); do
    why=$(stale_reason "$cu")
    if [ -n "$why" ]; then
      echo "stale: $(stored_of "$cu"): $why"
      bad=1
    fi
  done
  # A stored file whose program is gone would be embedded by nobody.
  for ptx in gpgpu/*.ptx ip/*/*.ptx; do
    [ -e "$ptx" ] || continue
    [ -f "${ptx%.ptx}.cu" ] || { echo "stale: $ptx: no ${ptx%.ptx}.cu"; bad=1; }
  done
  if [ "$bad" = 1 ]; then
    echo "regenerate them with scripts/regen-ptx.sh (needs nvcc) and commit them"
    exit 1
  fi
  echo "every stored PTX file matches its sources ($(programs | wc -l) programs)"
  exit 0
fi

nvcc=$(find_nvcc)
tmp=$(mktemp -d)
# nvcc names a program's internal functions after the full path of its
# source: each program is compiled from a copy of its inputs in one fixed
# folder, so that every checkout makes the same files (and an input missing
# from the recorded list fails to compile). One run at a time holds it.
stage=/tmp/velura-regen-ptx
exec 9>"$stage.lock"
flock 9
trap 'rm -rf "$tmp" "$stage"' EXIT
made=0
for cu in $(programs); do
  if [ "$mode" = stale ] && [ -z "$(stale_reason "$cu")" ]; then
    continue
  fi
  ptx=$(stored_of "$cu")
  echo "compiling $cu"
  list=$(inputs "$cu")
  mapfile -t files <<<"$list"
  rm -rf "$stage"
  for f in "${files[@]}"; do
    mkdir -p "$stage/$(dirname "$f")"
    cp "$f" "$stage/$f"
  done
  (cd "$stage" && "$nvcc" "${options[@]}" "$cu" -o "$tmp/body.ptx")
  {
    echo "// Generated by scripts/regen-ptx.sh from $cu with nvcc; do not edit."
    echo "// source: $cu"
    echo "// inputs: ${files[*]}"
    echo "// options: ${options[*]}"
    echo "// sources-sha256: $(source_digest "${files[@]}")"
    echo "// ptx-sha256: $(sha256sum <"$tmp/body.ptx" | cut -d' ' -f1)"
    cat "$tmp/body.ptx"
  } >"$tmp/stored.ptx"
  # Replaced only when it changed, so that an unchanged program rebuilds nothing.
  if ! cmp -s "$tmp/stored.ptx" "$ptx"; then
    mv "$tmp/stored.ptx" "$ptx"
    made=$((made + 1))
  fi
done
echo "regen-ptx: $made stored PTX file(s) written"
