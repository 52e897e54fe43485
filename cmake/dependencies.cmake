# Third-party dependencies, as interface targets the rest of the build links:
#   vyn_sqlite3, nlohmann_json::nlohmann_json, vyn_gtest (GoogleTest with gmock), vyn_cli11,
#   vyn_utf8proc, vyn_tomlplusplus.
# Natively they are Debian's packages; the Windows cross-build supplies its own (see cmake/windows-deps.cmake).

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-deps.cmake)
  return()
endif()

# SQLite is linked statically (Debian's libsqlite3.a), so that no program pays for resolving
# it at start-up; sanitizer and fuzzer builds do the same.
find_package(SQLite3 REQUIRED)
find_library(VYN_SQLITE3_STATIC NAMES libsqlite3.a)
if(NOT VYN_SQLITE3_STATIC)
  message(FATAL_ERROR "libsqlite3.a is missing: run scripts/bootstrap")
endif()
find_package(Threads REQUIRED)
add_library(vyn_sqlite3 INTERFACE)
target_include_directories(vyn_sqlite3 INTERFACE ${SQLite3_INCLUDE_DIRS})
target_link_libraries(vyn_sqlite3 INTERFACE ${VYN_SQLITE3_STATIC} Threads::Threads
                      ${CMAKE_DL_LIBS} m)

find_package(nlohmann_json 3 REQUIRED)

find_package(GTest REQUIRED)
add_library(vyn_gtest INTERFACE)
target_link_libraries(vyn_gtest INTERFACE GTest::gtest GTest::gmock)

find_package(CLI11 CONFIG QUIET)
add_library(vyn_cli11 INTERFACE)
if(CLI11_FOUND)
  target_link_libraries(vyn_cli11 INTERFACE CLI11::CLI11)
endif()

# toml++ is used header-only (its default): Debian's shared library is not linked.
find_path(VYN_TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h)
if(NOT VYN_TOMLPLUSPLUS_INCLUDE_DIR)
  message(FATAL_ERROR "toml++ is missing (libtomlplusplus-dev): run scripts/bootstrap")
endif()
add_library(vyn_tomlplusplus INTERFACE)
target_include_directories(vyn_tomlplusplus SYSTEM INTERFACE ${VYN_TOMLPLUSPLUS_INCLUDE_DIR})
# toml++ writes floats through a stream at full precision (0.1 as 0.10000000000000001) unless
# told that std::to_chars handles them, as GCC's does since 11; then 0.1 stays 0.1.
target_compile_definitions(vyn_tomlplusplus INTERFACE TOML_FLOAT_CHARCONV=1)

find_path(VYN_UTF8PROC_INCLUDE_DIR utf8proc.h REQUIRED)
# Statically, like SQLite: the tool resolves nothing of it at start-up.
find_library(VYN_UTF8PROC_LIBRARY NAMES libutf8proc.a utf8proc REQUIRED)
add_library(vyn_utf8proc INTERFACE)
target_include_directories(vyn_utf8proc INTERFACE ${VYN_UTF8PROC_INCLUDE_DIR})
target_link_libraries(vyn_utf8proc INTERFACE ${VYN_UTF8PROC_LIBRARY})
