# Sourced by the other scripts (from the repository root): how they configure a build tree.
#
# Every build goes through ccache. CCACHE_BASEDIR is this checkout's root, so ccache sees the
# paths inside it as relative ones and a fresh clone elsewhere reuses what another clone
# compiled; the compile lines carry no absolute paths of their own (tests/support/build_paths.h).
# The working directory stays out of the hash for the same reason (the debug information of a
# reused object names the directory it was first compiled in). A cache hit hashes every header
# the source includes; the inode cache keeps those hashes, so a header is read once a build.
#
# No precompiled headers: behind ccache they were a loss. Measured on 2 cores, a build with
# an empty cache took 385 s with them and 366 s without; with a warm cache every object still
# hashed the 170 MB header, 16 s a build against 9 s without.
export CCACHE_BASEDIR=$PWD
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=include_file_mtime,include_file_ctime
export CCACHE_INODECACHE=1

# vyn_configure DIR BUILD_TYPE [CMAKE_ARGS...]
vyn_configure() {
  local dir=$1 type=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null
}
