# Include trees, one per layer of the library, made of links into the source tree:
#   VYN_LAYER_PLATFORM    platform/...                    the platform layer
#   VYN_LAYER_COMMON      common/...                      the shared modules
#   VYN_LAYER_OPERATIONS  vyn/...                         the operations, all their headers
#   VYN_LAYER_PUBLIC      vyn/<operation>.h, common/<the records they return>.h
#   VYN_LAYER_SUITE       suite/...                       the suite's case table
# A target sees only the trees of its own layer and the layers below it, so a platform file
# that includes "common/text.h", or a tool that includes "common/registry.h", fails to build.

set(VYN_LAYERS ${CMAKE_BINARY_DIR}/layers)
set(VYN_LAYER_PLATFORM ${VYN_LAYERS}/platform)
set(VYN_LAYER_COMMON ${VYN_LAYERS}/common)
set(VYN_LAYER_OPERATIONS ${VYN_LAYERS}/operations)
set(VYN_LAYER_PUBLIC ${VYN_LAYERS}/public)
set(VYN_LAYER_SUITE ${VYN_LAYERS}/suite)

# What tools and the suite may include: the operations and what their signatures name.
set(VYN_PUBLIC_HEADERS
  common/db.h
  common/error.h
  common/history.h
  common/home.h
  common/layout_error.h
  common/liveness.h
  common/message.h
  common/outbox.h
  common/outcomes.h
  common/perch_path.h
  common/perch_files.h
  common/perch_removal.h
  common/perch_scan.h
  common/sent_record.h
  common/remote_names.h
  common/remote_settings.h
  common/spool.h
  common/sync_settings.h
  common/tracked.h
  common/types.h
  common/vynery.h
  vyn/agent_id.h
  vyn/bridge_home.h
  vyn/broadcast.h
  vyn/chat.h
  vyn/console.h
  vyn/display.h
  vyn/doctor/doctor.h
  vyn/invocation.h
  vyn/list.h
  vyn/progress.h
  vyn/listen.h
  vyn/forget.h
  vyn/history.h
  vyn/host_session.h
  vyn/pending_wait.h
  vyn/presence.h
  vyn/recv.h
  vyn/remote.h
  vyn/remote_server_config.h
  vyn/ring.h
  vyn/roster.h
  vyn/send.h
  vyn/setup_surroundings.h
  vyn/status.h
  vyn/stop.h
  vyn/whoami.h)

function(vyn_link target link)
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${link})
    file(CREATE_LINK ${target} ${link} SYMBOLIC)
  endif()
endfunction()

file(REMOVE_RECURSE ${VYN_LAYER_PUBLIC})
vyn_link(${CMAKE_SOURCE_DIR}/src/platform ${VYN_LAYER_PLATFORM}/platform)
vyn_link(${CMAKE_SOURCE_DIR}/src/common ${VYN_LAYER_COMMON}/common)
vyn_link(${CMAKE_SOURCE_DIR}/src/vyn ${VYN_LAYER_OPERATIONS}/vyn)
vyn_link(${CMAKE_SOURCE_DIR}/suite ${VYN_LAYER_SUITE}/suite)
foreach(header ${VYN_PUBLIC_HEADERS})
  vyn_link(${CMAKE_SOURCE_DIR}/src/${header} ${VYN_LAYER_PUBLIC}/${header})
endforeach()
