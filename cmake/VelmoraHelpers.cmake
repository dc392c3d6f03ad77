# Shared target helpers.
include(VelmoraSuiteTests)

set(VELMORA_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# GCC 12 reports std::string's own inlined copies as out of bounds, overflowing or overlapping at
# -O2: a false positive of its range analysis, not of our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VELMORA_WARNINGS -Wno-stringop-overflow -Wno-restrict -Wno-array-bounds)
endif()

# velmora_library(name SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
function(velmora_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
endfunction()

# ATen is heavy to parse: every ATen-using target shares one precompiled header.
function(velmora_use_aten name)
  # GLOBAL: targets in other folders link the imported torch targets through the library.
  find_package(Torch REQUIRED QUIET GLOBAL)
  # ATen lives in torch_cpu; the torch wrapper library only adds start-up time to every process.
  target_link_libraries(${name} PUBLIC torch_cpu c10)
  # at::parallel_for is an OpenMP loop expanded in our own code: without -fopenmp it runs serially.
  find_package(OpenMP REQUIRED)
  target_link_libraries(${name} PUBLIC OpenMP::OpenMP_CXX)
  # ATen's BLAS is OpenBLAS. Its OpenMP build runs on ATen's own OpenMP team (a product inside a
  # parallel region runs on its caller's thread alone); the pthreads build keeps a second pool of
  # threads that spin and yield against the team on the same cores. The programs find the OpenMP
  # build first, whichever build the system's alternatives name (DT_RPATH, which also serves the
  # torch libraries' own dependencies).
  find_path(VELMORA_OPENBLAS_OPENMP libopenblas.so.0 PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-openmp
            NO_DEFAULT_PATH)
  if(VELMORA_OPENBLAS_OPENMP)
    target_link_options(${name} PUBLIC "LINKER:--disable-new-dtags" "LINKER:-rpath,${VELMORA_OPENBLAS_OPENMP}")
  else()
    message(WARNING "OpenBLAS's OpenMP build is missing (scripts/setup.sh installs libopenblas0-openmp): "
                    "BLAS threads will compete with ATen's")
  endif()
  target_precompile_headers(${name} PRIVATE <ATen/ATen.h>)
endfunction()

# Code whose speed is not the product's builds at -O2 in Release: the programs that wait on
# sockets, files and child processes (server, agent, bridge), and the rendering program's
# commands, which leave the work to the engine and the model libraries. -O3 adds inlining and
# vectorisation only, which change no result (nothing reorders floating-point operations without
# -ffast-math) and there no time that matters, for a fifth more of the optimiser's time.
function(velmora_light_build name)
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O2>)
endfunction()

# Test code (the suites, their fixtures and fakes) builds at -Og in Release: the code under test
# keeps its own level, and the tests' own code (assertions, fixtures writing tiny model files,
# reference loops over small tensors) gains no time from -O2's passes, which take a third of a
# suite's compile time. -Og reorders no floating-point operation either.
function(velmora_test_build name)
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-Og>)
endfunction()

# Test binaries, fixture libraries and the rendering program's commands compile their sources
# in batches, one unit per batch: their files share the project's headers and the test
# framework's and JSON library's templates, which every unit would otherwise parse and compile
# again. Names local to one file must then differ from those of the other files of its target (a
# clash is a compile error, never a silent change). OFF compiles every file alone, for quick
# rebuilds of one file.
option(VELMORA_UNITY "Compile test suites, fixtures and the program's commands in batches" ON)
set(VELMORA_UNITY_BATCH 8 CACHE STRING "Sources per compiled batch")
function(velmora_unity name)
  if(VELMORA_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMORA_UNITY_BATCH})
    # GCC takes every file of a batch but the first for a header, and so reports a type that uses
    # a file's own anonymous namespace (a fixture, a coroutine frame) as if a header exported it.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# The engine and model libraries compile in batches as well, but for their vector kernels: a file
# with code built for FMA (a target attribute, intrinsics, or a header of lane kernels) compiles
# alone. GCC fuses a multiply and an add into one FMA wherever it inlines them into such code, and
# a batch would let it inline the functions of the batch's other files there, changing bits.
set(VELMORA_VECTOR_CODE "__attribute__\\(\\(target|_TARGET|immintrin|_mm256_|_mm512_|#pragma GCC|Lanes\\.hpp|Avx2\\.hpp|Avx512\\.hpp|FlashFloatTiles\\.hpp|FloatPanelKernel\\.hpp|Int8Rotation\\.hpp|SleefExp\\.hpp")
function(velmora_unity_library name)
  velmora_unity(${name})
  get_target_property(sources ${name} SOURCES)
  foreach(source ${sources})
    file(STRINGS ${source} vector REGEX "${VELMORA_VECTOR_CODE}" LIMIT_COUNT 1)
    if(vector)
      velmora_alone_or_emulated(${source})
    endif()
  endforeach()
endfunction()

# velmora_alone_or_emulated(source...): files of vector code (and the CPU detection) compile
# alone; in the emulated build (VELMORA_EMULATE_AVX512) their AVX-512 code compiles to AVX2 over
# SIMDe (VelmoraCore/Compute/Avx512Target.hpp). Every other file compiles as in the normal build,
# in the same batches, so that ccache serves the emulated build the normal build's objects.
function(velmora_alone_or_emulated)
  foreach(source ${ARGN})
    set_property(SOURCE ${source} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
    if(VELMORA_EMULATE_AVX512)
      set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS VELMORA_EMULATE_AVX512)
      # 512-bit vectors pass through AVX2 code, which GCC notes at every inline function.
      set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS -Wno-psabi)
    endif()
  endforeach()
endfunction()

# velmora_avx512_file(source): a file built with AVX-512 F enabled throughout (for a header that
# declares its 16-lane forms only then), without the precompiled header; the emulated build
# enables AVX2, FMA and F16C there instead.
function(velmora_avx512_file source)
  if(VELMORA_EMULATE_AVX512)
    set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS -mavx2 -mfma -mf16c)
  else()
    set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS -mavx512f)
  endif()
  set_property(SOURCE ${source} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# velmora_use_boost_net(name PUBLIC|PRIVATE): a networking target links the one compiled copy
# of Asio and Beast and shares their precompiled header (with the JSON library's); it builds
# light (above) like the header's owner, as sharing it needs.
function(velmora_use_boost_net name scope)
  target_link_libraries(${name} ${scope} BoostNet)
  target_precompile_headers(${name} REUSE_FROM BoostNet)
  velmora_light_build(${name})
endfunction()

# velmora_test(name SOURCES ... DEPS ... [ENVIRONMENT ...] [LABELS ...])
function(velmora_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;ENVIRONMENT;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # PIC like the libraries, so that the ATen precompiled header they share can be reused here.
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS} -fPIC)
  velmora_test_build(${name})
  velmora_unity(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/Tests)
  # Suites of the array engine (those on the model fixtures) run it as the programs do. The
  # environment is a registration no symbol refers to: its object joins each suite's link.
  if("ModelFixtures" IN_LIST A_DEPS)
    target_link_libraries(${name} PRIVATE ArrayEngineEnvironment)
  endif()
  velmora_suite_tests(${name} ENVIRONMENT ${A_ENVIRONMENT} LABELS ${A_LABELS})
endfunction()

# GCC's AVX-512 intrinsic headers pass an undefined vector through their rounding and masked
# forms, which its uninitialized-use analysis then reports in every kernel that inlines them.
function(velmora_quiet_avx512_headers)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  foreach(source ${ARGN})
    file(STRINGS ${source} uses REGEX "_mm512_" LIMIT_COUNT 1)
    if(uses)
      set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS -Wno-maybe-uninitialized -Wno-uninitialized)
    endif()
  endforeach()
endfunction()
