# Precompiled headers for the test and tool targets: the third-party headers they all parse
# (GoogleTest, nlohmann/json, CLI11) and the standard headers most of their sources include.
# Only angle-bracket headers go in, so the generated prefix header reads the same in every
# checkout and a compiler cache can share the precompiled header between them.

set(VYN_PCH_STD <algorithm> <atomic> <chrono> <cstdint> <cstdio> <expected> <filesystem>
                <fstream> <functional> <map> <optional> <string> <string_view> <thread>
                <vector>)

# vyn_precompile(<target> [GTEST] [JSON] [CLI11])
function(vyn_precompile target)
  cmake_parse_arguments(PARSE_ARGV 1 with "GTEST;JSON;CLI11" "" "")
  set(headers ${VYN_PCH_STD})
  if(with_GTEST)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  if(with_JSON)
    list(APPEND headers <nlohmann/json.hpp>)
  endif()
  if(with_CLI11)
    list(APPEND headers <CLI/CLI.hpp>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
