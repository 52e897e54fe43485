# The tool (vyn) and the benchmark's process floors are
# linked fully statically, as executables at a fixed address (not position-independent): a
# process then starts without loading a shared C library, without resolving thousands of
# libstdc++ symbols and without applying thousands of relocations to itself, which is most of
# a short command's start-up (measured with `perf stat` on `vyn --version`: 56 page faults
# and 4.0 ms of CPU against 103 and 5.7 ms linked as a PIE against the shared C library).
# SQLite is static already (cmake/dependencies.cmake); its Unix layer refers to dlopen for
# extension loading, which vyn never turns on, and the linker warns about any reference to
# the static C library's dlopen; these programs wrap that reference and get a stand-in that
# always fails (src/platform/no_dynamic_loader_posix.c). The Windows build links
# everything statically anyway (cmake/mingw-w64.cmake); sanitizer and fuzzer builds keep the
# shared runtime their instrumentation expects.
function(vyn_static_runtime target)
  if(WIN32 OR VYN_SANITIZE OR VYN_SANITIZE_THREAD OR VYN_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -static -Wl,--wrap=dlopen)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/no_dynamic_loader_posix.c)
endfunction()

# The case runner (result_variants) keeps libstdc++, libgcc and SQLite static but uses the
# system's shared C library: GoogleTest's result streaming resolves a host name, which a static
# C library can do only by loading its name-service modules at run time (the linker warns
# about getaddrinfo). Its start-up time matters to no one.
function(vyn_static_cxx_runtime target)
  if(WIN32 OR VYN_SANITIZE OR VYN_SANITIZE_THREAD OR VYN_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()
