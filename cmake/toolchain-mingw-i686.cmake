# Cross build for 32-bit Windows with Debian's mingw-w64 i686 toolchain (the
# posix thread model, which the C++ standard library's threads need). Test
# programs run under Wine through cmake/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(PLC_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${PLC_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PLC_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PLC_MINGW_PREFIX}-windres)
set(CMAKE_AR /usr/bin/${PLC_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${PLC_MINGW_PREFIX}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP /usr/bin/${PLC_MINGW_PREFIX}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${PLC_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine state lives in the build tree; the DLL under test sits at its top.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/wine-run --root ${CMAKE_BINARY_DIR}/wine --dll-dir ${CMAKE_BINARY_DIR})
