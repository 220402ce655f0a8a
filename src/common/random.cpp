/*
 * Draws bytes from the kernel and shapes 16 of them into a UUID's text; the form check is separate
 * and looks at digits and hyphens, not at the version or variant bits.
 */
#include "common/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "common/hex.h"

namespace quorvelle {

void random_bytes(unsigned char* out, std::size_t size) {
    std::size_t filled = 0;
    // getrandom may give fewer bytes than asked, so the loop goes on from where it stopped.
    while (filled < size) {
        // getrandom only fails for a bad buffer or while interrupted.
        ssize_t got = ::getrandom(out + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
}

bool is_uuid(std::string_view text, bool lower_case_only) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                           (!lower_case_only && c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !digit) return false;
    }
    return true;
}

std::string new_uuid() {
    std::array<unsigned char, 16> bytes;
    random_bytes(bytes.data(), bytes.size());
    // The low four bits stay random: 0xff becomes 0x4f, and its 4 is digit 12, the first of the
    // third group.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    const std::string digits = hex_text(bytes.data(), bytes.size());
    // The 32 digits are split as 8, 4, 4, 4 and the remaining 12.
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

}  // namespace quorvelle
