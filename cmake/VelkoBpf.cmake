# BPF programs: CO-RE objects built with clang from the committed vmlinux.h (one header serves
# every kernel; the build needs no BTF of its own machine), turned into libbpf skeleton headers by
# bpftool. Only loading them can fail, at run time; building them never depends on the kernel.
#
# velko_bpf_skeleton(<target> <source.bpf.c> [DEPENDS <headers...>])
#   builds <source.bpf.c> into <name>.bpf.o and <name>.skel.h (name: the source's file name
#   without .bpf.c) and makes <target> an interface library whose users include "<name>.skel.h"
#   and link libbpf.
find_program(VELKO_BPF_CLANG NAMES clang clang-14 REQUIRED)
find_program(VELKO_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin REQUIRED)
pkg_check_modules(LIBBPF REQUIRED IMPORTED_TARGET libbpf>=1.1)
set(VELKO_BPF_INCLUDE "${PROJECT_SOURCE_DIR}/platform/bpf/include")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(VELKO_BPF_ARCH x86)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(VELKO_BPF_ARCH arm64)
else()
  message(FATAL_ERROR "no BPF target architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
endif()

function(velko_bpf_skeleton target source)
  cmake_parse_arguments(B "" "" "DEPENDS" ${ARGN})
  cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
  cmake_path(GET source FILENAME file)
  string(REGEX REPLACE "\\.bpf\\.c$" "" name "${file}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/bpf")
  set(object "${out}/${name}.bpf.o")
  set(skeleton "${out}/${name}.skel.h")
  # The system's libbpf headers come before the kernel's uapi ones (bpf_helpers.h and friends).
  # No sanitizer, ccache or project flags: this is a separate target, compiled for the BPF VM.
  add_custom_command(
    OUTPUT "${object}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${out}"
    COMMAND "${VELKO_BPF_CLANG}" -g -O2 -target bpf -D__TARGET_ARCH_${VELKO_BPF_ARCH}
            -Wall -Werror -I "${VELKO_BPF_INCLUDE}" -I "${CMAKE_CURRENT_SOURCE_DIR}"
            -c "${source}" -o "${object}"
    DEPENDS "${source}" "${VELKO_BPF_INCLUDE}/vmlinux.h" ${B_DEPENDS}
    COMMENT "BPF ${file}"
    VERBATIM)
  add_custom_command(
    OUTPUT "${skeleton}"
    COMMAND "${VELKO_BPFTOOL}" gen skeleton "${object}" name "${name}" > "${skeleton}"
    DEPENDS "${object}"
    COMMENT "BPF skeleton ${name}.skel.h"
    VERBATIM)
  add_custom_target(${target}_gen DEPENDS "${skeleton}")
  add_library(${target} INTERFACE)
  add_dependencies(${target} ${target}_gen)
  target_include_directories(${target} SYSTEM INTERFACE "${out}")
  target_link_libraries(${target} INTERFACE PkgConfig::LIBBPF)
endfunction()
