# What `cmake --install <build> --prefix P` puts in place:
#   P/bin/vyn                                   the tool, alone on the user's PATH
#   P/bin/vyn-bridge                            its bridge to other machines (VYN_REMOTE)
#   P/libexec/vyn/result_variants               the case runner, which no one runs by name
#   P/share/bash-completion/completions/vyn, P/share/zsh/site-functions/_vyn,
#   P/share/vyn/vyn.ps1                         shell completions
#   P/share/man/man1/vyn.1                      the man page
# The completions and the man page are written by the tool itself from its command table
# (`vyn --completions SHELL`, `vyn --man`), into the build directory, so they need a tool the
# build can run: the native one, or a cross-built one through CMAKE_CROSSCOMPILING_EMULATOR
# (-DCMAKE_CROSSCOMPILING_EMULATOR=wine). A cross-build without one installs neither.
include(GNUInstallDirs)

install(TARGETS vyn_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# vyn-bridge beside vyn, which finds it there (built where the NATS client is, VYN_REMOTE).
if(TARGET vyn_bridge)
  install(TARGETS vyn_bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS result_variants RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vyn)

if(NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR)
  # vyn_tool_text(FILE ARGS...): FILE in the build directory, from `vyn ARGS...`.
  set(VYN_TOOL_TEXT_FILES)
  function(vyn_tool_text file)
    string(JOIN " " args ${ARGN})
    add_custom_command(
      OUTPUT ${file}
      COMMAND ${CMAKE_COMMAND} -DVYN=$<TARGET_FILE:vyn_cli>
              "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" "-DARGS=${args}" -DOUT=${file}
              -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tool-text.cmake
      DEPENDS vyn_cli ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tool-text.cmake
      COMMENT "Writing ${file} from the tool's commands (vyn ${args})"
      VERBATIM)
    set(VYN_TOOL_TEXT_FILES ${VYN_TOOL_TEXT_FILES} ${file} PARENT_SCOPE)
  endfunction()

  set(VYN_MAN_PAGE ${CMAKE_BINARY_DIR}/vyn.1)
  set(VYN_COMPLETIONS ${CMAKE_BINARY_DIR}/completions)
  vyn_tool_text(${VYN_MAN_PAGE} --man)
  vyn_tool_text(${VYN_COMPLETIONS}/vyn.bash --completions bash)
  vyn_tool_text(${VYN_COMPLETIONS}/_vyn --completions zsh)
  vyn_tool_text(${VYN_COMPLETIONS}/vyn.ps1 --completions powershell)
  add_custom_target(vyn_tool_text ALL DEPENDS ${VYN_TOOL_TEXT_FILES})

  install(FILES ${VYN_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${VYN_COMPLETIONS}/vyn.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vyn)
  install(FILES ${VYN_COMPLETIONS}/_vyn DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
  install(FILES ${VYN_COMPLETIONS}/vyn.ps1 DESTINATION ${CMAKE_INSTALL_DATADIR}/vyn)
endif()
