# Third-party libraries built once per machine and reused by every build tree and checkout.
#
#   vyn_prebuilt(<name> SOURCE_DIR <dir> OUT <var> [CMAKE_ARGS <arg>...])
#   vyn_prebuilt_build()
#
# vyn_prebuilt sets <var> to the install prefix of the CMake project in <dir>, built (Release)
# with this build's toolchain into a cache directory. The cache lives in $VYN_CACHE_DIR, else
# $XDG_CACHE_HOME/vyn, else ~/.cache/vyn, under prebuilt/<name>-<key>, where <key> is a
# SHA-256 of the compilers' identity, the toolchain file, every file of the project and the
# arguments: a new compiler, a new source version or other flags build anew, and nothing else
# does. A library not in the cache yet is built by the next vyn_prebuilt_build(), which builds
# all of them at once (a library of one large file, like SQLite's amalgamation, keeps only one
# core busy). Each is installed into a private directory and moved into place whole, so builds
# running at the same time never see half an install.
#
# The Windows cross-build takes SQLite and GoogleTest from here (cmake/windows-deps.cmake);
# another library joins with one more call.

set(VYN_PREBUILT_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/prebuilt-build.cmake)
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

  string(RANDOM LENGTH 8 nonce)
  set(work ${cache}/.work-${name}-${key}-${nonce})
  set(toolchain_arg "")
  if(CMAKE_TOOLCHAIN_FILE)
    set(toolchain_arg -DCMAKE_TOOLCHAIN_FILE=${VYN_TOOLCHAIN_FILE})
  endif()
  # What cmake/prebuilt-build.cmake needs, as a script it includes: lists stay lists.
  set(job ${work}/job.cmake)
  file(WRITE ${job} "")
  foreach(var name prefix work)
    file(APPEND ${job} "set(${var} [==[${${var}}]==])\n")
  endforeach()
  set(configure ${CMAKE_COMMAND} -S ${arg_SOURCE_DIR} -B ${work}/build -G ${CMAKE_GENERATOR}
      ${toolchain_arg} -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=${work}/install
      ${arg_CMAKE_ARGS})
  file(APPEND ${job} "set(configure [==[${configure}]==])\n")
  set_property(GLOBAL APPEND PROPERTY VYN_PREBUILT_JOBS ${job})
  message(STATUS "${name}: to be built once for this machine into ${prefix}")
endfunction()

# Builds every library vyn_prebuilt found missing, all at once. execute_process runs its
# commands at the same time (as a pipeline, though none of them writes to its output: each
# keeps its log in its work directory and reports only a failure, on its error output).
function(vyn_prebuilt_build)
  get_property(jobs GLOBAL PROPERTY VYN_PREBUILT_JOBS)
  set_property(GLOBAL PROPERTY VYN_PREBUILT_JOBS "")
  if(NOT jobs)
    return()
  endif()
  set(commands "")
  foreach(job ${jobs})
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -DVYN_PREBUILT_JOB=${job}
         -P ${VYN_PREBUILT_SCRIPT})
  endforeach()
  execute_process(${commands} RESULTS_VARIABLE results ERROR_VARIABLE errors
                  OUTPUT_QUIET)
  foreach(result ${results})
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "building the prebuilt libraries failed (${results}):\n${errors}")
    endif()
  endforeach()
endfunction()
