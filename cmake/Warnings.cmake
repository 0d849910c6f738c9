# SPDX-License-Identifier: MIT
# Warnings are errors everywhere in the project, in every build type.
add_library(qvlib_warnings INTERFACE)
if(MSVC)
  target_compile_options(qvlib_warnings INTERFACE /W4 /WX)
else()
  target_compile_options(qvlib_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wcast-align
                         -Wnull-dereference -Werror $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
endif()

# GCC's flow-based warnings depend on what the optimiser inlines and are known to fire falsely at
# -O2 and above, also inside the standard library and CLI11 (GCC 12: a "potential null pointer
# dereference" in std::string, bounds and overflow reports on inlined containers). In optimised
# builds they stay warnings, printed for a reader to judge, but do not stop the build; the Debug
# build, where they are reliable, keeps them as errors like every other warning.
if(CMAKE_C_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(QVLIB_OPTIMISER_WARNINGS null-dereference maybe-uninitialized array-bounds stringop-overflow
                               stringop-overread restrict)
  list(TRANSFORM QVLIB_OPTIMISER_WARNINGS PREPEND -Wno-error=)
  target_compile_options(qvlib_warnings INTERFACE
                         "$<$<NOT:$<CONFIG:Debug>>:${QVLIB_OPTIMISER_WARNINGS}>")
endif()

# CLI11's parsing code, once the optimiser has inlined it into a program's own functions, sets off
# GCC 12's null-dereference check inside libstdc++'s std::string: a false report that the
# system-header exemption no longer covers after inlining, printed for every file that includes
# CLI11. The programs built on CLI11 (qvtool, qvemu) leave that one check to the Debug build, where
# it stays an error. It is linked after qvlib_warnings, so that its option comes after theirs.
add_library(qvlib_cli11_warnings INTERFACE)
target_compile_options(qvlib_cli11_warnings INTERFACE
                       "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-null-dereference>")
function(qvlib_quiet_cli11_warnings target)
  target_link_libraries(${target} PRIVATE qvlib_cli11_warnings)
endfunction()
