# The command-line tool tonvale: the module's exports, the reference manager's application
# API and the catalog library, with CLI11 for arguments and nlohmann-json for JSON (both
# header-only Debian packages, used by the tool only; the product libraries take neither).
find_package(CLI11 CONFIG REQUIRED)
find_package(nlohmann_json 3 CONFIG REQUIRED)

file(GLOB TONVALE_SOURCES CONFIGURE_DEPENDS tools/tonvale/*.cpp)
add_executable(tonvale ${TONVALE_SOURCES})
target_include_directories(tonvale PRIVATE include tools/tonvale)
target_link_libraries(tonvale PRIVATE kestro_tonvalematch ${KESTRO_MANAGER_LINK} CLI11::CLI11
                                      nlohmann_json::nlohmann_json)
if(TARGET kestro_catalog)
  target_link_libraries(tonvale PRIVATE kestro_catalog)
endif()
if(TARGET kestro_audio)
  target_link_libraries(tonvale PRIVATE kestro_audio)
endif()
target_compile_options(tonvale PRIVATE ${KESTRO_WARNINGS} $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
# Installed beside the libraries it loads: find them through lib/ relative to bin/.
set_target_properties(tonvale PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

# The example generator: a fixed-seed catalog and query files (see examples/generate.cpp),
# made with the tests' fingerprint generator.
add_executable(tonvale_example_gen examples/generate.cpp)
target_include_directories(tonvale_example_gen PRIVATE tests/catalog)
target_compile_options(tonvale_example_gen PRIVATE ${KESTRO_WARNINGS} $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
