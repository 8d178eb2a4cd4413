# Installs the build into a fresh prefix, then once more under DESTDIR, and
# checks that bin/ holds the program and its three personalities as links to
# it, that share/ holds the manual pages and the completion script, that
# nothing else was installed, that the install manifest lists exactly those
# files and that bash loads each completion script as bash-completion does,
# by the command's name, and gets a completion for that command from it.
#   cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> -P install_test.cmake

function(fail)
  message(FATAL_ERROR ${ARGV})
endfunction()

# expected_files(<var> <prefix>): every file an install puts under prefix.
function(expected_files var prefix)
  set(files)
  foreach(name nyk nyki play rec)
    list(APPEND files ${prefix}/bin/${name} ${prefix}/share/man/man1/${name}.1
      ${prefix}/share/bash-completion/completions/${name})
  endforeach()
  list(APPEND files ${prefix}/share/man/man7/nyk-effects.7)
  list(SORT files)
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# check_tree(<root> <bin dir>): the files under root are bin/nyk, its links
# and the documentation beside bin/.
function(check_tree root bin)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
  list(SORT found)
  file(RELATIVE_PATH rel ${root} ${bin})
  get_filename_component(rel_prefix ${rel} DIRECTORY)
  if(rel_prefix STREQUAL "")
    set(rel_prefix .)
  endif()
  expected_files(expected ${rel_prefix})
  list(TRANSFORM expected REPLACE "^\\./" "")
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

# check_completions(<completions dir>): each personality's script exists
# there (a link must not dangle) and registers a completion for its name.
function(check_completions dir)
  find_program(BASH bash REQUIRED)
  foreach(name nyk nyki play rec)
    if(NOT EXISTS ${dir}/${name})
      fail("${dir}/${name} does not exist or points at nothing")
    endif()
    execute_process(COMMAND ${BASH} --norc --noprofile -c ". '${dir}/${name}' && complete -p ${name}"
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0 OR NOT out MATCHES "-F _nyk")
      fail("bash does not complete ${name} from ${dir}/${name}: ${status} ${out} ${err}")
    endif()
  endforeach()
endfunction()

# check_manifest(<bin dir as installed, without DESTDIR>): the manifest lists
# exactly the installed files.
function(check_manifest bin)
  file(STRINGS ${BUILD_DIR}/install_manifest.txt listed)
  list(SORT listed)
  get_filename_component(prefix ${bin} DIRECTORY)
  expected_files(expected ${prefix})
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
check_completions(${prefix}/share/bash-completion/completions)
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
check_completions(${destdir}/opt/nyk-test/share/bash-completion/completions)
check_manifest(/opt/nyk-test/bin) # the manifest leaves DESTDIR out

file(REMOVE_RECURSE ${WORK_DIR})
