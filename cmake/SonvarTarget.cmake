# Flags for the project's own targets only; third-party code (whisper.cpp, ggml) never sees them.
set(SONVAR_WARNINGS
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
  -Wmisleading-indentation
  # Designated initializers that leave members at their defaults are the point, not a mistake.
  # (-Wnull-dereference is left out: with g++ 12 at -O3 it fires inside std::string.)
  -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ only: clang does not know them, and -Werror turns an unknown option into an error.
  list(APPEND SONVAR_WARNINGS -Wduplicated-cond -Wlogical-op)
endif()

set(SONVAR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

# The fuzz build (SONVAR_FUZZ, clang only): own code carries libFuzzer's edge-coverage and
# comparison hooks; only the harnesses link the engine itself.
if(SONVAR_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "SONVAR_FUZZ needs clang (libFuzzer reads clang's coverage, not g++'s): "
                      "configure with the `fuzz` preset, or run scripts/fuzz")
endif()

# sonvar_own_code(<target>): warnings as errors and, in the test build, the sanitizers.
function(sonvar_own_code target)
  target_compile_options(${target} PRIVATE ${SONVAR_WARNINGS})
  if(SONVAR_SANITIZE)
    target_compile_options(${target} PRIVATE ${SONVAR_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(SONVAR_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
