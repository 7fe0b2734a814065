# Every target links lumaris_common; nothing sets flags directory-wide.
add_library(lumaris_common INTERFACE)
target_compile_features(lumaris_common INTERFACE cxx_std_23)
target_compile_options(lumaris_common INTERFACE
  -Wall -Wextra
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
target_compile_definitions(lumaris_common INTERFACE
  QT_NO_KEYWORDS
  QT_NO_CONTEXTLESS_CONNECT
  $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
# LLVM's linker links the sanitizer builds' test programs three times faster than the GNU one.
target_link_options(lumaris_common INTERFACE -fuse-ld=lld -Wl,-z,relro,-z,now)

if(LUMARIS_SANITIZE)
  # The null, alignment and vptr checks cost a third of the build time and add little beside
  # AddressSanitizer on x86-64; line tables are enough for the reports.
  target_compile_options(lumaris_common INTERFACE
    -fsanitize=address,undefined -fno-sanitize=null,alignment,vptr -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined -g1)
  target_link_options(lumaris_common INTERFACE -fsanitize=address,undefined -fno-sanitize=null,alignment,vptr)
endif()

if(LUMARIS_FUZZ)
  # Line tables are all a fuzzer's report needs, and build much faster than full debug information.
  target_compile_options(lumaris_common INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -gline-tables-only)
  target_link_options(lumaris_common INTERFACE -fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 16 implements what libstdc++ 12 gates std::expected on, but still reports
    # the older concepts level.
    target_compile_options(lumaris_common INTERFACE
      $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined>)
  endif()
endif()

if(CMAKE_UNITY_BUILD)
  # Coroutine frames and classes of one file meet another file's file-local types in a unity
  # batch; gcc warns for each, though nothing is shared across the library boundary.
  target_compile_options(lumaris_common INTERFACE
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
endif()
