#pragma once
namespace ulo {
// The program's version, as the link address and analytics report it. Defined in version.cpp
// only, so that the program holds its text once whatever the build type.
extern const char* const kVersion;
inline constexpr const char* kIdentifier = "app.tolvex.ulo";
inline constexpr const char* kProductName = "Tolvex";
}  // namespace ulo
