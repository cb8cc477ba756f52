# Checks of single values of the configuration of the build, kept apart from
# QorvBuildConfig.cmake so that a script (cmake -P) can run them alone.

# Sets `out` to why `pin` is no server-key pin (standard base64 of a 32-byte
# SHA-256 digest: 43 digits, the last with its two unused bits clear, then
# one "="), or to an empty text when it is one. The daemon's decoder refuses
# every other form, and a pin it cannot read would pin nothing.
function(qorv_spki_pin_problem pin out)
  string(LENGTH "${pin}" length)
  if(NOT length EQUAL 44)
    set(${out} "not 44 characters of standard base64" PARENT_SCOPE)
  elseif(NOT pin MATCHES "^[A-Za-z0-9+/]+=$")
    set(${out} "not standard base64 with one '=' of padding" PARENT_SCOPE)
  elseif(NOT pin MATCHES "[AEIMQUYcgkosw048]=$")
    set(${out} "its last digit carries bits beyond the 32 bytes" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()
