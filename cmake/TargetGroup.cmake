# SPDX-License-Identifier: MIT
# qvlib_target_group(NAME TARGET...): a target NAME that builds those of the TARGETs that this
# build has (a folder left out, a driver without its headers, is skipped).
function(qvlib_target_group name)
  add_custom_target(${name})
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      add_dependencies(${name} ${target})
    endif()
  endforeach()
endfunction()
