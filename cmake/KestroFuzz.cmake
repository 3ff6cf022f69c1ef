# libFuzzer targets: one per fuzz/fuzz_*.cpp, with ASan and UBSan; seed corpora in
# fuzz/corpus/<name>/. Needs clang. fuzz_catalog_* targets exercise the catalog library
# (not in the Windows build); the others the module and its core.
file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS fuzz/fuzz_*.cpp)
foreach(source ${FUZZ_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(name MATCHES "^fuzz_catalog_")
    target_link_libraries(${name} PRIVATE kestro_catalog)
    if(name STREQUAL "fuzz_catalog_open")
      # The target runs another program's SQL on catalog files through SQLite directly.
      target_link_libraries(${name} PRIVATE SQLite::SQLite3)
    endif()
  else()
    target_link_libraries(${name} PRIVATE kestro_tonvalematch_static)
  endif()
endforeach()
