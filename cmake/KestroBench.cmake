# Benchmark programs: one per bench/bench_*.cpp, built against Google Benchmark and
# whatever peers the program asks for (see KESTRO_BENCH_PEERS below).
find_package(benchmark REQUIRED)
find_package(PkgConfig)
set(KESTRO_BENCH_PEER_LIBS)
find_package(fmt QUIET)
if(fmt_FOUND)
  list(APPEND KESTRO_BENCH_PEER_LIBS fmt::fmt)
  add_compile_definitions(KESTRO_HAVE_FMT=1)
endif()
find_package(EXPAT QUIET)
if(EXPAT_FOUND)
  list(APPEND KESTRO_BENCH_PEER_LIBS EXPAT::EXPAT)
  add_compile_definitions(KESTRO_HAVE_EXPAT=1)
endif()
find_package(LibXml2 QUIET)
if(LibXml2_FOUND)
  list(APPEND KESTRO_BENCH_PEER_LIBS LibXml2::LibXml2)
  add_compile_definitions(KESTRO_HAVE_LIBXML2=1)
endif()
find_package(pugixml QUIET)
if(pugixml_FOUND)
  list(APPEND KESTRO_BENCH_PEER_LIBS pugixml::pugixml)
  add_compile_definitions(KESTRO_HAVE_PUGIXML=1)
endif()
find_package(absl QUIET)
if(absl_FOUND)
  list(APPEND KESTRO_BENCH_PEER_LIBS absl::flat_hash_map absl::hash)
  add_compile_definitions(KESTRO_HAVE_ABSL=1)
endif()
file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS bench/bench_*.cpp)
foreach(source ${BENCH_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  if((name STREQUAL "bench_catalog" OR name STREQUAL "bench_catalog_pg" OR name STREQUAL "bench_module"
      OR name STREQUAL "bench_service" OR name STREQUAL "bench_segments")
     AND NOT TARGET kestro_catalog)
    continue()
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE benchmark::benchmark benchmark::benchmark_main ${KESTRO_BENCH_PEER_LIBS})
  if(NOT name STREQUAL "bench_catalog")
    target_link_libraries(${name} PRIVATE kestro_tonvalematch_static)
  endif()
endforeach()

# The catalog's lookup against an exhaustive scan (built to vectorise) and SQLite; the
# generator of its data sets is the tests' own. It measures the catalog's internal units
# too, so it links the catalog's objects (and neither the manager nor the shared catalog:
# one copy of the catalog in the process).
if(TARGET bench_catalog)
  target_link_libraries(bench_catalog PRIVATE kestro_catalog_static SQLite::SQLite3)
  target_include_directories(bench_catalog PRIVATE tests/catalog)
  target_compile_options(bench_catalog PRIVATE -O3 -march=native)
endif()

# The catalog on a PostgreSQL server against a file; libpq and the tests' helpers make its
# databases. Its clients measure the server's lookups and the in-memory index's at the
# index's level too, so it links the catalog's objects (one copy of the catalog).
if(TARGET bench_catalog_pg)
  target_link_libraries(bench_catalog_pg PRIVATE kestro_catalog_static PkgConfig::LIBPQ)
  target_include_directories(bench_catalog_pg PRIVATE tests/catalog)
endif()

# The catalog-backed lookup service through the module, on the tests' generated data.
foreach(name bench_module bench_service)
  if(TARGET ${name})
    target_link_libraries(${name} PRIVATE kestro_catalog)
    target_include_directories(${name} PRIVATE tests/catalog)
  endif()
endforeach()

# Segments of a one-hour recording through the shared catalog's C interface.
if(TARGET bench_segments)
  target_link_libraries(bench_segments PRIVATE kestro_catalog)
  target_include_directories(bench_segments PRIVATE tests/catalog)
endif()

# The tool's input reader against a document parse; the tool is a program, so its input
# units are built into the benchmark.
if(TARGET bench_tool_inputs)
  find_package(nlohmann_json 3 CONFIG REQUIRED)
  target_sources(bench_tool_inputs PRIVATE tools/tonvale/tonvale_lines.cpp tools/tonvale/tonvale_terminal.cpp)
  target_include_directories(bench_tool_inputs PRIVATE include tools/tonvale)
  target_link_libraries(bench_tool_inputs PRIVATE nlohmann_json::nlohmann_json)
endif()
