#pragma once
// The core's version, as the connection file, /health and system.info report it.

#include <string_view>

namespace quorvelle {

inline constexpr std::string_view core_version = "0.1.3";

}  // namespace quorvelle
