# SPDX-License-Identifier: MIT
# QVLIB_SANITIZE=address,undefined or thread instruments every target of the build.
if(QVLIB_SANITIZE)
  add_compile_options(-fsanitize=${QVLIB_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QVLIB_SANITIZE})
endif()
