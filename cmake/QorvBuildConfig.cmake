# Reads the configuration of the build (one JSON file) into generated
# constants. Tests build against the same header but inject keys they
# generate themselves at run time; nothing in the test tree relies on the
# values below.
set(QORV_BUILD_CONFIG "${CMAKE_SOURCE_DIR}/config/build.json" CACHE FILEPATH "Configuration of the build")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QORV_BUILD_CONFIG}")
file(READ "${QORV_BUILD_CONFIG}" _qorv_cfg)

function(_qorv_cfg_string out)
  string(JSON value ERROR_VARIABLE err GET "${_qorv_cfg}" ${ARGN})
  if(err)
    message(FATAL_ERROR "configuration of the build: ${ARGN}: ${err}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(_qorv_cfg_list out)
  string(JSON n LENGTH "${_qorv_cfg}" ${ARGN})
  set(items "")
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(JSON v GET "${_qorv_cfg}" ${ARGN} ${i})
      string(APPEND items "    \"${v}\",\n")
    endforeach()
  endif()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

set(QORV_CFG_HOSTS "")
foreach(role api catalog report push sync tickets vouchers)
  _qorv_cfg_string(h backend_hosts ${role})
  string(APPEND QORV_CFG_HOSTS "inline constexpr std::string_view backend_host_${role} = \"${h}\";\n")
endforeach()
_qorv_cfg_list(QORV_CFG_SIGNING_KEYS catalog_signing_keys)
_qorv_cfg_list(QORV_CFG_PINS spki_pins)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/qorv-core/build_config.hpp @ONLY)
