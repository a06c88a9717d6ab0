#pragma once
namespace ulo {
// The program's version, as the link address and analytics report it.
inline constexpr const char* kVersion = "0.4.45";
inline constexpr const char* kIdentifier = "app.tolvex.ulo";
inline constexpr const char* kProductName = "Tolvex";
}  // namespace ulo
