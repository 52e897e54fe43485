# Sourced by the other scripts (from the repository root): how they configure a build tree.
#
# Every build goes through ccache. CCACHE_BASEDIR is this checkout's root, so ccache sees the
# paths inside it as relative ones and a fresh clone elsewhere reuses what another clone
# compiled; the compile lines carry no absolute paths of their own (tests/support/build_paths.h).
# The working directory stays out of the hash for the same reason (the debug information of a
# reused object names the directory it was first compiled in). Precompiled headers need the
# pch_defines and time_macros sloppiness to be cached at all. A cache hit still hashes every
# file the compile line reads, the precompiled header (some 170 MB) among them; the inode cache
# keeps that hash, so it is computed once a build and not once a source file.
export CCACHE_BASEDIR=$PWD
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_INODECACHE=1

# vyn_configure DIR BUILD_TYPE [CMAKE_ARGS...]
vyn_configure() {
  local dir=$1 type=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null
}
