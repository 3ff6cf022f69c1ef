# libFuzzer targets: one per fuzz/fuzz_*.cpp, with ASan and UBSan; seed corpora in
# fuzz/corpus/<name>/. Needs clang. fuzz_catalog_* targets exercise the catalog library
# (not in the Windows build), fuzz_audio* the audio library, fuzz_tool_* the tool's input
# units; the others the module and its core.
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
  elseif(name MATCHES "^fuzz_audio")
    target_link_libraries(${name} PRIVATE kestro_audio)
  elseif(name MATCHES "^fuzz_tool_")
    # The tool's input units, built into the target (the tool is a program, not a library).
    find_package(nlohmann_json 3 CONFIG REQUIRED)
    target_sources(${name} PRIVATE tools/tonvale/tonvale_lines.cpp tools/tonvale/tonvale_terminal.cpp)
    target_include_directories(${name} PRIVATE include tools/tonvale)
    target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
  else()
    target_link_libraries(${name} PRIVATE kestro_tonvalematch_static)
  endif()
endforeach()
