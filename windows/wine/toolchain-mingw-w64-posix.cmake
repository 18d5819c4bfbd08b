# The Wine stage's programs: the project's mingw-w64 toolchain with the compiler of the POSIX
# thread model, whose C++ library has std::thread and std::mutex (the reader's firmware model
# in the client needs them). The stage's kernel images use neither.
include(${CMAKE_CURRENT_LIST_DIR}/../toolchain-mingw-w64-x86_64.cmake)
set(CMAKE_CXX_COMPILER ${BRISVEL_MINGW_PREFIX}-g++-posix)
