add_compile_options(-Wall -Wextra)
# A unity batch includes each source file, so GCC takes every source's
# anonymous-namespace types for a header's and warns on each test fixture
# derived from one; the warning means nothing for a source file.
if(CMAKE_UNITY_BUILD)
  add_compile_options(-Wno-subobject-linkage)
endif()
if(QORV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QORV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QORV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QORV_SANITIZE must be empty, 'address' or 'thread'")
endif()

# lld links the large test programs in a fraction of the default linker's
# time; used when it is installed (scripts/setup installs it).
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QORV_HAVE_LLD)
if(QORV_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
