# Shows a layering break failing the build, with a probe from the DSP layer
# that reaches for the effects:
#   MODE=include  the probe includes an effect's header: compiled in the DSP
#                 layer it must fail, in the effects layer it must compile;
#   MODE=link     the probe calls an effect through the public header (which
#                 every layer may include, so only the link can tell):
#                 linked against the DSP layer's library it must fail, against
#                 the effects layer's it must link.
# The second half of each shows that the failure is the layering, not the
# probe.

# Runs the command for the layer; with `expect` a failure whose output
# matches it is required, otherwise success.
function(probe_in layer expect)
  if(MODE STREQUAL "include")
    set(command ${CXX} -std=c++20 -fsyntax-only -I${BUILD_DIR}/layers/${layer}
        -I${SOURCE_DIR}/include -I${BUILD_DIR}/include ${SOURCE_DIR}/tests/layering/dsp_probe.cpp)
  else()
    set(command ${CXX} -shared -Wl,--no-undefined ${object} -L${BUILD_DIR}/layers/link
        -lnyk_layer_${layer} -o ${WORK_DIR}/probe_${layer}.so)
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE result ERROR_VARIABLE output
    OUTPUT_VARIABLE output)
  if(expect AND result EQUAL 0)
    message(FATAL_ERROR "the ${layer} layer took the probe (${MODE})")
  elseif(expect AND NOT output MATCHES "${expect}")
    message(FATAL_ERROR "the probe failed in the ${layer} layer for another reason:\n${output}")
  elseif(NOT expect AND NOT result EQUAL 0)
    message(FATAL_ERROR "the probe fails in the ${layer} layer too:\n${output}")
  endif()
endfunction()

if(MODE STREQUAL "include")
  probe_in(dsp "effects/effect_options.h")
  probe_in(effects "")
  message(STATUS "an include across the layers is a build error")
else()
  file(MAKE_DIRECTORY ${WORK_DIR})
  set(object ${WORK_DIR}/dsp_link_probe.o)
  execute_process(
    COMMAND ${CXX} -std=c++20 -fPIC -c -I${SOURCE_DIR}/include -I${BUILD_DIR}/include
            ${SOURCE_DIR}/tests/layering/dsp_link_probe.cpp -o ${object}
    RESULT_VARIABLE result ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the link probe does not compile:\n${output}")
  endif()
  probe_in(dsp "undefined reference to `nyk_find_effect")
  probe_in(effects "")
  message(STATUS "a call across the layers is a link error")
endif()
