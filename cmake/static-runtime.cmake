# The programs a person runs (vyn, result_variants) and the benchmark's process floors link
# libstdc++ and libgcc statically: a process then starts without resolving thousands of
# libstdc++ symbols, which is most of a short command's CPU. SQLite is static already
# (cmake/dependencies.cmake). The Windows build links everything statically anyway
# (cmake/mingw-w64.cmake); sanitizer and fuzzer builds keep the shared runtime their
# instrumentation expects.
function(vyn_static_runtime target)
  if(WIN32 OR VYN_SANITIZE OR VYN_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()
