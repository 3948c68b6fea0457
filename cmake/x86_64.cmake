# x86_64 emulator images, some of which run kernels with 16 KB pages: every
# loadable segment is aligned for pages of up to 16 KB.
set(tarnwick_triplet x86_64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-z,max-page-size=16384")
