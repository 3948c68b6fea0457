# Shared by the device toolchain files, which set tarnwick_triplet (the GNU
# triplet of the target) before including this file. Debian's cross
# compilers carry the target's C library; every other target library comes
# from Debian's multiarch packages of that architecture (libssl-dev:arm64
# and so on) under /usr/lib/<triplet>.
set(CMAKE_CXX_COMPILER ${tarnwick_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${tarnwick_triplet})

# FindOpenSSL takes its library directory from pkg-config. The host's
# pkg-config directories would lead it to the host's libcrypto.a, which then
# ends up in a binary for another machine.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${tarnwick_triplet}/pkgconfig:/usr/share/pkgconfig)

# Programs (pkg-config itself) run on the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
