# Sourced by the scripts that build: qorv_build PRESET [TARGET...] configures
# the preset and builds the targets (all of them when none are named).
#
# ccache is on for every preset; base_dir and no hashing of the build
# directory let clones of the tree at other paths share its hits.
# CMAKE_BUILD_PARALLEL_LEVEL (cmake's own variable) sets the number of
# compile jobs; by default one per core.

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/qorv-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$(pwd)")}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Ninja's progress line: finished/total steps, percent and elapsed seconds.
export NINJA_STATUS=${NINJA_STATUS:-"[%f/%t %p %es] "}

qorv_build() {
  local preset=$1
  shift
  local configured dir
  configured=$(cmake --preset "$preset") || return
  dir=$(sed -n 's/^-- Build files have been written to: //p' <<<"$configured")
  local steps
  steps=$(qorv_build_steps "$dir" "$@")
  if [ "${steps:-0}" -gt 0 ]; then
    echo "build ($preset): $steps steps on ${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} jobs; a first build takes a while," \
         "later ones come mostly from ccache ($CCACHE_DIR)" >&2
  fi
  local target_args=()
  [ $# -gt 0 ] && target_args=(--target "$@")
  cmake --build --preset "$preset" "${target_args[@]}"
}

# qorv_build_steps DIR [TARGET...]: how many steps ninja will run in the
# configured build DIR for the targets. A dry run of the build's own
# manifest stops at the re-check of the source globs (it would have to run
# it to know what follows), so the dry run reads a manifest that includes
# it; configuring has just re-read the globs.
qorv_build_steps() {
  local dir=$1
  shift
  local ninja manifest
  ninja=$(sed -n 's/^CMAKE_MAKE_PROGRAM:FILEPATH=//p' "$dir/CMakeCache.txt" 2>/dev/null)
  [ -n "$ninja" ] && [ -f "$dir/build.ninja" ] || return 0
  manifest=$(mktemp)
  echo "include build.ninja" >"$manifest"
  NINJA_STATUS="[step] " "$ninja" -C "$dir" -f "$manifest" -n "$@" 2>/dev/null | grep -c '^\[step\] ' || true
  rm -f "$manifest"
}
