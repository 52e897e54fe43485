# Writes the man page: runs `VYN --man` and keeps its output in OUT.
#   cmake -DVYN=<path to vyn> -DOUT=<path to vyn.1> -P man-page.cmake
execute_process(COMMAND ${VYN} --man OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "vyn --man failed (${result})")
endif()
file(RENAME ${OUT}.tmp ${OUT})
