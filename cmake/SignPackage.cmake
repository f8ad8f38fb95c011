# Run by CPack once the packages are made: signs each with the publisher's private key when
# TALVO_INSTALLER_SIGNING_KEY names one. Without it the packages stay unsigned, and a shell
# checks them as it checks any unsigned installer: it refuses them.
set(_key "$ENV{TALVO_INSTALLER_SIGNING_KEY}")
if(_key STREQUAL "")
  message(STATUS "Packages left unsigned: TALVO_INSTALLER_SIGNING_KEY is not set")
  return()
endif()

# CPack signs in its staging folder and copies to the output folder afterwards. A failure
# removes both, so that neither this package unsigned nor an earlier run's is left where the
# signed one is expected.
function(talvo_fail_signing message)
  foreach(_package IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(_name "${_package}" NAME)
    file(REMOVE "${_package}" "${CPACK_PACKAGE_DIRECTORY}/${_name}")
  endforeach()
  message(FATAL_ERROR "${message}")
endfunction()

if(NOT EXISTS "${CPACK_TALVO_SIGN_TOOL}")
  talvo_fail_signing("No signing tool at ${CPACK_TALVO_SIGN_TOOL}: build the project first")
endif()
foreach(_package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND "${CPACK_TALVO_SIGN_TOOL}" --key "${_key}" "${_package}"
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    talvo_fail_signing("Signing ${_package} failed")
  endif()
  message(STATUS "Signed ${_package}")
endforeach()
