# Links the probe, as one more piece of a layer, against the DSP layer,
# where the effects are out of reach, and against the effects layer, where
# the same object links (so the failure is the layering, not the probe).
set(object ${WORK_DIR}/dsp_link_probe.o)
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(
  COMMAND ${CXX} -std=c++20 -fPIC -c -I${SOURCE_DIR}/include -I${BUILD_DIR}/include
          ${SOURCE_DIR}/tests/layering/dsp_link_probe.cpp -o ${object}
  RESULT_VARIABLE result ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the link probe does not compile:\n${output}")
endif()

function(link_with layer result_var output_var)
  execute_process(
    COMMAND ${CXX} -shared -Wl,--no-undefined ${object} -L${BUILD_DIR}/layers/link
            -lnyk_layer_${layer} -o ${WORK_DIR}/probe_${layer}.so
    RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_VARIABLE output)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

link_with(dsp result output)
if(result EQUAL 0)
  message(FATAL_ERROR "the DSP layer linked a call to an effect")
endif()
if(NOT output MATCHES "undefined reference to `nyk_find_effect")
  message(FATAL_ERROR "the DSP link failed for another reason:\n${output}")
endif()
link_with(effects result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the probe does not link in the effects layer:\n${output}")
endif()
message(STATUS "a call across the layers is a link error")
