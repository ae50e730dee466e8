# own_cpp_sources: our C++ sources and headers, one path a line, relative to the repository root.
# Third-party code (.deps/, any third_party/ folder) and build trees are not ours to format.
own_cpp_sources() {
  local dirs=()
  for d in core platform app app_config tests bench tools; do
    [ -d "$d" ] && dirs+=("$d")
  done
  [ ${#dirs[@]} -eq 0 ] && return 0
  find "${dirs[@]}" -type d \( -name third_party -o -name build -o -name node_modules \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' \) -print | sort
}
