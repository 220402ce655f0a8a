#pragma once
// The web origins of the desktop shell that may call the local API from its pages. The
// shell serves its pages from the recorder's URL scheme and from its own subdomain of
// localhost; the development server of the shell runs on port 1420.

#include <array>
#include <string_view>

namespace quorvelle::server {

inline constexpr std::array<std::string_view, 5> fixed_origins = {
    "quorvelle://localhost",
    "http://quorvelle.localhost",
    "https://quorvelle.localhost",
    "http://localhost:1420",
    "http://127.0.0.1:1420",
};

}  // namespace quorvelle::server
