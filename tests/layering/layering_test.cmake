# Builds the probe in the layer it names twice: in the DSP layer, where the
# effects' headers must be out of reach, and in the effects layer, where the
# same source compiles (so the failure is the layering, not the probe).
function(compile_in layer result_var output_var)
  execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only -I${BUILD_DIR}/layers/${layer}
            -I${SOURCE_DIR}/include -I${BUILD_DIR}/include ${SOURCE_DIR}/tests/layering/dsp_probe.cpp
    RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_VARIABLE output)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

compile_in(dsp result output)
if(result EQUAL 0)
  message(FATAL_ERROR "the DSP layer reached an effect's header")
endif()
if(NOT output MATCHES "effects/effect_options.h")
  message(FATAL_ERROR "the DSP probe failed for another reason:\n${output}")
endif()
compile_in(effects result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the probe does not compile in the effects layer:\n${output}")
endif()
message(STATUS "an include across the layers is a build error")
