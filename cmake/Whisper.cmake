# whisper.cpp 1.9.1 from the cache that scripts/bootstrap fills (.deps/whisper.cpp), built as
# static libraries with portable CPU flags and none of our warning flags.
set(WHISPER_SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}/.deps/whisper.cpp" CACHE PATH "whisper.cpp source tree")
if(NOT EXISTS "${WHISPER_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "whisper.cpp source not found in ${WHISPER_SOURCE_DIR}: run scripts/bootstrap first")
endif()

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES ON CACHE BOOL "" FORCE)   # whisper-cli and whisper-server: reference peers
set(WHISPER_BUILD_SERVER ON CACHE BOOL "" FORCE)
set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(WHISPER_FFMPEG OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)           # never -march=native: the binary must run on any x86-64-v3 CPU
set(GGML_AVX ON CACHE BOOL "" FORCE)
set(GGML_AVX2 ON CACHE BOOL "" FORCE)
set(GGML_FMA ON CACHE BOOL "" FORCE)
set(GGML_F16C ON CACHE BOOL "" FORCE)
set(GGML_BMI2 ON CACHE BOOL "" FORCE)
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
set(GGML_CPU_ALL_VARIANTS OFF CACHE BOOL "" FORCE)

add_subdirectory("${WHISPER_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/_deps/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)

# Inference at -O0 would make every test that transcribes unbearably slow, whatever our own build type.
foreach(t whisper ggml ggml-base ggml-cpu)
  if(TARGET ${t})
    target_compile_options(${t} PRIVATE $<$<CONFIG:Debug>:-O2>)
  endif()
endforeach()

# The fuzz build watches whisper.cpp's own code too: coverage leads the model harness through its
# loader, and AddressSanitizer catches what a file that passed our check makes it read or write
# out of bounds. (ggml's kernels stay plain: they only add noise and time.)
if(SONVAR_FUZZ)
  target_compile_options(whisper PRIVATE -fsanitize=address,fuzzer-no-link -fno-omit-frame-pointer)
  target_link_options(whisper INTERFACE -fsanitize=address)
endif()
