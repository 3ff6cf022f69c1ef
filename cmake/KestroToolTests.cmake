# Tests of the command-line tool (tests/tools/tonvale_test.py, one CTest test per test
# class, real processes, signals and a pseudo-terminal) and of the installed tree
# (tests/tools/install_test.sh). The example catalog is built once, by the fixture test
# tools_ExampleCatalog, into the build tree.
if(NOT TARGET tonvale)
  return()
endif()
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  set(_work ${CMAKE_CURRENT_BINARY_DIR}/tools-test)
  set(_env "TONVALE=$<TARGET_FILE:tonvale>" "GEN=$<TARGET_FILE:tonvale_example_gen>" "WORK=${_work}")
  foreach(class ExampleCatalog ExampleRun JsonOutput Abort BadInputs ImportResume CopyExport TerminalProgress CatalogFaults
                Idents InputReader TerminalText Audio Segments
                SoundSegments ServerCatalog)
    add_test(NAME tools_${class}
             COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/tonvale_test.py ${class})
    set_tests_properties(tools_${class} PROPERTIES ENVIRONMENT "${_env}" LABELS tools TIMEOUT 300
                                                   SKIP_RETURN_CODE 77)
    if(NOT class STREQUAL "ExampleCatalog")
      set_tests_properties(tools_${class} PROPERTIES FIXTURES_REQUIRED tools_example)
    endif()
  endforeach()
  set_tests_properties(tools_ExampleCatalog PROPERTIES FIXTURES_SETUP tools_example)
else()
  message(WARNING "python3 not found: the tests of tonvale are not registered (scripts/install-deps installs it)")
endif()

# The installed tree is linked by a plain C compiler, which a sanitizer build's libraries
# cannot be (their runtime lives in the executable): only the other builds run it.
if(NOT KESTRO_SANITIZE)
  add_test(NAME tools_install COMMAND sh ${CMAKE_SOURCE_DIR}/tests/tools/install_test.sh ${CMAKE_BINARY_DIR}
                                      ${CMAKE_SOURCE_DIR} $<TARGET_FILE:tonvale_example_gen>)
  set_tests_properties(tools_install PROPERTIES LABELS tools TIMEOUT 300)
endif()
