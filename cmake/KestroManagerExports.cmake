# Export table and import library of the reference manager DLL (Windows builds).
#
# manager/kestro_manager.def fixes the ordinal services at their ordinals. Every other
# function or variable that the manager's headers (include/kestro_manager*.h) declare with
# KESTRO_MANAGER_API is exported by name, numbered from 100 so that the linker leaves the
# free ordinals between the services empty: an import of an ordinal the manager does not
# serve then fails to load instead of reaching some other function. The list follows the
# headers, so a new manager function needs no edit here.
#
# From the same list comes the import library that the module, the core library and the
# test programs link in place of the one the linker writes: all fourteen ordinal services,
# the three data exports included, as NONAME entries, so that they are imported by ordinal
# as from the kit's manager, everything else by name.
#
# A kit's manager may export its ordinal services by ordinal only. For the tests, a variant
# of the reference manager does exactly that: kestro_manager_ordinal_only builds the same
# sources into ordinal-only/kestro_manager.dll with the services as NONAME exports, and
# kestro_ordinal_only_run(target) runs a test program from that folder, where the loader
# takes that DLL in place of the ordinary one.
#
# Sets MANAGER_DEF (the linker's .def) and defines the INTERFACE target
# kestro_manager_imports, which links that import library and builds kestro_manager.dll.

set(ordinals_def ${CMAKE_CURRENT_SOURCE_DIR}/manager/kestro_manager.def)
file(GLOB manager_headers ${CMAKE_CURRENT_SOURCE_DIR}/include/kestro_manager*.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ordinals_def} ${manager_headers})

set(export_def "LIBRARY kestro_manager.dll\nEXPORTS\n")
set(import_def "${export_def}")
set(ordinal_only_def "${export_def}")

# The ordinal services: "name @ordinal [DATA]".
set(service_names)
file(STRINGS ${ordinals_def} def_lines)
foreach(line IN LISTS def_lines)
  if(line MATCHES "^[ \t]*([A-Za-z_][A-Za-z_0-9]*)[ \t]+@([0-9]+)([ \t]+DATA)?[ \t]*$")
    list(APPEND service_names ${CMAKE_MATCH_1})
    string(APPEND export_def "    ${CMAKE_MATCH_1} @${CMAKE_MATCH_2}${CMAKE_MATCH_3}\n")
    # Functions and data alike are imported by ordinal only.
    string(APPEND import_def "    ${CMAKE_MATCH_1} @${CMAKE_MATCH_2} NONAME${CMAKE_MATCH_3}\n")
    string(APPEND ordinal_only_def "    ${CMAKE_MATCH_1} @${CMAKE_MATCH_2} NONAME${CMAKE_MATCH_3}\n")
  endif()
endforeach()
list(LENGTH service_names service_count)
if(service_count EQUAL 0)
  message(FATAL_ERROR "${ordinals_def} lists no ordinal services")
endif()

# The named exports: the declared name is the last identifier before the declarator's
# "(", "[" or ";"; variables (declared extern) are DATA.
set(named_exports)
foreach(header IN LISTS manager_headers)
  file(READ ${header} text)
  string(REGEX MATCHALL "KESTRO_MANAGER_API[^;({[]*" declarations "${text}")
  foreach(declaration IN LISTS declarations)
    if(declaration MATCHES "([A-Za-z_][A-Za-z_0-9]*)[ \t\r\n]*$")
      set(name ${CMAKE_MATCH_1})
      if(name MATCHES "^(korb|kestro)_" AND NOT name IN_LIST service_names)
        if(declaration MATCHES "[ \t\r\n]extern[ \t\r\n]")
          string(APPEND name " DATA")
        endif()
        list(APPEND named_exports "${name}")
      endif()
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES named_exports)
list(SORT named_exports)
set(ordinal 100)
foreach(entry IN LISTS named_exports)
  string(REPLACE " DATA" "" name "${entry}")
  set(data "")
  if(entry MATCHES " DATA$")
    set(data " DATA")
  endif()
  string(APPEND export_def "    ${name} @${ordinal}${data}\n")
  string(APPEND ordinal_only_def "    ${name} @${ordinal}${data}\n")
  string(APPEND import_def "    ${name}${data}\n")
  math(EXPR ordinal "${ordinal} + 1")
endforeach()

# Written through configure_file so that an unchanged table relinks nothing.
set(MANAGER_DEF ${CMAKE_CURRENT_BINARY_DIR}/kestro_manager_exports.def)
set(imports_def ${CMAKE_CURRENT_BINARY_DIR}/kestro_manager_imports.def)
set(ordinal_only_def_file ${CMAKE_CURRENT_BINARY_DIR}/kestro_manager_ordinal_only.def)
file(WRITE ${MANAGER_DEF}.new "${export_def}")
file(WRITE ${imports_def}.new "${import_def}")
file(WRITE ${ordinal_only_def_file}.new "${ordinal_only_def}")
configure_file(${MANAGER_DEF}.new ${MANAGER_DEF} COPYONLY)
configure_file(${imports_def}.new ${imports_def} COPYONLY)
configure_file(${ordinal_only_def_file}.new ${ordinal_only_def_file} COPYONLY)

set(import_lib ${CMAKE_CURRENT_BINARY_DIR}/libkestro_manager_imports.a)
add_custom_command(OUTPUT ${import_lib}
                   COMMAND ${CMAKE_DLLTOOL} --input-def ${imports_def} --dllname kestro_manager.dll
                           --output-lib ${import_lib}
                   DEPENDS ${imports_def}
                   COMMENT "Import library of kestro_manager.dll (ordinal services by ordinal)")
add_custom_target(kestro_manager_import_lib DEPENDS ${import_lib})
add_library(kestro_manager_imports INTERFACE)
target_include_directories(kestro_manager_imports INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(kestro_manager_imports INTERFACE ${import_lib})
add_dependencies(kestro_manager_imports kestro_manager_import_lib kestro_manager)

# ---- The ordinal-only variant, for the tests ---------------------------------------------------

if(KESTRO_TESTS)
  set(KESTRO_ORDINAL_ONLY_DIR ${CMAKE_CURRENT_BINARY_DIR}/ordinal-only)
  add_library(kestro_manager_ordinal_only SHARED ${MANAGER_SOURCES} ${ordinal_only_def_file})
  target_include_directories(kestro_manager_ordinal_only PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_definitions(kestro_manager_ordinal_only PRIVATE KESTRO_MANAGER_BUILD)
  target_compile_options(kestro_manager_ordinal_only PRIVATE ${KESTRO_WARNINGS})
  set_target_properties(kestro_manager_ordinal_only
                        PROPERTIES PREFIX "" OUTPUT_NAME kestro_manager
                                   RUNTIME_OUTPUT_DIRECTORY ${KESTRO_ORDINAL_ONLY_DIR}
                                   ARCHIVE_OUTPUT_DIRECTORY ${KESTRO_ORDINAL_ONLY_DIR})

  # Runs test program `target` from the ordinal-only folder, beside the variant manager and
  # a copy of the module DLL, as one test named <target>_ordinal_only_manager.
  function(kestro_ordinal_only_run target)
    if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
      return()
    endif()
    add_dependencies(${target} kestro_manager_ordinal_only kestro_tonvalematch)
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}>
                               $<TARGET_FILE:kestro_tonvalematch> ${KESTRO_ORDINAL_ONLY_DIR}
                       VERBATIM)
    add_test(NAME ${target}_ordinal_only_manager
             COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${KESTRO_ORDINAL_ONLY_DIR}/$<TARGET_FILE_NAME:${target}>
             WORKING_DIRECTORY ${KESTRO_ORDINAL_ONLY_DIR})
    set_tests_properties(${target}_ordinal_only_manager PROPERTIES LABELS "module;ordinal-only"
                                                                   TIMEOUT ${KESTRO_TEST_TIMEOUT})
  endfunction()
endif()
