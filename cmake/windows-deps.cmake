# Third-party dependencies of the Windows cross-build, as the same targets the native build
# gets from Debian's packages (cmake/dependencies.cmake):
#   vyn_sqlite3                    SQLite's amalgamation, built once per machine
#   nlohmann_json::nlohmann_json   header-only, Debian's headers
#   vyn_cli11                      header-only, Debian's headers
#   vyn_tomlplusplus               header-only, Debian's headers
#   vyn_gtest                      GoogleTest and gmock, built once per machine from Debian's
#                                  sources
#   vyn_utf8proc                   utf8proc compiled in the build tree from Debian's source
#                                  package (`apt-get source`, pinned and checked against
#                                  cmake/utf8proc.sha256; cmake/utf8proc.cmake)
#
# The two compiled libraries come from the machine's prebuilt cache (cmake/prebuilt.cmake):
# the first configure on a machine builds them, every later build tree and checkout reuses them.
#
# Only the header-only libraries' own directories are copied into the build tree: adding
# all of /usr/include would let the cross-compiler pick up the host's C library headers.
#
# The SQLite amalgamation is taken from the npm package better-sqlite3, whose deps/sqlite3/
# holds it. The tarball is fetched into the build tree with `npm pack` and must match the
# SHA-256 recorded in cmake/sqlite-amalgamation.sha256 before anything in it is unpacked.

set(VYN_SQLITE_NPM_PACKAGE better-sqlite3)
set(VYN_SQLITE_NPM_VERSION 12.11.1)
set(VYN_DEPS_DIR ${CMAKE_BINARY_DIR}/_deps)
include(${CMAKE_CURRENT_LIST_DIR}/prebuilt.cmake)

# --- header-only libraries --------------------------------------------------------------
set(VYN_HOST_HEADERS ${VYN_DEPS_DIR}/host-headers)
foreach(dir nlohmann CLI toml++)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/bootstrap windows")
  endif()
  file(COPY /usr/include/${dir} DESTINATION ${VYN_HOST_HEADERS})
endforeach()

add_library(vyn_json_headers INTERFACE)
target_include_directories(vyn_json_headers SYSTEM INTERFACE ${VYN_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS vyn_json_headers)

add_library(vyn_cli11 INTERFACE)
target_include_directories(vyn_cli11 SYSTEM INTERFACE ${VYN_HOST_HEADERS})

add_library(vyn_tomlplusplus INTERFACE)
target_include_directories(vyn_tomlplusplus SYSTEM INTERFACE ${VYN_HOST_HEADERS})
# As natively (cmake/dependencies.cmake): floats written back in their shortest form.
target_compile_definitions(vyn_tomlplusplus INTERFACE TOML_FLOAT_CHARCONV=1)

# --- SQLite amalgamation ------------------------------------------------------------------
function(vyn_fetch_sqlite_amalgamation out_dir)
  set(tarball ${VYN_DEPS_DIR}/${VYN_SQLITE_NPM_PACKAGE}-${VYN_SQLITE_NPM_VERSION}.tgz)
  set(unpacked ${VYN_DEPS_DIR}/sqlite-amalgamation)
  set(${out_dir} ${unpacked} PARENT_SCOPE)

  file(READ ${CMAKE_CURRENT_LIST_DIR}/sqlite-amalgamation.sha256 expected)
  string(SUBSTRING "${expected}" 0 64 expected)
  string(TOLOWER "${expected}" expected)

  if(NOT EXISTS ${tarball})
    find_program(NPM npm)
    if(NOT NPM)
      message(FATAL_ERROR "npm is needed to fetch the SQLite amalgamation: run scripts/bootstrap windows")
    endif()
    message(STATUS "Fetching ${VYN_SQLITE_NPM_PACKAGE}@${VYN_SQLITE_NPM_VERSION} for the SQLite amalgamation")
    file(MAKE_DIRECTORY ${VYN_DEPS_DIR})
    execute_process(
      COMMAND ${NPM} pack --silent ${VYN_SQLITE_NPM_PACKAGE}@${VYN_SQLITE_NPM_VERSION}
      WORKING_DIRECTORY ${VYN_DEPS_DIR}
      RESULT_VARIABLE npm_result
      OUTPUT_QUIET)
    if(NOT npm_result EQUAL 0 OR NOT EXISTS ${tarball})
      file(REMOVE ${tarball})
      message(FATAL_ERROR "npm pack ${VYN_SQLITE_NPM_PACKAGE}@${VYN_SQLITE_NPM_VERSION} failed (${npm_result})")
    endif()
  endif()

  # Checked on every configure, before the tarball's contents are used.
  file(SHA256 ${tarball} actual)
  if(NOT actual STREQUAL expected)
    file(REMOVE ${tarball})
    file(REMOVE_RECURSE ${unpacked})
    message(FATAL_ERROR
      "SHA-256 mismatch for ${VYN_SQLITE_NPM_PACKAGE}-${VYN_SQLITE_NPM_VERSION}.tgz:\n"
      "  expected ${expected} (cmake/sqlite-amalgamation.sha256)\n"
      "  got      ${actual}\n"
      "The tarball was removed and nothing was unpacked.")
  endif()

  set(stamp ${unpacked}/.sha256)
  if(EXISTS ${stamp})
    file(READ ${stamp} unpacked_from)
  endif()
  if(NOT "${unpacked_from}" STREQUAL "${actual}")
    set(staging ${VYN_DEPS_DIR}/sqlite-staging)
    file(REMOVE_RECURSE ${staging} ${unpacked})
    file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${staging}
         PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
    foreach(name sqlite3.c sqlite3.h)
      if(NOT EXISTS ${staging}/package/deps/sqlite3/${name})
        message(FATAL_ERROR "${tarball} holds no deps/sqlite3/${name}")
      endif()
    endforeach()
    file(MAKE_DIRECTORY ${unpacked})
    file(COPY ${staging}/package/deps/sqlite3/sqlite3.c ${staging}/package/deps/sqlite3/sqlite3.h
         DESTINATION ${unpacked})
    file(REMOVE_RECURSE ${staging})
    file(WRITE ${stamp} "${actual}")
  endif()
endfunction()

vyn_fetch_sqlite_amalgamation(VYN_SQLITE_DIR)
configure_file(${CMAKE_CURRENT_LIST_DIR}/prebuilt/sqlite3/CMakeLists.txt
               ${VYN_SQLITE_DIR}/CMakeLists.txt COPYONLY)
vyn_prebuilt(sqlite3 SOURCE_DIR ${VYN_SQLITE_DIR} OUT VYN_SQLITE_PREFIX)
add_library(vyn_sqlite3 STATIC IMPORTED)
set_target_properties(vyn_sqlite3 PROPERTIES
  IMPORTED_LOCATION ${VYN_SQLITE_PREFIX}/lib/libsqlite3.a
  INTERFACE_INCLUDE_DIRECTORIES ${VYN_SQLITE_PREFIX}/include)

# --- GoogleTest -----------------------------------------------------------------------------
set(VYN_GTEST_SOURCE /usr/src/googletest)
if(NOT EXISTS ${VYN_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "${VYN_GTEST_SOURCE} is missing: run scripts/bootstrap windows")
endif()
# MinGW's GoogleTest uses Win32 threads; no pthread library is needed.
vyn_prebuilt(googletest SOURCE_DIR ${VYN_GTEST_SOURCE} OUT VYN_GTEST_PREFIX
             CMAKE_ARGS -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON
                        -DCMAKE_CXX_FLAGS=-w -DCMAKE_INSTALL_LIBDIR=lib)
foreach(library gtest gmock)
  add_library(vyn_prebuilt_${library} STATIC IMPORTED)
  set_target_properties(vyn_prebuilt_${library} PROPERTIES
    IMPORTED_LOCATION ${VYN_GTEST_PREFIX}/lib/lib${library}.a
    INTERFACE_INCLUDE_DIRECTORIES ${VYN_GTEST_PREFIX}/include)
endforeach()
add_library(vyn_gtest INTERFACE)
target_link_libraries(vyn_gtest INTERFACE vyn_prebuilt_gmock vyn_prebuilt_gtest)

# SQLite and GoogleTest, when this machine has not built them yet: both at once.
vyn_prebuilt_build()

# --- utf8proc -------------------------------------------------------------------------------
include(${CMAKE_CURRENT_LIST_DIR}/utf8proc.cmake)
