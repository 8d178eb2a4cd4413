# Installs the build into a fresh prefix, then once more under DESTDIR, and
# checks that bin/ holds the program and its three personalities as links to
# it, that nothing else was installed and that the install manifest lists
# exactly those files.
#   cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> -P install_test.cmake

function(fail)
  message(FATAL_ERROR ${ARGV})
endfunction()

# check_tree(<root> <bin dir>): the files under root are bin/nyk and its links.
function(check_tree root bin)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
  list(SORT found)
  file(RELATIVE_PATH rel ${root} ${bin})
  set(expected ${rel}/nyk ${rel}/nyki ${rel}/play ${rel}/rec)
  list(SORT expected)
  if(NOT found STREQUAL expected)
    fail("installed under ${root}: ${found}; expected: ${expected}")
  endif()
  if(IS_SYMLINK ${bin}/nyk OR NOT EXISTS ${bin}/nyk)
    fail("${bin}/nyk is not the program")
  endif()
  foreach(link play rec nyki)
    if(NOT IS_SYMLINK ${bin}/${link})
      fail("${bin}/${link} is not a link")
    endif()
    file(READ_SYMLINK ${bin}/${link} target)
    if(NOT target STREQUAL "nyk")
      fail("${bin}/${link} points to ${target}, not nyk")
    endif()
  endforeach()
endfunction()

# check_manifest(<bin dir as installed, without DESTDIR>): every line of the
# manifest is one of the four files.
function(check_manifest bin)
  file(STRINGS ${BUILD_DIR}/install_manifest.txt listed)
  list(SORT listed)
  set(expected ${bin}/nyk ${bin}/nyki ${bin}/play ${bin}/rec)
  list(SORT expected)
  if(NOT listed STREQUAL expected)
    fail("install manifest lists: ${listed}; expected: ${expected}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  fail("cmake --install --prefix failed: ${status}")
endif()
check_tree(${prefix} ${prefix}/bin)
check_manifest(${prefix}/bin)

set(destdir ${WORK_DIR}/destdir)
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${destdir}
  ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /opt/nyk-test
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  fail("cmake --install with DESTDIR failed: ${status}")
endif()
if(EXISTS /opt/nyk-test)
  fail("DESTDIR ignored: /opt/nyk-test was written")
endif()
check_tree(${destdir} ${destdir}/opt/nyk-test/bin)
check_manifest(/opt/nyk-test/bin) # the manifest leaves DESTDIR out

file(REMOVE_RECURSE ${WORK_DIR})
