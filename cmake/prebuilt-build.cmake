# Builds one library for the prebuilt cache (cmake/prebuilt.cmake):
#   cmake -DVYN_PREBUILT_JOB=<work>/job.cmake -P prebuilt-build.cmake
# The job sets name, prefix, work and the configure command. Each step's output goes to
# <work>/<step>.log; a failing step prints its log on the error output and fails.
include(${VYN_PREBUILT_JOB})

function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_FILE ${work}/${what}.log
                  ERROR_FILE ${work}/${what}.log)
  if(NOT result EQUAL 0)
    file(READ ${work}/${what}.log output)
    message(FATAL_ERROR "${what} ${name} failed (${result}):\n${output}")
  endif()
endfunction()

step(configuring ${configure})
step(building ${CMAKE_COMMAND} --build ${work}/build)
step(installing ${CMAKE_COMMAND} --install ${work}/build)
file(TOUCH ${work}/install/.complete)
# Another build may have finished the same library first: renaming onto its (non-empty)
# directory then fails, and either install is the same.
file(RENAME ${work}/install ${prefix} RESULT moved)
file(REMOVE_RECURSE ${work})
if(NOT EXISTS ${prefix}/.complete)
  message(FATAL_ERROR "${name}: could not move the build into ${prefix} (${moved})")
endif()
