// The operating system and processor architecture the program was built for, in the
// short forms used throughout the system ("linux", "amd64").
#pragma once

#include <string_view>

namespace orvex::platform {

#if defined(_WIN32)
// _WIN32 is defined for 64-bit Windows builds too. The platform code compares this value with
// kWindows, kLinux and kDarwin, so the spellings must match.
inline constexpr std::string_view kTargetOS = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kTargetOS = "darwin";
#elif defined(__linux__)
inline constexpr std::string_view kTargetOS = "linux";
#elif defined(__FreeBSD__)
inline constexpr std::string_view kTargetOS = "freebsd";
#else
// Keeps the constant defined on other systems; detectWith then reports "unknown" as the OS name
// too.
inline constexpr std::string_view kTargetOS = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
// GCC and Clang define the first macro, MSVC the second.
inline constexpr std::string_view kTargetArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kTargetArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kTargetArch = "386";
#elif defined(__arm__)
inline constexpr std::string_view kTargetArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
// __riscv is also set for 32-bit targets, so the width check sends those to "unknown".
inline constexpr std::string_view kTargetArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
inline constexpr std::string_view kTargetArch = "ppc64le";
#elif defined(__s390x__)
inline constexpr std::string_view kTargetArch = "s390x";
#else
inline constexpr std::string_view kTargetArch = "unknown";
#endif

}  // namespace orvex::platform
