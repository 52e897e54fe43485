# Third-party libraries built once per machine and reused by every build tree and checkout.
#
#   vyn_prebuilt(<name> SOURCE_DIR <dir> OUT <var> [CMAKE_ARGS <arg>...])
#
# configures, builds (Release) and installs the CMake project in <dir> with this build's
# toolchain into a cache directory, and sets <var> to that install prefix. The cache lives in
# $VYN_CACHE_DIR, else $XDG_CACHE_HOME/vyn, else ~/.cache/vyn, under prebuilt/<name>-<key>,
# where <key> is a SHA-256 of the compilers' identity, the toolchain file, every file of the
# project and the arguments: a new compiler, a new source version or other flags build anew,
# and nothing else does. A build is installed into a private directory and moved into place
# whole, so builds running at the same time never see half an install.
#
# The Windows cross-build takes SQLite and GoogleTest from here (cmake/windows-deps.cmake);
# another library joins with one more call.

if(CMAKE_TOOLCHAIN_FILE)
  get_filename_component(VYN_TOOLCHAIN_FILE ${CMAKE_TOOLCHAIN_FILE} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
endif()

function(vyn_prebuilt_cache_root out)
  if(DEFINED ENV{VYN_CACHE_DIR} AND NOT "$ENV{VYN_CACHE_DIR}" STREQUAL "")
    set(root $ENV{VYN_CACHE_DIR})
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(root $ENV{XDG_CACHE_HOME}/vyn)
  else()
    set(root $ENV{HOME}/.cache/vyn)
  endif()
  set(${out} ${root}/prebuilt PARENT_SCOPE)
endfunction()

# What the compilers are: their paths and what they say of themselves, and the toolchain file.
function(vyn_toolchain_identity out)
  set(identity "${CMAKE_SYSTEM_NAME};${CMAKE_SYSTEM_PROCESSOR}")
  foreach(compiler ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
    execute_process(COMMAND ${compiler} --version OUTPUT_VARIABLE version ERROR_QUIET)
    string(APPEND identity ";${compiler};${version}")
  endforeach()
  if(CMAKE_TOOLCHAIN_FILE)
    file(SHA256 ${VYN_TOOLCHAIN_FILE} toolchain)
    string(APPEND identity ";${toolchain}")
  endif()
  set(${out} "${identity}" PARENT_SCOPE)
endfunction()

# One checksum over every file under `dir`, by relative name and content.
function(vyn_tree_checksum dir out)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
  list(SORT files)
  set(listing "")
  foreach(file ${files})
    file(SHA256 ${dir}/${file} sum)
    string(APPEND listing "${file} ${sum}\n")
  endforeach()
  string(SHA256 checksum "${listing}")
  set(${out} ${checksum} PARENT_SCOPE)
endfunction()

function(vyn_prebuilt_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${output}")
  endif()
endfunction()

function(vyn_prebuilt name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SOURCE_DIR;OUT" "CMAKE_ARGS")
  vyn_toolchain_identity(toolchain)
  vyn_tree_checksum(${arg_SOURCE_DIR} source)
  string(SHA256 key "${toolchain};${source};${arg_CMAKE_ARGS}")
  string(SUBSTRING ${key} 0 16 key)
  vyn_prebuilt_cache_root(cache)
  set(prefix ${cache}/${name}-${key})
  set(${arg_OUT} ${prefix} PARENT_SCOPE)
  if(EXISTS ${prefix}/.complete)
    message(STATUS "${name}: reusing the build in ${prefix}")
    return()
  endif()

  message(STATUS "${name}: building once for this machine into ${prefix}")
  string(RANDOM LENGTH 8 nonce)
  set(work ${cache}/.work-${name}-${key}-${nonce})
  set(toolchain_arg "")
  if(CMAKE_TOOLCHAIN_FILE)
    set(toolchain_arg -DCMAKE_TOOLCHAIN_FILE=${VYN_TOOLCHAIN_FILE})
  endif()
  vyn_prebuilt_step("configuring ${name}"
    ${CMAKE_COMMAND} -S ${arg_SOURCE_DIR} -B ${work}/build -G ${CMAKE_GENERATOR}
    ${toolchain_arg} -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=${work}/install
    ${arg_CMAKE_ARGS})
  vyn_prebuilt_step("building ${name}" ${CMAKE_COMMAND} --build ${work}/build)
  vyn_prebuilt_step("installing ${name}" ${CMAKE_COMMAND} --install ${work}/build)
  file(TOUCH ${work}/install/.complete)
  # Another build may have finished the same library first: renaming onto its (non-empty)
  # directory then fails, and either install is the same.
  file(RENAME ${work}/install ${prefix} RESULT moved)
  file(REMOVE_RECURSE ${work})
  if(NOT EXISTS ${prefix}/.complete)
    message(FATAL_ERROR "${name}: could not move the build into ${prefix} (${moved})")
  endif()
endfunction()
