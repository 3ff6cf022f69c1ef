# Test programs: one per tests/<area>/*_test.cpp, linked with the support library
# (fixture, heap check, allocation-failure sweep, log capture), the module's static
# objects, the core library and the reference manager.
if(WIN32 OR CMAKE_CROSSCOMPILING)
  # The test programs (and GoogleTest) build at -O1: the cross build compiles everything from
  # scratch on a fresh checkout, and the tests' own code need not be fast; the product code
  # they link keeps the build type's optimization.
  add_compile_options(-O1)
  if(NOT TARGET gtest)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
  set(KESTRO_GTEST gtest gmock)
  set(KESTRO_GTEST_MAIN gtest gtest_main)
  # Under Wine a test that has not ended after two minutes hangs: fail it well inside the
  # time the whole Windows run may take.
  set(KESTRO_TEST_TIMEOUT 120)
else()
  find_package(GTest REQUIRED)
  set(KESTRO_GTEST GTest::gtest GTest::gmock)
  set(KESTRO_GTEST_MAIN GTest::gtest GTest::gtest_main)
  set(KESTRO_TEST_TIMEOUT 600)
endif()
include(GoogleTest)

# GCC 12 reports std::string copies at -O3 as overlapping (-Wrestrict, a known false
# positive inside libstdc++); tests use std::string freely, so the check is off there.
set(KESTRO_TEST_WARNINGS ${KESTRO_WARNINGS} $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)

file(GLOB SUPPORT_SOURCES CONFIGURE_DEPENDS tests/support/*.cpp)
add_library(kestro_test_support STATIC ${SUPPORT_SOURCES})
target_include_directories(kestro_test_support PUBLIC tests/support)
target_link_libraries(kestro_test_support PUBLIC kestro_tonvalematch_static ${KESTRO_GTEST})
target_compile_options(kestro_test_support PRIVATE ${KESTRO_TEST_WARNINGS})

file(GLOB_RECURSE TEST_SOURCES CONFIGURE_DEPENDS tests/*_test.cpp tests/*_test.c)
list(FILTER TEST_SOURCES EXCLUDE REGEX "/tests/(support|shared)/")
foreach(source ${TEST_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  get_filename_component(dir ${source} DIRECTORY)
  get_filename_component(area ${dir} NAME)
  set(target ${area}_${name})
  if(source MATCHES "\\.c$")
    # A C translation unit proving the public header compiles as C11; linked into a
    # C++ test program of the same name with a _main.cpp beside it.
    continue()
  endif()
  set(extra)
  if(EXISTS ${dir}/${name}.c)
    set(extra ${dir}/${name}.c)
  endif()
  # The catalog's own tests, and the catalog service's tests of other areas (named
  # catalog_*), build a catalog and need the catalog library.
  set(needs_catalog OFF)
  if(area STREQUAL "catalog" OR name MATCHES "^catalog_")
    set(needs_catalog ON)
  endif()
  if(needs_catalog AND NOT TARGET kestro_catalog)
    continue() # the catalog is not part of this build (Windows)
  endif()
  if(area STREQUAL "audio" AND NOT TARGET kestro_audio)
    continue() # nor is audio
  endif()
  add_executable(${target} ${source} ${extra})
  target_link_libraries(${target} PRIVATE kestro_test_support)
  if(area STREQUAL "manager" AND name MATCHES "^pool_")
    # The worker pool is internal to the manager library: its tests build their own copy.
    target_sources(${target} PRIVATE manager/kestro_manager_pool.cpp)
    target_include_directories(${target} PRIVATE manager)
  endif()
  if(needs_catalog)
    # libpq: the tests of catalogs on servers set up their databases directly.
    target_link_libraries(${target} PRIVATE kestro_catalog SQLite::SQLite3 PkgConfig::LIBPQ)
  endif()
  if(area STREQUAL "audio")
    target_link_libraries(${target} PRIVATE kestro_audio)
  endif()
  target_compile_options(${target} PRIVATE ${KESTRO_TEST_WARNINGS})
  # Test names are GoogleTest's own: parameterized tables name their rows (NO_PRETTY_VALUES
  # keeps the printed parameter, raw bytes for a struct, out of the name).
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES LABELS ${area} TIMEOUT ${KESTRO_TEST_TIMEOUT})
  if(WIN32 AND area STREQUAL "module")
    kestro_ordinal_only_run(${target})
  endif()
  if(name MATCHES "_mt_test$")
    # gtest_discover_tests flattens a list-valued property (LABELS "korb;threaded" arrives
    # as LABELS korb threaded, which also swallows TIMEOUT), so the threaded tests get
    # both labels from a file that ctest reads after the discovered tests.
    set(relabel ${CMAKE_CURRENT_BINARY_DIR}/${target}_threaded_label.cmake)
    file(WRITE ${relabel} "foreach(t IN LISTS ${target}_TESTS)\n"
                          "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${area};threaded\")\n"
                          "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${relabel})
  endif()
endforeach()

# The module as an application gets it: the shared library (DLL) over the manager's, with
# no static copy of the module or the core library in the test program.
add_executable(shared_library_test tests/shared/library_test.cpp)
target_link_libraries(shared_library_test PRIVATE kestro_tonvalematch ${KESTRO_MANAGER_LINK} ${KESTRO_GTEST_MAIN})
target_include_directories(shared_library_test PRIVATE include)
target_compile_options(shared_library_test PRIVATE ${KESTRO_TEST_WARNINGS})
gtest_discover_tests(shared_library_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS shared TIMEOUT ${KESTRO_TEST_TIMEOUT})
if(WIN32)
  kestro_ordinal_only_run(shared_library_test)
endif()
