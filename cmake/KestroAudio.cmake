# audio/*.cpp -> kestro_audio (shared): decoding with FFmpeg's libraries (libavformat,
# libavcodec, libswresample, libavutil) and sub-fingerprints with Chromaprint, behind the C
# interface audio/kestro_audio.h. Debian has neither library for the MinGW target, so the
# Windows build leaves audio out, like the catalog. Only the kestro_audio_* functions are
# exported.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KESTRO_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
pkg_check_modules(KESTRO_CHROMAPRINT REQUIRED IMPORTED_TARGET libchromaprint)
file(GLOB AUDIO_SOURCES CONFIGURE_DEPENDS audio/*.cpp)
add_library(kestro_audio SHARED ${AUDIO_SOURCES})
target_include_directories(kestro_audio PUBLIC $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/audio>)
# The code table shared with the manager and the catalog (include/kestro_code_table.h).
target_include_directories(kestro_audio PRIVATE ${CMAKE_SOURCE_DIR}/include)
# GCC 12 reports std::string copies at -O3 as overlapping (a known false positive in libstdc++).
target_compile_options(kestro_audio PRIVATE ${KESTRO_WARNINGS} $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
target_link_libraries(kestro_audio PRIVATE PkgConfig::KESTRO_FFMPEG PkgConfig::KESTRO_CHROMAPRINT)
# Exactly the functions of kestro_audio.h: no C++ symbol of the implementation.
set(KESTRO_AUDIO_EXPORTS ${CMAKE_SOURCE_DIR}/cmake/kestro_audio.map)
target_link_options(kestro_audio PRIVATE -Wl,--exclude-libs,ALL -Wl,--version-script=${KESTRO_AUDIO_EXPORTS})
set_target_properties(kestro_audio PROPERTIES LINK_DEPENDS ${KESTRO_AUDIO_EXPORTS})
if(NOT KESTRO_SANITIZE)
  target_link_options(kestro_audio PRIVATE -Wl,--no-undefined)
endif()
