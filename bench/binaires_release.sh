# Sourced by the grid benchmarks: builds olvex and olvex-sc in Release in "$construction"
# (from "$racine"). A folder that holds both programs but is no build folder is used as it stands.
if [ -f "$construction/CMakeCache.txt" ] || [ ! -x "$construction/olvex" ] || [ ! -x "$construction/olvex-sc" ]; then
  if [ ! -f "$construction/CMakeCache.txt" ]; then
    lanceur=()
    command -v ccache >/dev/null && lanceur=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake -S "$racine" -B "$construction" -G Ninja -DCMAKE_BUILD_TYPE=Release "${lanceur[@]}" >/dev/null
  fi
  cmake --build "$construction" --target olvex olvex-sc
fi
