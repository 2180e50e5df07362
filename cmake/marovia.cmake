# Helpers shared by every module and test folder.
include(GoogleTest)
set(MAROVIA_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# marovia_include_scope(<target> <folder>)
# Gives <target>, and every target that links it, the calling source folder
# as "<folder>/..." and nothing else of src/: a module sees the headers of the
# modules it links, not the whole tree.
function(marovia_include_scope target folder)
  set(_root ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${_root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${_root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${_root})
endfunction()

# marovia_check_sources_listed()
# At the end of the calling folder: fails the configuration when a .cpp or .cc
# file of the folder (sub-folders with a CMakeLists.txt of their own aside) is
# in no target's source list, so that a new file cannot be left out unseen.
# A folder names the sources of targets it does not build in this
# configuration in its MAROVIA_UNBUILT_SOURCES property.
function(marovia_check_sources_listed)
  get_directory_property(_queued MAROVIA_SOURCES_CHECK_QUEUED)
  if(_queued)
    return()
  endif()
  set_directory_properties(PROPERTIES MAROVIA_SOURCES_CHECK_QUEUED TRUE)
  cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} ID marovia_check_sources
    CALL _marovia_check_sources_listed ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

function(_marovia_check_sources_listed dir)
  file(GLOB_RECURSE _files ${dir}/*.cpp ${dir}/*.cc)
  file(GLOB_RECURSE _own_lists ${dir}/*/CMakeLists.txt)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  # Sources of targets this configuration leaves out (the GTK program without GTK).
  get_property(_used DIRECTORY ${dir} PROPERTY MAROVIA_UNBUILT_SOURCES)
  list(TRANSFORM _used PREPEND ${dir}/)
  foreach(_target IN LISTS _targets)
    get_target_property(_sources ${_target} SOURCES)
    foreach(_source IN LISTS _sources)
      cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY ${dir} NORMALIZE)
      list(APPEND _used ${_source})
    endforeach()
  endforeach()
  foreach(_file IN LISTS _files)
    set(_elsewhere FALSE)
    foreach(_list IN LISTS _own_lists)
      cmake_path(GET _list PARENT_PATH _sub)
      string(FIND "${_file}" "${_sub}/" _at)
      if(_at EQUAL 0)
        set(_elsewhere TRUE)
      endif()
    endforeach()
    if(NOT _elsewhere AND NOT _file IN_LIST _used)
      message(FATAL_ERROR "${_file} is in no target's source list: list it in ${dir}/CMakeLists.txt")
    endif()
  endforeach()
endfunction()

# marovia_module(<name> [FOLDER <folder>] SOURCES <files>... [DEPS <targets>...])
# A static library marovia_<name> of the listed sources of the calling folder,
# seen by its users as "<folder>/..." (the folder's name under src/; <name>
# unless given). DEPS are what the module's own headers and sources include.
function(marovia_module name)
  cmake_parse_arguments(M "" "FOLDER" "DEPS;SOURCES" ${ARGN})
  if(NOT M_SOURCES)
    message(FATAL_ERROR "marovia_module(${name}): list the module's sources with SOURCES")
  endif()
  if(NOT M_FOLDER)
    set(M_FOLDER ${name})
  endif()
  add_library(marovia_${name} STATIC ${M_SOURCES})
  marovia_include_scope(marovia_${name} ${M_FOLDER})
  target_link_libraries(marovia_${name} PUBLIC ${M_DEPS})
  marovia_check_sources_listed()
  set_property(GLOBAL APPEND PROPERTY MAROVIA_MODULES marovia_${name})
endfunction()

# marovia_unit_test(<name> SOURCES <files>... DEPS <targets>...)
# One GoogleTest binary unit_<name>; every case is a ctest test labelled unit
# and unit_<name> (the sanitizer runs pick binaries by that label). With
# MAROVIA_UNIT_TESTS off the binary is built only when asked for, and its
# cases are not registered.
function(marovia_unit_test name)
  cmake_parse_arguments(T "" "" "DEPS;SOURCES" ${ARGN})
  if(NOT T_SOURCES)
    message(FATAL_ERROR "marovia_unit_test(${name}): list the test's sources with SOURCES")
  endif()
  if(MAROVIA_UNIT_TESTS)
    add_executable(unit_${name} ${T_SOURCES})
  else()
    add_executable(unit_${name} EXCLUDE_FROM_ALL ${T_SOURCES})
  endif()
  target_link_libraries(unit_${name} PRIVATE ${T_DEPS} test_common GTest::gmock GTest::gtest_main)
  target_compile_definitions(unit_${name} PRIVATE
    MAROVIA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MAROVIA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  marovia_check_sources_listed()
  set_property(GLOBAL APPEND PROPERTY MAROVIA_UNIT_TESTS unit_${name})
  if(NOT MAROVIA_UNIT_TESTS)
    return()
  endif()
  gtest_discover_tests(unit_${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit TIMEOUT 300)
  # The second label: discovery flattens a list given in PROPERTIES, so it is
  # set once the discovered names are known.
  set(_labels ${CMAKE_CURRENT_BINARY_DIR}/unit_${name}_labels.cmake)
  file(WRITE ${_labels} "foreach(_t IN LISTS unit_${name}_TESTS)\n"
    "  set_tests_properties(\"\${_t}\" PROPERTIES LABELS \"unit;unit_${name}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels})
endfunction()

# marovia_subfolders(<parent> <folder>...)
# Adds the listed sub-folders of <parent>, and fails the configuration when
# <parent> holds a folder with a CMakeLists.txt that is not listed.
function(marovia_subfolders parent)
  foreach(_name IN LISTS ARGN)
    add_subdirectory(${parent}/${_name})
  endforeach()
  file(GLOB _lists RELATIVE ${parent} ${parent}/*/CMakeLists.txt)
  foreach(_list IN LISTS _lists)
    cmake_path(GET _list PARENT_PATH _name)
    if(NOT _name IN_LIST ARGN)
      message(FATAL_ERROR "${parent}/${_name} has a CMakeLists.txt but is not listed in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
endfunction()

# The command every GUI test runs in front of its own: scripts/test runs the
# gui label under Xvfb and a D-Bus session, one process per test. Each test
# also gets a network namespace of its own (only its loopback), so tests that
# bind fixed ports (the activation service's 3000, the stand-in portal's 5180)
# run side by side without meeting each other or anything else on the machine;
# tests/gui/netns-run makes it for root and for any other user.
# -noreset: by default Xvfb resets itself whenever its last client leaves, and
# a client that connects during the reset (a scenario's next start of the
# program while the last one's web processes are still closing) is dropped
# with "cannot open display". A desktop's X server never resets under a
# running session, so neither does the tests'.
set(MAROVIA_GUI_WRAPPER
  ${CMAKE_SOURCE_DIR}/tests/gui/netns-run
  dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 +extension GLX -noreset")
# A driver that exits with this code skipped its scenario (it says why).
set(MAROVIA_GUI_SKIP_CODE 77)

# marovia_gui_test(<name> [SCREEN <w>x<h>x<depth>] COMMAND <cmd...>)
# One test gui.<name> that needs a display (see MAROVIA_GUI_WRAPPER); SCREEN
# is its Xvfb screen (1920x1080x24 unless given).
function(marovia_gui_test name)
  cmake_parse_arguments(G "" "SCREEN" "COMMAND" ${ARGN})
  # The X server's first display number to try is the test's own, as in
  # gui_discover.cmake.
  string(MD5 _hash "gui.${name}")
  string(SUBSTRING "${_hash}" 0 4 _hash)
  math(EXPR _display "0x${_hash} % 9000 + 100")
  set(_wrapper ${MAROVIA_GUI_WRAPPER})
  list(TRANSFORM _wrapper REPLACE "^-a$" "-a;-n;${_display}")
  if(G_SCREEN)
    list(TRANSFORM _wrapper REPLACE "1920x1080x24" "${G_SCREEN}")
  endif()
  add_test(NAME gui.${name} COMMAND ${_wrapper} ${G_COMMAND})
  # NO_AT_BRIDGE: GTK's bridge to the accessibility bus can block a window's
  # first paint for 25 s when the bus does not answer. A scenario that reads
  # pages through the bus turns the bridge back on for its program.
  set_tests_properties(gui.${name} PROPERTIES LABELS gui TIMEOUT 300 SKIP_RETURN_CODE ${MAROVIA_GUI_SKIP_CODE}
    ENVIRONMENT NO_AT_BRIDGE=1)
endfunction()

# marovia_gui_scenarios(<driver> PREFIX <prefix> [ARGS <args>...])
# One test gui.<prefix>.<scenario> per scenario the driver names when asked
# `<driver> --list` (one name a line), each running `<driver> <scenario>
# <args>...` as marovia_gui_test does. ctest asks again whenever the driver
# or this command is newer than the last answer, so a scenario added to a
# driver runs without being named anywhere else. ARGS may hold generator
# expressions.
function(marovia_gui_scenarios target)
  cmake_parse_arguments(G "" "PREFIX" "ARGS" ${ARGN})
  if(NOT G_PREFIX)
    message(FATAL_ERROR "marovia_gui_scenarios(${target}): name the tests' PREFIX")
  endif()
  set(_base ${CMAKE_CURRENT_BINARY_DIR}/${target}_gui)
  # The command's pieces, each a bracket argument so that spaces and quotes
  # reach the test as written; file(GENERATE) fills in the generator expressions.
  set(_wrapper)
  foreach(_piece IN LISTS MAROVIA_GUI_WRAPPER)
    string(APPEND _wrapper " [==[${_piece}]==]")
  endforeach()
  set(_args)
  foreach(_arg IN LISTS G_ARGS)
    string(APPEND _args " [==[${_arg}]==]")
  endforeach()
  string(CONCAT _command
    "set(driver [==[$<TARGET_FILE:${target}>]==])\n"
    "set(prefix [==[gui.${G_PREFIX}.]==])\n"
    "set(wrapper${_wrapper})\n"
    "set(args${_args})\n"
    "set(skip_code ${MAROVIA_GUI_SKIP_CODE})\n"
    "set(workdir [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n")
  file(GENERATE OUTPUT ${_base}_command.cmake CONTENT "${_command}")
  # Read by ctest.
  string(CONCAT _include
    "set(COMMAND_FILE [==[${_base}_command.cmake]==])\n"
    "set(TESTS_FILE [==[${_base}_tests.cmake]==])\n"
    "include([==[${MAROVIA_CMAKE_DIR}/gui_discover.cmake]==])\n")
  file(GENERATE OUTPUT ${_base}_include.cmake CONTENT "${_include}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_base}_include.cmake)
endfunction()

# marovia_warnings_as_errors(<folder>)
# Makes every warning an error in each target that compiles code and is
# defined in <folder> or a folder below it, as long as the folder is part of
# this source tree: packages come from the system (their headers are system
# headers, which raise no warnings) and anything fetched into the build
# folder is left as it is. Called once, after every folder has been added.
function(marovia_warnings_as_errors dir)
  cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${dir}" NORMALIZE _in_tree)
  cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${dir}" NORMALIZE _in_build)
  if(_in_tree AND NOT _in_build)
    get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
      get_target_property(_type ${_target} TYPE)
      if(_type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        target_compile_options(${_target} PRIVATE -Werror)
      endif()
    endforeach()
  endif()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    marovia_warnings_as_errors(${_sub})
  endforeach()
endfunction()

# marovia_embed_scripts(<target> <file.js>...)
# The calling folder's script files, embedded in <target> at build time: a
# source includes the script's path under src/ with ".hpp" added
# ("kerno/scripts/bridge.js.hpp") and reads the text as scripts::<file name
# without .js>. The scripts stay files of their own, so that the linter and
# the browser tests read them as they are.
function(marovia_embed_scripts target)
  set(_root ${CMAKE_BINARY_DIR}/embedded_scripts)
  cmake_path(RELATIVE_PATH CMAKE_CURRENT_SOURCE_DIR BASE_DIRECTORY ${CMAKE_SOURCE_DIR}/src OUTPUT_VARIABLE _folder)
  foreach(_script IN LISTS ARGN)
    cmake_path(GET _script STEM _name)
    if(NOT _name MATCHES "^[a-z_][a-z0-9_]*$")
      message(FATAL_ERROR "marovia_embed_scripts: ${_script} is not named as a C++ identifier")
    endif()
    set(_input ${CMAKE_CURRENT_SOURCE_DIR}/${_script})
    set(_output ${_root}/${_folder}/${_script}.hpp)
    add_custom_command(
      OUTPUT ${_output}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${_input} -DOUTPUT=${_output} -DNAME=${_name}
              -P ${MAROVIA_CMAKE_DIR}/embed_script.cmake
      DEPENDS ${_input} ${MAROVIA_CMAKE_DIR}/embed_script.cmake
      COMMENT "Embedding ${_folder}/${_script}"
      VERBATIM)
    target_sources(${target} PRIVATE ${_output})
  endforeach()
  target_include_directories(${target} PRIVATE ${_root})
endfunction()
