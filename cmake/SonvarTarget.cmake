# Flags for the project's own targets only; third-party code (whisper.cpp, ggml) never sees them.
set(SONVAR_WARNINGS
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
  -Wmisleading-indentation -Wduplicated-cond -Wlogical-op
  # Designated initializers that leave members at their defaults are the point, not a mistake.
  # (-Wnull-dereference is left out: with g++ 12 at -O3 it fires inside std::string.)
  -Wno-missing-field-initializers)

set(SONVAR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

# sonvar_own_code(<target>): warnings as errors and, in the test build, the sanitizers.
function(sonvar_own_code target)
  target_compile_options(${target} PRIVATE ${SONVAR_WARNINGS})
  if(SONVAR_SANITIZE)
    target_compile_options(${target} PRIVATE ${SONVAR_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()
