# Read by ctest for each GUI scenario driver (see marovia_gui_scenarios):
# registers one test per scenario the driver lists, asking the driver again
# when it or its command is newer than the last answer.
#   COMMAND_FILE  sets driver, prefix, wrapper, args, skip_code and workdir
#   TESTS_FILE    the tests from the last answer
include(${COMMAND_FILE})
if(NOT EXISTS ${driver})
  # Built with the rest: a test that fails until it is.
  add_test(${prefix}NOT_BUILT ${driver})
  set_tests_properties(${prefix}NOT_BUILT PROPERTIES LABELS gui)
  return()
endif()
if(NOT EXISTS ${TESTS_FILE} OR ${driver} IS_NEWER_THAN ${TESTS_FILE} OR ${COMMAND_FILE} IS_NEWER_THAN ${TESTS_FILE}
   OR ${CMAKE_CURRENT_LIST_FILE} IS_NEWER_THAN ${TESTS_FILE})
  execute_process(COMMAND ${driver} --list
    OUTPUT_VARIABLE _listed ERROR_VARIABLE _errors RESULT_VARIABLE _status)
  string(REGEX REPLACE "\n+$" "" _listed "${_listed}")
  string(REPLACE "\n" ";" _names "${_listed}")
  set(_bad)
  foreach(_name IN LISTS _names)
    if(NOT _name MATCHES "^[A-Za-z0-9_.-]+$")
      set(_bad "\"${_name}\" is not a scenario name")
    endif()
  endforeach()
  if(NOT _status EQUAL 0 OR NOT _names OR _bad)
    # Not kept: the next ctest asks again.
    message(WARNING "${driver} --list gave no scenarios (${_status}): ${_errors}${_bad}")
    add_test(${prefix}LIST_FAILED ${prefix}LIST_FAILED)
    set_tests_properties(${prefix}LIST_FAILED PROPERTIES LABELS gui)
    return()
  endif()
  set(_tail)
  foreach(_arg IN LISTS args)
    string(APPEND _tail " [==[${_arg}]==]")
  endforeach()
  set(_out "")
  foreach(_name IN LISTS _names)
    # Each test's X server looks for a free display from a number of its own
    # (xvfb-run -a from 99 lets two tests starting at once pick the same one).
    string(MD5 _hash "${prefix}${_name}")
    string(SUBSTRING "${_hash}" 0 4 _hash)
    math(EXPR _display "0x${_hash} % 9000 + 100")
    set(_command)
    foreach(_piece IN LISTS wrapper)
      if(_piece STREQUAL "-a")
        string(APPEND _command " [==[-a]==] [==[-n]==] [==[${_display}]==]")
      else()
        string(APPEND _command " [==[${_piece}]==]")
      endif()
    endforeach()
    string(APPEND _out "add_test([==[${prefix}${_name}]==]${_command} [==[${driver}]==] [==[${_name}]==]${_tail})\n"
      "set_tests_properties([==[${prefix}${_name}]==] PROPERTIES LABELS gui TIMEOUT 300\n"
      "  SKIP_RETURN_CODE ${skip_code} WORKING_DIRECTORY [==[${workdir}]==] ENVIRONMENT NO_AT_BRIDGE=1)\n")
  endforeach()
  # Renamed into place: another ctest in this folder may be reading it.
  string(RANDOM _tag)
  file(WRITE ${TESTS_FILE}.${_tag} "${_out}")
  file(RENAME ${TESTS_FILE}.${_tag} ${TESTS_FILE})
endif()
include(${TESTS_FILE})
