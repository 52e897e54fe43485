# Writes what the tool says about itself into a file: runs `VYN ARGS` (e.g. "--man", or
# "--completions bash") and keeps its standard output in OUT, with plain line feeds (a Windows
# build's tool, run through an emulator, ends its lines with CR LF).
#   cmake -DVYN=<path to vyn> [-DEMULATOR=<program>] -DARGS=<words> -DOUT=<file> -P tool-text.cmake
separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${EMULATOR} ${VYN} ${args} OUTPUT_VARIABLE text RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "vyn ${ARGS} failed (${result})")
endif()
string(REPLACE "\r\n" "\n" text "${text}")
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
