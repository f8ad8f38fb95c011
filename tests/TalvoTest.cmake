# How every ctest entry is registered, and the fixed loopback addresses of the entries whose
# servers listen on port 443 of an address of their own.
#
#   talvo_gtest_entries(<target> [WINDOW] [TIMEOUT <s>] [RESOURCE_LOCK <name>...]
#                       [TEST_PREFIX <prefix>] [DISCOVERY_MODE <mode>])
#     One entry per googletest test of <target>, found by running it after the build.
#
#   talvo_test(<name> <target> [FILTER <pattern>] [XVFB] [HOSTNS] [KEYRING] [NETNS] [WINDOW]
#              [TIMEOUT <s>] [ENV <var>=<value>...])
#     One entry that runs <target>, with --gtest_filter=<pattern> when given, wrapped from the
#     inside out:
#       XVFB     under xvfb-run, on an X display of its own;
#       HOSTNS   in run-in-hostns: the platform's host names resolve to the entry's address in
#                the table below, which the test also gets as TALVO_TEST_IP;
#       KEYRING  in dbus-keyring-session: a session bus and a Secret Service of its own;
#       NETNS    in run-in-netns: a network of its own.
#
# WINDOW marks an entry that runs the real shell in a window: label `window`, and 120 s unless
# TIMEOUT says otherwise. Without either an entry has no timeout of its own (ctest's applies).
#
# ctest counts an entry whose every test skipped as skipped, not passed. A discovered entry is
# one test, and gtest_discover_tests gives it googletest's skip mark as its skip expression. An
# entry of talvo_test matches googletest's closing summary of a run in which no test passed and
# the list of skipped tests runs to the end of the output. ctest takes a matching entry as
# skipped whatever its exit code, so a failure listed after the skipped tests breaks the match.
include(GoogleTest)

set(_talvo_support ${CMAKE_CURRENT_LIST_DIR}/support)
string(CONCAT _talvo_skipped_run
  "\\[  PASSED  \\] 0 tests\\.[^[]*"
  "\\[  SKIPPED \\] [0-9]+ tests?, listed below:([^[]*\\[  SKIPPED \\] [^[]*)*$")

# Fixed loopback addresses, entry name then address. Only the entries here may use one, each
# its own, so that entries run side by side. They come from 127.0.0.20-39 and 127.0.0.100-119:
# the window tests' panel server (tests/support/panel_server.cpp) takes any free address of
# 127.0.0.40-250 but 100-119 while it runs, and 127.0.0.1 is everyone's. An entry in run-in-netns
# has a loopback of its own and needs none.
set(_talvo_test_addresses
  # tests/signin: the sign-in client against its TLS server.
  SigninNet                           127.0.0.20
  SigninNetFaults.NeverAnswers        127.0.0.21
  SigninNetFaults.BodyDribbles        127.0.0.22
  SigninNetFaults.HandshakeStalls     127.0.0.23
  SigninForget                        127.0.0.24
  SigninFlagsBinary                   127.0.0.25
  SigninFlagsBinary.SignOutPastAnotherUsersFolder 127.0.0.26
  SigninNetFaults.CallsShareOneLimit  127.0.0.30
  # tests/signin-shell: the shell's sign-in against its TLS server.
  SigninShellHandoff.Outcomes         127.0.0.100
  SigninShellHandoff.Busy             127.0.0.101
  SigninShellCommands.Tasks           127.0.0.102
  SigninShellCommands.Busy            127.0.0.103
  SigninShellCommands.RunTime         127.0.0.104
  SigninShellNoVault                  127.0.0.105
  SigninShellLockedKeyring            127.0.0.106)

set(_talvo_taken_names "")
set(_talvo_taken_addresses "")
set(_rows ${_talvo_test_addresses})
while(_rows)
  list(POP_FRONT _rows _name _address)
  set(_last "")
  if(_address MATCHES "^127\\.0\\.0\\.([0-9]+)$")
    set(_last ${CMAKE_MATCH_1})
  endif()
  if(NOT _last OR NOT ((_last GREATER_EQUAL 20 AND _last LESS_EQUAL 39)
                       OR (_last GREATER_EQUAL 100 AND _last LESS_EQUAL 119)))
    message(FATAL_ERROR "test address of ${_name}: '${_address}' is not in 127.0.0.20-39 or "
                        "127.0.0.100-119")
  endif()
  if(_name IN_LIST _talvo_taken_names)
    message(FATAL_ERROR "test address table: ${_name} is listed twice")
  endif()
  list(FIND _talvo_taken_addresses ${_address} _at)
  if(_at GREATER_EQUAL 0)
    list(GET _talvo_taken_names ${_at} _other)
    message(FATAL_ERROR "test address table: ${_name} and ${_other} both have ${_address}")
  endif()
  list(APPEND _talvo_taken_names ${_name})
  list(APPEND _talvo_taken_addresses ${_address})
endwhile()

# Every row is for an entry that exists: checked once every test folder is read.
function(_talvo_check_addresses_used)
  get_property(_used GLOBAL PROPERTY TALVO_TEST_ADDRESSES_USED)
  foreach(_name IN LISTS _talvo_taken_names)
    if(NOT _name IN_LIST _used)
      message(FATAL_ERROR "test address table: no HOSTNS entry ${_name}")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL _talvo_check_addresses_used)

function(talvo_gtest_entries target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WINDOW" "TIMEOUT;TEST_PREFIX;DISCOVERY_MODE"
                        "RESOURCE_LOCK")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "talvo_gtest_entries(${target}): unknown ${arg_UNPARSED_ARGUMENTS}")
  endif()
  _talvo_entry_properties(_props)
  set(_extra "")
  if(DEFINED arg_TEST_PREFIX)
    list(APPEND _extra TEST_PREFIX "${arg_TEST_PREFIX}")
  endif()
  if(arg_DISCOVERY_MODE)
    list(APPEND _extra DISCOVERY_MODE ${arg_DISCOVERY_MODE})
  endif()
  if(_props)
    list(APPEND _extra PROPERTIES ${_props})
  endif()
  # Listing the tests of a binary that links WebKit loads it, which may take a while.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES ${_extra})
endfunction()

function(talvo_test name target)
  cmake_parse_arguments(PARSE_ARGV 2 arg "XVFB;HOSTNS;KEYRING;NETNS;WINDOW" "FILTER;TIMEOUT"
                        "ENV")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "talvo_test(${name}): unknown ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(_cmd $<TARGET_FILE:${target}>)
  if(DEFINED arg_FILTER)
    list(APPEND _cmd --gtest_filter=${arg_FILTER})
  endif()
  if(arg_XVFB)
    set(_cmd xvfb-run -a -s "-screen 0 1280x1024x24" ${_cmd})
  endif()
  set(_env "")
  if(arg_HOSTNS)
    list(FIND _talvo_taken_names ${name} _at)
    if(_at LESS 0)
      message(FATAL_ERROR "talvo_test(${name}): HOSTNS needs an address for ${name} in the "
                          "table of ${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
    endif()
    list(GET _talvo_taken_addresses ${_at} _address)
    set_property(GLOBAL APPEND PROPERTY TALVO_TEST_ADDRESSES_USED ${name})
    set(_cmd ${_talvo_support}/run-in-hostns ${_address} -- ${_cmd})
    list(APPEND _env TALVO_TEST_IP=${_address})
  endif()
  if(arg_KEYRING)
    set(_cmd ${_talvo_support}/dbus-keyring-session ${_cmd})
  endif()
  if(arg_NETNS)
    set(_cmd ${_talvo_support}/run-in-netns ${_cmd})
  endif()
  list(APPEND _env ${arg_ENV})
  add_test(NAME ${name} COMMAND ${_cmd})
  _talvo_entry_properties(_props)
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "${_talvo_skipped_run}" ${_props})
  if(_env)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${_env}")
  endif()
endfunction()

# The properties that both kinds of entry take from WINDOW, TIMEOUT and RESOURCE_LOCK.
macro(_talvo_entry_properties out)
  set(${out} "")
  if(arg_WINDOW)
    list(APPEND ${out} LABELS window)
    if(NOT arg_TIMEOUT)
      set(arg_TIMEOUT 120)
    endif()
  endif()
  if(arg_TIMEOUT)
    list(APPEND ${out} TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_RESOURCE_LOCK)
    list(APPEND ${out} RESOURCE_LOCK ${arg_RESOURCE_LOCK})
  endif()
endmacro()
