# cmake -DQORV_SOURCE_DIR=... -DQORV_WORK_DIR=... -P spki_pins_test.cmake
#
# Which server-key pins the configuration of the build takes: the check on
# its own over a table of texts, then a configure of the tree with a
# configuration that lists one bad pin (refused, naming the pin) and one
# with a good pin and a missing trust-anchor file (passing the pins, refused
# further on).
list(APPEND CMAKE_MODULE_PATH "${QORV_SOURCE_DIR}/cmake")
include(QorvConfigChecks)

set(failures 0)
function(expect_pin pin good)
  qorv_spki_pin_problem("${pin}" problem)
  if(good AND problem)
    message(SEND_ERROR "pin '${pin}' refused: ${problem}")
  elseif(NOT good AND NOT problem)
    message(SEND_ERROR "pin '${pin}' taken")
  endif()
endfunction()

string(REPEAT "A" 43 a43)
expect_pin("${a43}=" TRUE)
expect_pin("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=" TRUE)
expect_pin("sw3/Is8UO1EbPbZv+NYyJYdmN5dpVabcoT0zapxuBmw=" TRUE)
expect_pin("" FALSE)
expect_pin("${a43}" FALSE)            # no padding
expect_pin("${a43}==" FALSE)          # 33 bytes' worth of text
expect_pin("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=" FALSE)  # bits past the 32 bytes
expect_pin("47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=" FALSE)  # the URL alphabet
expect_pin("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuF==" FALSE)
expect_pin("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU" FALSE)
expect_pin("47DEQpj8HBSa+/TImW+5JC uQeRkm5NMpJWZG3hSuFU=" FALSE)
expect_pin("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\n" FALSE)
expect_pin("sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=" FALSE)

# The configure step itself.
file(READ "${QORV_SOURCE_DIR}/config/build.json" config)
function(configure_with name pins anchors expected)
  string(JSON changed SET "${config}" spki_pins "${pins}")
  string(JSON changed SET "${changed}" trust_anchors "\"${anchors}\"")
  set(dir "${QORV_WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${dir}")
  file(WRITE "${dir}/build.json" "${changed}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${QORV_SOURCE_DIR}" -B "${dir}/build" -G Ninja
                          "-DQORV_BUILD_CONFIG=${dir}/build.json" -DQORV_BUILD_TESTS=OFF -DQORV_BUILD_BENCH=OFF
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(SEND_ERROR "${name}: the configure step took the configuration")
  elseif(NOT "${out}${err}" MATCHES "${expected}")
    message(SEND_ERROR "${name}: refused for another reason than '${expected}':\n${err}")
  endif()
  file(REMOVE_RECURSE "${dir}")
endfunction()
configure_with(bad-pin "[\"${a43}=\", \"not a pin\"]" "config/trust" "spki_pins 1: not 44 characters")
configure_with(good-pin "[\"${a43}=\"]" "${QORV_WORK_DIR}/no-such-anchors.pem" "trust_anchors: no such file")
