# Warnings are errors everywhere in the project.
add_library(qvlib_warnings INTERFACE)
if(MSVC)
  target_compile_options(qvlib_warnings INTERFACE /W4 /WX)
else()
  target_compile_options(qvlib_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wcast-align
                         -Wnull-dereference -Werror $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
endif()
