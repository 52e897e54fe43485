# What `cmake --install <build> --prefix P` puts in place:
#   P/bin/vyn, P/bin/result_variants
#   P/share/bash-completion/completions/vyn, P/share/zsh/site-functions/_vyn,
#   P/share/vyn/vyn.ps1                         shell completions (completions/)
#   P/share/man/man1/vyn.1                      the man page, written by `vyn --man` in
#                                               native builds
include(GNUInstallDirs)

install(TARGETS vyn_cli result_variants RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(VYN_COMPLETIONS ${CMAKE_SOURCE_DIR}/completions)
install(FILES ${VYN_COMPLETIONS}/vyn.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vyn)
install(FILES ${VYN_COMPLETIONS}/_vyn DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
install(FILES ${VYN_COMPLETIONS}/vyn.ps1 DESTINATION ${CMAKE_INSTALL_DATADIR}/vyn)

# The man page is written by the tool itself from its command table (`vyn --man`), so it
# needs the native tool; a cross-build has none it could run.
if(NOT CMAKE_CROSSCOMPILING)
  set(VYN_MAN_PAGE ${CMAKE_BINARY_DIR}/vyn.1)
  add_custom_command(
    OUTPUT ${VYN_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -DVYN=$<TARGET_FILE:vyn_cli> -DOUT=${VYN_MAN_PAGE}
            -P ${CMAKE_CURRENT_LIST_DIR}/man-page.cmake
    DEPENDS vyn_cli ${CMAKE_CURRENT_LIST_DIR}/man-page.cmake
    COMMENT "Writing the man page vyn.1 from the tool's commands"
    VERBATIM)
  add_custom_target(vyn_man ALL DEPENDS ${VYN_MAN_PAGE})
  install(FILES ${VYN_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
