# 32-bit ARM devices (ABI armeabi-v7a), hard-float.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(tarnwick_triplet arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)

# 64-bit file offsets, inode numbers and times. With 32-bit ones readdir
# fails with EOVERFLOW for an inode number past 2^32 (common on large file
# systems, and under emulation on a 64-bit host), so directories would look
# empty, and stat fails the same way for large files.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
