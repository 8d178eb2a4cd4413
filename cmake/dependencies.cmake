# Every codec library is found here, in one place.  A missing one is a
# configure error that names the Debian package to install; all of them are
# listed in one run, so one round of installing is enough.
find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  message(FATAL_ERROR "pkg-config not found: install the Debian package pkg-config "
    "(scripts/install-deps.sh does it)")
endif()

add_library(nyk_codec_libs INTERFACE)

function(nyk_require_pkg module package)
  pkg_check_modules(${module}_PC QUIET IMPORTED_TARGET ${module})
  if(NOT ${module}_PC_FOUND)
    message(SEND_ERROR "${module} not found: install the Debian package ${package} "
      "(scripts/install-deps.sh does it)")
    return()
  endif()
  target_link_libraries(nyk_codec_libs INTERFACE PkgConfig::${module}_PC)
  message(STATUS "  ${module} ${${module}_PC_VERSION}")
endfunction()

# Libraries without a pkg-config file.
function(nyk_require_lib name header package)
  find_library(${name}_LIB NAMES ${name})
  find_path(${name}_INC NAMES ${header} PATH_SUFFIXES gsm)
  if(NOT ${name}_LIB OR NOT ${name}_INC)
    message(SEND_ERROR "lib${name} not found: install the Debian package ${package} "
      "(scripts/install-deps.sh does it)")
    return()
  endif()
  target_link_libraries(nyk_codec_libs INTERFACE ${${name}_LIB})
  target_include_directories(nyk_codec_libs INTERFACE ${${name}_INC})
  message(STATUS "  lib${name} ${${name}_LIB}")
endfunction()

message(STATUS "codec libraries:")
nyk_require_pkg(flac libflac-dev)
nyk_require_pkg(mad libmad0-dev)
nyk_require_pkg(twolame libtwolame-dev)
nyk_require_pkg(id3tag libid3tag0-dev)
nyk_require_pkg(vorbisfile libvorbis-dev)
nyk_require_pkg(vorbisenc libvorbis-dev)
nyk_require_pkg(vorbis libvorbis-dev)
nyk_require_pkg(ogg libogg-dev)
nyk_require_pkg(opusfile libopusfile-dev)
nyk_require_pkg(libopusenc libopusenc-dev)
nyk_require_pkg(libebur128 libebur128-dev)
nyk_require_pkg(wavpack libwavpack-dev)
nyk_require_pkg(libpng libpng-dev)
nyk_require_pkg(zlib zlib1g-dev)
nyk_require_pkg(alsa libasound2-dev)
nyk_require_lib(mp3lame lame/lame.h libmp3lame-dev)
nyk_require_lib(gsm gsm.h libgsm1-dev)

# What the tests and benchmarks build on.
if(NYK_TESTS)
  find_package(GTest QUIET)
  if(NOT TARGET GTest::gtest OR NOT TARGET GTest::gmock)
    message(FATAL_ERROR "GoogleTest not found: install the Debian packages libgtest-dev and "
      "libgmock-dev (scripts/install-deps.sh does it), or configure with -DNYK_TESTS=OFF")
  endif()
endif()
if(NYK_BENCH)
  find_package(benchmark QUIET)
  if(NOT TARGET benchmark::benchmark)
    message(FATAL_ERROR "Google Benchmark not found: install the Debian package "
      "libbenchmark-dev (scripts/install-deps.sh does it), or configure with -DNYK_BENCH=OFF")
  endif()
endif()
