# Sourced by the build scripts. Compile through ccache where it is installed: the development
# build and the package's release build then compile every file they share only once.
if command -v ccache >/dev/null && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # Paths relative to the checkout, whatever the build folder: the two builds share entries.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
  # The test programs' precompiled headers: without these the cache passes their files by. No
  # source reads the time macros.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
fi
# Optimised as usual but without debug information, which takes a third of the compile time and is
# never read from these builds; the same flags in both builds keep their cache entries shared.
build_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
