# What `cmake --install <build> --prefix P` puts in place:
#   P/bin/vyn, P/bin/result_variants
#   P/share/bash-completion/completions/vyn, P/share/zsh/site-functions/_vyn,
#   P/share/vyn/vyn.ps1                         shell completions (completions/)
#   P/share/man/man1/vyn.1                      the man page, made from `vyn --help` by
#                                               help2man in native builds where it is found
include(GNUInstallDirs)

install(TARGETS vyn_cli result_variants RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(VYN_COMPLETIONS ${CMAKE_SOURCE_DIR}/completions)
install(FILES ${VYN_COMPLETIONS}/vyn.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vyn)
install(FILES ${VYN_COMPLETIONS}/_vyn DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
install(FILES ${VYN_COMPLETIONS}/vyn.ps1 DESTINATION ${CMAKE_INSTALL_DATADIR}/vyn)

set(VYN_MAN_PAGE "")
if(NOT CMAKE_CROSSCOMPILING)
  find_program(HELP2MAN help2man)
  if(HELP2MAN)
    set(VYN_MAN_PAGE ${CMAKE_BINARY_DIR}/vyn.1)
    add_custom_command(
      OUTPUT ${VYN_MAN_PAGE}
      COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1
              "--name=messages between agent sessions on this machine"
              --output=${VYN_MAN_PAGE} $<TARGET_FILE:vyn_cli>
      DEPENDS vyn_cli
      COMMENT "Generating the man page vyn.1 from vyn --help"
      VERBATIM)
    add_custom_target(vyn_man ALL DEPENDS ${VYN_MAN_PAGE})
    install(FILES ${VYN_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(STATUS "help2man not found: no man page (scripts/bootstrap installs it)")
  endif()
endif()
