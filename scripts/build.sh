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
  cmake --preset "$preset" >/dev/null
  local target_args=()
  [ $# -gt 0 ] && target_args=(--target "$@")
  local steps
  steps=$(cmake --build --preset "$preset" "${target_args[@]}" -- -n 2>/dev/null | grep -c '^\[' || true)
  if [ "${steps:-0}" -gt 0 ]; then
    echo "build ($preset): $steps steps on ${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} jobs; a first build takes a while," \
         "later ones come mostly from ccache ($CCACHE_DIR)" >&2
  fi
  cmake --build --preset "$preset" "${target_args[@]}"
}
