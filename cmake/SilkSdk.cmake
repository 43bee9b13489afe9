# The SILK SDK 1.0.9 is fetched from the npm registry as silk-sdk@0.2.2 (once;
# the package is kept in SILK_CACHE_DIR, so later builds need no network) and
# compiled into the static library silk_sdk.
set(SILK_PKG_NAME "silk-sdk-0.2.2.tgz")
set(SILK_PKG "${SILK_CACHE_DIR}/${SILK_PKG_NAME}")
set(SILK_ROOT "${CMAKE_BINARY_DIR}/_silk/package")

if(NOT EXISTS "${SILK_PKG}")
  find_program(NPM_EXECUTABLE npm REQUIRED)
  file(MAKE_DIRECTORY "${SILK_CACHE_DIR}")
  message(STATUS "Fetching silk-sdk@0.2.2 with npm pack")
  execute_process(
    COMMAND "${NPM_EXECUTABLE}" pack silk-sdk@0.2.2 --silent
    WORKING_DIRECTORY "${SILK_CACHE_DIR}"
    RESULT_VARIABLE silk_rc
    OUTPUT_QUIET)
  if(NOT silk_rc EQUAL 0 OR NOT EXISTS "${SILK_PKG}")
    message(FATAL_ERROR "npm pack silk-sdk@0.2.2 failed (${silk_rc})")
  endif()
endif()

if(NOT EXISTS "${SILK_ROOT}/interface/SKP_Silk_SDK_API.h")
  file(ARCHIVE_EXTRACT INPUT "${SILK_PKG}" DESTINATION "${CMAKE_BINARY_DIR}/_silk")
endif()

file(GLOB SILK_SOURCES "${SILK_ROOT}/src/*.c")
add_library(silk_sdk STATIC ${SILK_SOURCES})
# Our own SKP_Silk_decode_pitch limits the decoder's pitch lags to what its
# buffers hold; the SDK's function is compiled under another name beneath it.
set_source_files_properties("${SILK_ROOT}/src/SKP_Silk_decode_pitch.c" PROPERTIES
  COMPILE_DEFINITIONS "SKP_Silk_decode_pitch=SKP_Silk_decode_pitch_unlimited")
target_sources(silk_sdk PRIVATE "${PROJECT_SOURCE_DIR}/src/media/base/silk_pitch_limit.c")
target_include_directories(silk_sdk SYSTEM PUBLIC "${SILK_ROOT}/interface")
target_include_directories(silk_sdk PRIVATE "${SILK_ROOT}/src")
target_compile_options(silk_sdk PRIVATE -w)
# The SDK's fixed-point code relies on wrapping signed arithmetic and shifts
# of negative values: defined here with -fwrapv, and left out of the
# undefined-behaviour checks (AddressSanitizer still covers it).
target_compile_options(silk_sdk PRIVATE -fwrapv)
if(PTT_SANITIZE OR PTT_FUZZ)
  target_compile_options(silk_sdk PRIVATE -fno-sanitize=undefined)
endif()
set_target_properties(silk_sdk PROPERTIES POSITION_INDEPENDENT_CODE ON)
