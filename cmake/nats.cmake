# The NATS C client (Debian's libnats-dev, a shared library only), for the bridge that carries
# messages to agents on other machines and for the tests that run a real nats-server.
# VYN_REMOTE is on by default where pkg-config finds the client and the target is not Windows:
# no package registry this project uses offers the client built for MinGW-w64, so the Windows
# build has no bridge. Target: vyn_nats.
if(NOT WIN32)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(VYN_LIBNATS QUIET IMPORTED_TARGET libnats)
  endif()
endif()
if(VYN_LIBNATS_FOUND)
  set(vyn_remote_default ON)
else()
  set(vyn_remote_default OFF)
endif()
option(VYN_REMOTE "Build the bridge to agents on other machines (needs the NATS C client)"
       ${vyn_remote_default})
if(VYN_REMOTE)
  if(WIN32 OR NOT VYN_LIBNATS_FOUND)
    message(FATAL_ERROR "VYN_REMOTE needs the NATS C client (libnats-dev): run scripts/bootstrap")
  endif()
  add_library(vyn_nats INTERFACE)
  target_link_libraries(vyn_nats INTERFACE PkgConfig::VYN_LIBNATS)
endif()
