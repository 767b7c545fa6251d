# whisper.cpp for the worker's Whisper engine, linked statically, CPU only.
#
# A whisper.cpp installed on the system (find_package(whisper)) is used first.
# Otherwise the copy that scripts/build-whisper fetches with npm, checks
# against the SHA-256 in third_party/whisper.cpp.pin and builds once into a
# cache shared by every checkout; configuring runs it when that copy is not
# built yet and npm is there. Without either the worker is built with
# PocketSphinx alone.
#
# Defines: BRAMBLE_WHISPER_FOUND (ON/OFF); with it the target bramble_whisper,
# BRAMBLE_WHISPER_CLI (the reference program, when known), BRAMBLE_WHISPER_SERVER
# (its speech server, when known) and
# BRAMBLE_WHISPER_LICENSE (the source's licence file, when known).
option(BRAMBLE_WITH_WHISPER "Build the worker with the whisper.cpp engine" ON)
set(BRAMBLE_WHISPER_FOUND OFF)
set(BRAMBLE_WHISPER_CLI "")
set(BRAMBLE_WHISPER_SERVER "")
set(BRAMBLE_WHISPER_LICENSE "")
if(NOT BRAMBLE_WITH_WHISPER)
  message(STATUS "Whisper engine: off (BRAMBLE_WITH_WHISPER=OFF); the worker is built with PocketSphinx alone")
  return()
endif()

find_package(whisper CONFIG QUIET)
if(whisper_FOUND)
  add_library(bramble_whisper INTERFACE)
  target_link_libraries(bramble_whisper INTERFACE whisper)
  find_program(BRAMBLE_SYSTEM_WHISPER_CLI whisper-cli)
  if(BRAMBLE_SYSTEM_WHISPER_CLI)
    set(BRAMBLE_WHISPER_CLI ${BRAMBLE_SYSTEM_WHISPER_CLI})
  endif()
  find_program(BRAMBLE_SYSTEM_WHISPER_SERVER whisper-server)
  if(BRAMBLE_SYSTEM_WHISPER_SERVER)
    set(BRAMBLE_WHISPER_SERVER ${BRAMBLE_SYSTEM_WHISPER_SERVER})
  endif()
  set(BRAMBLE_WHISPER_FOUND ON)
  message(STATUS "Whisper engine: the system's whisper.cpp ${whisper_VERSION}")
  return()
endif()

set(build_whisper ${CMAKE_SOURCE_DIR}/scripts/build-whisper)
execute_process(COMMAND bash ${build_whisper} --print-prefix
                OUTPUT_VARIABLE whisper_prefix OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS ${whisper_prefix}/.complete OR NOT EXISTS ${whisper_prefix}/bin/whisper-server)
  find_program(BRAMBLE_NPM npm)
  if(NOT BRAMBLE_NPM AND NOT EXISTS ${whisper_prefix}/.complete)
    message(STATUS "Whisper engine: off (no whisper.cpp found and npm, which fetches it, is missing); "
                   "the worker is built with PocketSphinx alone")
    return()
  endif()
  if(BRAMBLE_NPM)
    # A cache from before the server was built gets the server alone.
    message(STATUS "Whisper engine: fetching and building whisper.cpp once into ${whisper_prefix} (minutes)")
    execute_process(COMMAND bash ${build_whisper} RESULT_VARIABLE whisper_built)
  endif()
  if(NOT EXISTS ${whisper_prefix}/.complete)
    message(WARNING "Whisper engine: off (scripts/build-whisper failed); the worker is built with PocketSphinx alone")
    return()
  endif()
endif()

add_library(bramble_whisper INTERFACE)
target_include_directories(bramble_whisper SYSTEM INTERFACE ${whisper_prefix}/include)
target_link_libraries(bramble_whisper INTERFACE
  ${whisper_prefix}/lib/libwhisper.a ${whisper_prefix}/lib/libggml.a
  ${whisper_prefix}/lib/libggml-cpu.a ${whisper_prefix}/lib/libggml-base.a
  Threads::Threads m)
# The library's calls that make its processor back end go through ours
# (app/engine/whisper_recognizer.cc), which hands the back end the worker's
# stop check: a stop is then heard after every step of a computation, not
# only after each pass of the encoder. Static linking only: a shared library
# keeps its calls inside.
target_link_options(bramble_whisper INTERFACE "LINKER:--wrap=ggml_backend_init_by_type")
target_compile_definitions(bramble_whisper INTERFACE BRAMBLE_WHISPER_WRAPS_BACKEND_INIT=1)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  # Built for x86-64-v3 (see scripts/build-whisper): checked at run time.
  target_compile_definitions(bramble_whisper INTERFACE BRAMBLE_WHISPER_X86_64_V3)
endif()
set(BRAMBLE_WHISPER_CLI ${whisper_prefix}/bin/whisper-cli)
if(EXISTS ${whisper_prefix}/bin/whisper-server)
  set(BRAMBLE_WHISPER_SERVER ${whisper_prefix}/bin/whisper-server)
endif()
set(BRAMBLE_WHISPER_LICENSE ${whisper_prefix}/share/LICENSE)
set(BRAMBLE_WHISPER_FOUND ON)
message(STATUS "Whisper engine: whisper.cpp from ${whisper_prefix}")
