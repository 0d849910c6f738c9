# SPDX-License-Identifier: MIT
# Makes the Windows release archive, run by the target windows_release (cmake/WindowsRelease.cmake):
#   cmake -DNAME=QVLIB-<version>-win64 -DOUTPUT_DIR=... -DSOURCE_DIR=... -DDLL=... -DQVTOOL=...
#         -DMINGW_IMPLIB=... -DMSVC_IMPLIB=... -DDEF=... -DVERSION_FILE=... -P MakeRelease.cmake
# gives OUTPUT_DIR/NAME.zip, whose folder NAME holds bin/, lib/ (with the CMake package),
# include/, LICENSE and README.txt.
set(stage ${OUTPUT_DIR}/${NAME})
file(REMOVE_RECURSE ${stage} ${OUTPUT_DIR}/${NAME}.zip)
file(COPY ${DLL} ${QVTOOL} DESTINATION ${stage}/bin)
file(COPY ${MSVC_IMPLIB} ${MINGW_IMPLIB} ${DEF} DESTINATION ${stage}/lib)
file(COPY ${SOURCE_DIR}/cmake/windows/qvlibConfig.cmake ${VERSION_FILE}
     DESTINATION ${stage}/lib/cmake/qvlib)
file(COPY ${SOURCE_DIR}/include/ DESTINATION ${stage}/include FILES_MATCHING PATTERN "*.h"
     PATTERN "*.hpp")
file(COPY ${SOURCE_DIR}/LICENSE DESTINATION ${stage})
file(COPY_FILE ${SOURCE_DIR}/cmake/windows/README.txt ${stage}/README.txt)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${NAME}.zip --format=zip ${NAME}
                WORKING_DIRECTORY ${OUTPUT_DIR} COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "${OUTPUT_DIR}/${NAME}.zip")
