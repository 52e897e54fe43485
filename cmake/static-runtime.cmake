# The programs a person runs (vyn, result_variants) and the benchmark's process floors are
# linked fully statically, as executables at a fixed address (not position-independent): a
# process then starts without loading a shared C library, without resolving thousands of
# libstdc++ symbols and without applying thousands of relocations to itself, which is most of
# a short command's start-up (measured with `perf stat` on `vyn --version`: 56 page faults
# and 4.0 ms of CPU against 103 and 5.7 ms linked as a PIE against the shared C library).
# SQLite is static already (cmake/dependencies.cmake); the linker's warning about its
# dlopen (extension loading, which vyn never turns on) is expected. The Windows build links
# everything statically anyway (cmake/mingw-w64.cmake); sanitizer and fuzzer builds keep the
# shared runtime their instrumentation expects.
function(vyn_static_runtime target)
  if(WIN32 OR VYN_SANITIZE OR VYN_SANITIZE_THREAD OR VYN_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -static)
endfunction()
