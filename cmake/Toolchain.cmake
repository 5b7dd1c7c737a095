set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# Designated initialisers leave members at their defaults on purpose.
add_compile_options(-Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports these falsely inside std::string and std::variant when it optimises.
  add_compile_options(-Wno-restrict -Wno-maybe-uninitialized)
endif()

if(BRIMOR_SANITIZE)
  add_compile_options(-fsanitize=${BRIMOR_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${BRIMOR_SANITIZE})
  if(BRIMOR_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio fences its handlers with std::atomic_thread_fence, which GCC warns that it cannot check.
    add_compile_options(-Wno-tsan)
  endif()
endif()

# Paths are made relative so that several checkouts share one cache.
find_program(CCACHE ccache)
if(CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${CCACHE})
endif()

# gold links much quicker than the default linker. Debian 12's mold (1.10) is quicker still, but
# now and then lays out the read-only-after-relocation segment so that the loader refuses the
# program ("cannot apply additional memory protection after relocation"), depending only on the
# sizes of the sections; sanitizer builds keep the default linker.
find_program(GOLD ld.gold)
if(GOLD AND NOT BRIMOR_SANITIZE)
  add_link_options(-fuse-ld=gold)
endif()
