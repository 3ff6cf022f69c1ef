# cmake --install: the module, the reference manager, the catalog library, the public
# headers and the tool, with a CMake package (find_package(kestro_tonvalematch) gives the
# imported targets kestro::tonvalematch, kestro::manager and kestro::catalog, each also a
# component: find_package(kestro_tonvalematch COMPONENTS catalog)) and pkg-config files
# (kestro_tonvalematch, kestro_manager, kestro_catalog). All three are shared libraries that
# link their own dependencies privately: a program built against them needs no development
# package of SQLite or expat.
include(CMakePackageConfigHelpers)

set(KESTRO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestro_tonvalematch)

# Installed targets read the headers from the install tree's include directory.
foreach(target kestro_tonvalematch kestro_manager)
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
get_target_property(_kestro_manager_includes kestro_manager INTERFACE_INCLUDE_DIRECTORIES)
list(TRANSFORM _kestro_manager_includes REPLACE "^(${CMAKE_SOURCE_DIR}/.*)$" "$<BUILD_INTERFACE:\\1>")
set_property(TARGET kestro_manager PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${_kestro_manager_includes})
target_include_directories(kestro_tonvalematch INTERFACE $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>)
target_link_libraries(kestro_tonvalematch INTERFACE kestro_manager)
set_target_properties(kestro_tonvalematch PROPERTIES EXPORT_NAME tonvalematch INSTALL_RPATH "$ORIGIN")
# The manager loads the shared catalog installed beside it.
set_target_properties(kestro_manager PROPERTIES EXPORT_NAME manager INSTALL_RPATH "$ORIGIN")

set(KESTRO_INSTALL_TARGETS kestro_tonvalematch kestro_manager)
set(KESTRO_INSTALL_HEADERS include/kestro_tonvalematch.h include/kestro_manager.h
                           include/kestro_manager_contract.h)
set(KESTRO_PACKAGE_COMPONENTS "tonvalematch manager")
if(TARGET kestro_catalog)
  set_target_properties(kestro_catalog PROPERTIES EXPORT_NAME catalog)
  get_target_property(_kestro_catalog_includes kestro_catalog INTERFACE_INCLUDE_DIRECTORIES)
  if(_kestro_catalog_includes)
    list(TRANSFORM _kestro_catalog_includes REPLACE "^(${CMAKE_SOURCE_DIR}/.*)$" "$<BUILD_INTERFACE:\\1>")
    set_property(TARGET kestro_catalog PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${_kestro_catalog_includes})
  endif()
  set_property(TARGET kestro_catalog APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  list(APPEND KESTRO_INSTALL_TARGETS kestro_catalog)
  list(APPEND KESTRO_INSTALL_HEADERS catalog/kestro_catalog.h)
  string(APPEND KESTRO_PACKAGE_COMPONENTS " catalog")
endif()
if(TARGET kestro_audio)
  # kestro::audio, the audio library (sound files to fingerprints), installed like the catalog.
  set_target_properties(kestro_audio PROPERTIES EXPORT_NAME audio)
  set_property(TARGET kestro_audio APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  list(APPEND KESTRO_INSTALL_TARGETS kestro_audio)
  list(APPEND KESTRO_INSTALL_HEADERS audio/kestro_audio.h)
  string(APPEND KESTRO_PACKAGE_COMPONENTS " audio")
endif()

install(TARGETS ${KESTRO_INSTALL_TARGETS} EXPORT kestro_tonvalematch_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KESTRO_INSTALL_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET tonvale)
  install(TARGETS tonvale RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES examples/embed.c DESTINATION ${CMAKE_INSTALL_DATADIR}/kestro_tonvalematch/examples)

install(EXPORT kestro_tonvalematch_targets NAMESPACE kestro:: DESTINATION ${KESTRO_CMAKE_DIR}
        FILE kestro_tonvalematch-targets.cmake)
configure_package_config_file(cmake/install/kestro_tonvalematch-config.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/kestro_tonvalematch-config.cmake
                              INSTALL_DESTINATION ${KESTRO_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kestro_tonvalematch-config-version.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestro_tonvalematch-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/kestro_tonvalematch-config-version.cmake
        DESTINATION ${KESTRO_CMAKE_DIR})

# pkg-config files; the prefix is computed from the .pc file's own place, so the tree can move.
foreach(pc kestro_tonvalematch kestro_manager kestro_catalog kestro_audio)
  if(NOT TARGET ${pc})
    continue()
  endif()
  configure_file(cmake/install/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
