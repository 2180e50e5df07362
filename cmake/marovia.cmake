# Helpers shared by every module and test folder.
include(GoogleTest)

# marovia_module(<name> [DEPS <targets>...])
# A static library of every .cpp in the calling folder (not recursive into
# tests), with src/ on the include path. The library is called marovia_<name>.
function(marovia_module name)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES" ${ARGN})
  if(M_SOURCES)
    set(_srcs ${M_SOURCES})
  else()
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(marovia_${name} STATIC ${_srcs})
  target_include_directories(marovia_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(marovia_${name} PUBLIC ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY MAROVIA_MODULES marovia_${name})
endfunction()

# marovia_unit_test(<name> [SOURCES ...] DEPS <targets>...)
# One GoogleTest binary unit_<name>; every case is a ctest test labelled unit
# and unit_<name> (the sanitizer runs pick binaries by that label).
function(marovia_unit_test name)
  cmake_parse_arguments(T "" "" "DEPS;SOURCES" ${ARGN})
  if(T_SOURCES)
    set(_srcs ${T_SOURCES})
  else()
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(unit_${name} ${_srcs})
  target_link_libraries(unit_${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(unit_${name} PRIVATE
    MAROVIA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MAROVIA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(unit_${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit TIMEOUT 300)
  # The second label: discovery flattens a list given in PROPERTIES, so it is
  # set once the discovered names are known.
  set(_labels ${CMAKE_CURRENT_BINARY_DIR}/unit_${name}_labels.cmake)
  file(WRITE ${_labels} "foreach(_t IN LISTS unit_${name}_TESTS)\n"
    "  set_tests_properties(\"\${_t}\" PROPERTIES LABELS \"unit;unit_${name}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels})
  set_property(GLOBAL APPEND PROPERTY MAROVIA_UNIT_TESTS unit_${name})
endfunction()

# marovia_gui_test(<name> COMMAND <cmd...>)
# A test that needs a display: scripts/test runs the gui label under Xvfb and
# a D-Bus session, one process per test. Each test also gets a network
# namespace of its own (only its loopback), so tests that bind fixed ports
# (the activation service's 3000, the stand-in portal's 5180) run side by
# side without meeting each other or anything else on the machine.
function(marovia_gui_test name)
  cmake_parse_arguments(G "" "" "COMMAND" ${ARGN})
  add_test(NAME gui.${name}
    COMMAND unshare --net -- sh -c "ip link set lo up && exec \"$@\"" gui-netns
            dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 +extension GLX" ${G_COMMAND})
  set_tests_properties(gui.${name} PROPERTIES LABELS gui TIMEOUT 300)
endfunction()
