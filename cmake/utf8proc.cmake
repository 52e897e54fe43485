# utf8proc for the Windows cross-build, as the target vyn_utf8proc that the native build takes
# from Debian's libutf8proc-dev (cmake/dependencies.cmake). It tells the tool how many columns
# a character takes on a terminal.
#
# The sources come from Debian's source package, fetched with `apt-get source` through an apt
# configuration of the build tree's own: the deb-src twin of every Debian source the machine
# already uses, so nothing of the machine's apt set-up is changed. The package is pinned by
# version; its .dsc must match the SHA-256 recorded in cmake/utf8proc.sha256, and the upstream
# tarball must match the SHA-256 that this .dsc lists, before anything is unpacked.

set(VYN_UTF8PROC_VERSION 2.8.0)
set(VYN_UTF8PROC_DEBIAN_VERSION ${VYN_UTF8PROC_VERSION}-1)

function(vyn_utf8proc_apt_config apt_dir out_config)
  set(config ${apt_dir}/apt.conf)
  set(${out_config} ${config} PARENT_SCOPE)
  file(MAKE_DIRECTORY ${apt_dir}/parts ${apt_dir}/lists/partial ${apt_dir}/cache/archives/partial)
  file(GLOB system_sources /etc/apt/sources.list.d/*.sources)
  set(found FALSE)
  foreach(sources ${system_sources})
    file(READ ${sources} text)
    if(NOT text MATCHES "debian-archive-keyring")
      continue()  # not one of Debian's own archives
    endif()
    string(REGEX REPLACE "(^|\n)Types:[^\n]*" "\\1Types: deb-src" text "${text}")
    get_filename_component(name ${sources} NAME)
    file(WRITE ${apt_dir}/parts/${name} "${text}")
    set(found TRUE)
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "no Debian archive in /etc/apt/sources.list.d: cannot fetch utf8proc's sources")
  endif()
  file(WRITE ${config}
    "Dir::Etc::SourceList \"/dev/null\";\n"
    "Dir::Etc::SourceParts \"${apt_dir}/parts\";\n"
    "Dir::State::Lists \"${apt_dir}/lists\";\n"
    "Dir::Cache \"${apt_dir}/cache\";\n")
endfunction()

function(vyn_utf8proc_download download_dir)
  set(apt_dir ${VYN_DEPS_DIR}/utf8proc-apt)
  vyn_utf8proc_apt_config(${apt_dir} config)
  find_program(APT_GET apt-get)
  if(NOT APT_GET)
    message(FATAL_ERROR "apt-get is needed to fetch utf8proc's sources")
  endif()
  message(STATUS "Fetching Debian's utf8proc ${VYN_UTF8PROC_DEBIAN_VERSION} sources")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env APT_CONFIG=${config} ${APT_GET} -qq update
                  RESULT_VARIABLE update_result OUTPUT_QUIET)
  file(MAKE_DIRECTORY ${download_dir})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env APT_CONFIG=${config}
            ${APT_GET} -qq source --download-only utf8proc=${VYN_UTF8PROC_DEBIAN_VERSION}
    WORKING_DIRECTORY ${download_dir}
    RESULT_VARIABLE source_result OUTPUT_QUIET)
  if(NOT update_result EQUAL 0 OR NOT source_result EQUAL 0)
    message(FATAL_ERROR "apt-get source utf8proc=${VYN_UTF8PROC_DEBIAN_VERSION} failed "
                        "(update ${update_result}, source ${source_result})")
  endif()
endfunction()

# The SHA-256 of `file`, or a fatal error naming both values; a mismatching file is removed.
function(vyn_utf8proc_verify file expected what)
  file(SHA256 ${file} actual)
  if(NOT actual STREQUAL expected)
    file(REMOVE ${file})
    message(FATAL_ERROR "SHA-256 mismatch for ${file} (${what}):\n"
                        "  expected ${expected}\n  got      ${actual}\n"
                        "The file was removed and nothing was unpacked.")
  endif()
endfunction()

function(vyn_fetch_utf8proc out_dir)
  set(download_dir ${VYN_DEPS_DIR}/utf8proc-source)
  set(unpacked ${VYN_DEPS_DIR}/utf8proc)
  set(${out_dir} ${unpacked} PARENT_SCOPE)
  set(dsc ${download_dir}/utf8proc_${VYN_UTF8PROC_DEBIAN_VERSION}.dsc)
  set(tarball ${download_dir}/utf8proc_${VYN_UTF8PROC_VERSION}.orig.tar.gz)

  file(READ ${CMAKE_CURRENT_LIST_DIR}/utf8proc.sha256 expected_dsc)
  string(SUBSTRING "${expected_dsc}" 0 64 expected_dsc)
  string(TOLOWER "${expected_dsc}" expected_dsc)

  if(NOT EXISTS ${dsc} OR NOT EXISTS ${tarball})
    vyn_utf8proc_download(${download_dir})
  endif()
  # Checked on every configure, before the tarball's contents are used.
  vyn_utf8proc_verify(${dsc} ${expected_dsc} "cmake/utf8proc.sha256")
  file(READ ${dsc} dsc_text)
  string(FIND "${dsc_text}" "Checksums-Sha256:" at)
  if(at LESS 0)
    message(FATAL_ERROR "${dsc} has no Checksums-Sha256 field")
  endif()
  string(SUBSTRING "${dsc_text}" ${at} -1 sha256_field)
  string(REGEX MATCH "\n ([0-9a-f]+) [0-9]+ utf8proc_${VYN_UTF8PROC_VERSION}\\.orig\\.tar\\.gz"
         line "${sha256_field}")
  set(expected_tarball "${CMAKE_MATCH_1}")
  string(LENGTH "${expected_tarball}" length)
  if(NOT length EQUAL 64)
    message(FATAL_ERROR "${dsc} lists no SHA-256 for the upstream tarball")
  endif()
  vyn_utf8proc_verify(${tarball} ${expected_tarball} "the checksum listed in the .dsc")

  set(stamp ${unpacked}/.sha256)
  if(EXISTS ${stamp})
    file(READ ${stamp} unpacked_from)
  endif()
  if(NOT "${unpacked_from}" STREQUAL "${expected_tarball}")
    set(staging ${VYN_DEPS_DIR}/utf8proc-staging)
    set(inner utf8proc-${VYN_UTF8PROC_VERSION})
    file(REMOVE_RECURSE ${staging} ${unpacked})
    file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${staging}
         PATTERNS ${inner}/utf8proc.c ${inner}/utf8proc.h ${inner}/utf8proc_data.c ${inner}/LICENSE.md)
    foreach(name utf8proc.c utf8proc.h utf8proc_data.c)
      if(NOT EXISTS ${staging}/${inner}/${name})
        message(FATAL_ERROR "${tarball} holds no ${inner}/${name}")
      endif()
    endforeach()
    file(MAKE_DIRECTORY ${unpacked})
    file(COPY ${staging}/${inner}/utf8proc.c ${staging}/${inner}/utf8proc.h
              ${staging}/${inner}/utf8proc_data.c ${staging}/${inner}/LICENSE.md
         DESTINATION ${unpacked})
    file(REMOVE_RECURSE ${staging})
    file(WRITE ${stamp} "${expected_tarball}")
  endif()
endfunction()

vyn_fetch_utf8proc(VYN_UTF8PROC_DIR)
# utf8proc.c includes utf8proc_data.c itself; only the one file is compiled.
add_library(vyn_utf8proc STATIC ${VYN_UTF8PROC_DIR}/utf8proc.c)
target_include_directories(vyn_utf8proc SYSTEM PUBLIC ${VYN_UTF8PROC_DIR})
# A static library: no dllimport in the header's declarations.
target_compile_definitions(vyn_utf8proc PUBLIC UTF8PROC_STATIC)
# Third-party code: its warnings are not ours to fix.
target_compile_options(vyn_utf8proc PRIVATE -w)
