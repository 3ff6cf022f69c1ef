# Toolchain for the 32-bit Windows build: MinGW-w64 (i686) with the posix thread model,
# whose libstdc++ has std::thread and std::mutex (the win32 model of GCC 12 has neither).
# Everything links statically against the compiler's runtime libraries, so the DLLs and
# executables import only KERNEL32.dll and msvcrt.dll (and the manager DLL). The test
# programs run through Wine. The mingw-i686 preset builds at -O2: at -O3, GCC 12 for i686
# reports out-of-bounds and overlapping copies on paths it cannot rule out but that never
# run (inside std::string, GCC bug 105329, and in short-copy helpers), which -Werror makes fatal.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KESTRO_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRO_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${KESTRO_MINGW_PREFIX}-dlltool CACHE FILEPATH "dlltool of the MinGW-w64 toolchain")

set(CMAKE_FIND_ROOT_PATH /usr/${KESTRO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# CTest lists and runs the .exe files through Wine (scripts/wine-run wraps it).
find_program(KESTRO_WINE wine)
if(KESTRO_WINE)
  get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run ABSOLUTE)
endif()
