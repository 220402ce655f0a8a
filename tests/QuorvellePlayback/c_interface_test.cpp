// The public header as a C host uses it: compiled as C, the library looked up by name
// through the header's pointer types, replies handed back to the library.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

extern "C" {
#include "c_host.h"
}

namespace {

TEST(PreviewCInterface, ACHostGetsTheFixedRepliesThroughTheHeadersTypes) {
    // No X server is named: nothing here needs one, and a player must not find one.
    unsetenv("DISPLAY");
    const char* build = std::getenv("QUORVELLE_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    const std::string path = (std::filesystem::path(build) / "lib" / "libQuorvellePlayback.so").string();
    ASSERT_EQ(c_host_open(path.c_str()), 0);

    void* view = reinterpret_cast<void*>(std::uintptr_t{0x6b6b});
    const struct {
        void* view;
        const char* request;
        const char* reply;
    } cases[] = {
        {view, R"({"action":"status","params":{"session":"c"}})",
         R"({"time":0,"playing":false,"preparing":true,"error":""})"},
        {view, nullptr, R"({"error":"Invalid native preview request"})"},
        {nullptr, R"({"action":"status"})", R"({"error":"Invalid native preview request"})"},
        {view, "[1]", R"({"error":"Invalid native preview request"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request ? c.request : "(null request)");
        char* reply = c_host_preview(c.view, c.request);
        ASSERT_NE(reply, nullptr);
        EXPECT_STREQ(reply, c.reply);
        c_host_release(reply);
    }
    c_host_release(nullptr);
    EXPECT_EQ(c_host_round(nullptr), 0);
}

}  // namespace
