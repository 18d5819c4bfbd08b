# The driver's one list of sources and one set of kernel C++ flags, shared by the host build,
# its tests and the Windows kernel image. Every translation unit under src/ belongs to the
# driver: a new file is picked up by all three builds at the next configure.
get_filename_component(BRISVEL_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
file(GLOB_RECURSE BRISVEL_DRIVER_SOURCES CONFIGURE_DEPENDS ${BRISVEL_ROOT}/src/*.cpp)
list(SORT BRISVEL_DRIVER_SOURCES)

# Kernel C++: no exceptions, no RTTI, no C++ runtime pieces such as thread-safe statics, no C++
# library headers, no reliance on a hosted C library, no floating-point or vector registers.
set(BRISVEL_KERNEL_CXX_FLAGS
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdinc++ -fno-builtin -ffreestanding
    -mgeneral-regs-only)
# Warnings of the driver sources beyond the project's own, in both builds.
set(BRISVEL_KERNEL_WARNINGS
    -Wall -Wextra -Werror -Wno-missing-field-initializers -Wshadow -Wconversion
    -Wsign-conversion)
# The thread-safety preset: clang checks the driver's lock annotations (seam.h maps them to its
# thread-safety attributes); a breach of the lock discipline fails the build.
option(BRISVEL_THREAD_SAFETY "Check the driver's lock annotations with clang -Wthread-safety" OFF)
if(BRISVEL_THREAD_SAFETY)
  list(APPEND BRISVEL_KERNEL_WARNINGS -Wthread-safety -Wthread-safety-beta)
endif()
