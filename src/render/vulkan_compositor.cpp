/*
 * Draws video frames on the GPU without a window: a screen frame fills the output image, an
 * optional webcam frame is blended over it, and the result is copied back as tightly packed RGBA
 * bytes. Setup runs in a fixed order, since each stage uses handles of the one before: instance,
 * adapter, device, pipelines, resources. For each frame, draw() uploads pixels into the layer's
 * texture slot, rebuilds the mip levels the scene asks for and renders into the shared output;
 * render_with_overlay() then submits the copy and waits on one fence. State owns the Vulkan
 * handles and remembers, between calls, the output's image layout and which draws may still be
 * running. Those records must match what was submitted, because barriers and buffer reuse are
 * decided from them.
 */
#include "render/vulkan_compositor.h"

#include <vulkan/vulkan.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/log.h"
// Generated at build time from shaders/compositor.{vert,frag}.
#include "render/shaders/fs_main.spv.h"
#include "render/shaders/fs_mip.spv.h"
#include "render/shaders/fs_overlay.spv.h"
#include "render/shaders/vs_main.spv.h"

namespace quorvelle::render {
namespace {

// Shared by textures, views and render passes. Sizes elsewhere assume its four bytes per pixel:
// the frame length check, the staging buffer, the row padding and the texel count of the readback
// copy. A format of another size means changing them together.
constexpr VkFormat pixel_format = VK_FORMAT_R8G8B8A8_UNORM;
constexpr const char* validation_layer = "VK_LAYER_KHRONOS_validation";

// Returns string literals, so the pointer stays valid for good. Codes without a case,
// VK_INCOMPLETE among them, come out as VK_ERROR_UNKNOWN.
const char* result_name(VkResult result) {
    switch (result) {
        case VK_SUCCESS: return "VK_SUCCESS";
        case VK_NOT_READY: return "VK_NOT_READY";
        case VK_TIMEOUT: return "VK_TIMEOUT";
        case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
        case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
        case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
        case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
        case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
        case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
        case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
        case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
        case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
        case VK_ERROR_FORMAT_NOT_SUPPORTED: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
        case VK_ERROR_FRAGMENTED_POOL: return "VK_ERROR_FRAGMENTED_POOL";
        case VK_ERROR_OUT_OF_POOL_MEMORY: return "VK_ERROR_OUT_OF_POOL_MEMORY";
        default: return "VK_ERROR_UNKNOWN";
    }
}

// One sentence naming the step that failed, with Vulkan's own code.
std::string step_failed(const char* step, VkResult result) {
    // For example, step "create a fence" with VK_ERROR_OUT_OF_HOST_MEMORY gives "Vulkan could not
    // create a fence (VK_ERROR_OUT_OF_HOST_MEMORY)". The step therefore has to be worded as a verb
    // phrase.
    return std::string("Vulkan could not ") + step + " (" + result_name(result) + ")";
}

// Higher is preferred: discrete before integrated before virtual before anything else;
// a CPU device comes last.
int adapter_rank(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 3;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 0;
        default: return 1;
    }
}

// Error reports of the validation layer; its callback may run on any thread.
struct Messages {
    std::mutex mutex;
    std::vector<std::string> errors;
};

// The user pointer is the Messages object that messenger_info() put in pUserData, so it must
// outlive the instance. It is a member of the heap-allocated State, which keeps its address when a
// Compositor is moved and is still alive while ~State destroys the instance.
VKAPI_ATTR VkBool32 VKAPI_CALL on_validation_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                    VkDebugUtilsMessageTypeFlagsEXT,
                                                    const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    // The messenger also subscribes to warnings, but they are dropped here; an entry in errors
    // makes create_pipelines() fail, so only errors may be stored.
    if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) && data && data->pMessage) {
        auto* messages = static_cast<Messages*>(user);
        std::lock_guard lock(messages->mutex);
        // The cap bounds memory when the same error repeats each frame. The first 100 messages are
        // kept and later ones are dropped.
        if (messages->errors.size() < 100) messages->errors.emplace_back(data->pMessage);
    }
    // VK_FALSE lets the Vulkan call that triggered the report carry on; VK_TRUE would ask the
    // layer to abort it.
    return VK_FALSE;
}

// Used twice by create_instance(): chained into the instance's create info, to catch reports while
// the instance itself is being made, and again for the messenger that listens afterwards.
VkDebugUtilsMessengerCreateInfoEXT messenger_info(Messages* messages) {
    VkDebugUtilsMessengerCreateInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    info.pfnUserCallback = on_validation_message;
    info.pUserData = messages;
    return info;
}

// Asks for the count first, then fills a list of that size. A failed query, or a list that grew
// between the two calls (VK_INCOMPLETE), counts as not installed, so the compositor runs without
// validation instead of failing.
bool layer_installed(const char* name) {
    std::uint32_t count = 0;
    if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS) return false;
    std::vector<VkLayerProperties> layers(count);
    if (vkEnumerateInstanceLayerProperties(&count, layers.data()) != VK_SUCCESS) return false;
    return std::any_of(layers.begin(), layers.end(),
                       [&](const VkLayerProperties& layer) { return std::strcmp(layer.layerName, name) == 0; });
}

// A buffer with its own memory allocation. It has no destructor and copying it copies the handles,
// so exactly one copy may be passed to State::destroy(). mapped is non-null only for buffers made
// with host-visible memory required, and stays mapped until then.
struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    VkDeviceSize size = 0;
    // Tells whether CPU and GPU see each other's writes without explicit flush or invalidate
    // calls. make_buffer() sets it from the memory type it really got, and read_output() acts on
    // it.
    bool coherent = true;
};

// One source texture with its views, framebuffers and descriptor sets.
struct Slot {
    // Like Buffer, a slot holds plain handles and frees nothing by itself: State::destroy() must
    // run once for each slot made. A null image marks a slot that has not been drawn to yet.
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView whole = VK_NULL_HANDLE;         // every level: what the main and webcam passes sample
    std::vector<VkImageView> levels;            // one level each: a mip pass reads i - 1 and draws into i
    std::vector<VkFramebuffer> framebuffers;    // index i draws into level i (index 0 unused)
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet whole_set = VK_NULL_HANDLE;
    // Set i samples level i alone, so the pass that draws level i binds set i - 1. Reading through
    // a one-level view keeps the level being drawn out of the view being sampled.
    std::vector<VkDescriptorSet> level_sets;
    Buffer staging;                             // the frame's bytes on their way into level 0
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t level_count = 0;
    // Cleared only after a draw was submitted. If recording fails earlier, the next draw repeats
    // the first layout change instead of assuming it took place.
    bool fresh = true;  // levels not yet in their sampling layout
    // Number of mip levels rebuilt by the last submitted draw, reported through
    // Compositor::mip_passes().
    std::uint32_t mip_passes = 0;
};

}  // namespace

// Counts halvings of the longer side down to 1. For 1920 × 1080 the sides run 1920, 960, 480, 240,
// 120, 60, 30, 15, 7, 3, 1, which gives 11 levels. A size of 0 × 0 still gives 1.
std::uint32_t mip_level_count(std::uint32_t width, std::uint32_t height) {
    std::uint32_t side = std::max(width, height);
    std::uint32_t levels = 0;
    while (side > 0) {
        ++levels;
        side >>= 1;
    }
    return std::max(levels, 1u);
}

// Bytes per row rounded up to a multiple of 256, by rounding the width up to 64 pixels of four
// bytes. A width of 100 gives 163 / 64 = 2 blocks, so 512 bytes for 400 bytes of pixels; 1920
// gives 30 blocks, 7680 bytes, with no padding.
std::uint32_t padded_row_bytes(std::uint32_t width) { return (width + 63) / 64 * 256; }

struct Compositor::State {
    CompositorOptions options;
    // The validation callback holds a pointer to this member, which is why State lives behind a
    // unique_ptr and is never moved itself.
    Messages messages;
    std::string adapter;

    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory_properties{};
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    // Queue family index picked by choose_adapter(). The device queue and the command pool must
    // both use it, since buffers from a pool can only be submitted to queues of that pool's
    // family.
    std::uint32_t family = 0;

    VkCommandPool command_pool = VK_NULL_HANDLE;
    // One buffer per layer lets the webcam draw be recorded while the screen draw of the same
    // frame is still running on the GPU.
    std::array<VkCommandBuffer, 2> draw_commands{};  // per layer
    VkCommandBuffer readback_commands = VK_NULL_HANDLE;
    // Signalled by the readback submission alone; the draws are submitted without a fence.
    VkFence fence = VK_NULL_HANDLE;
    // Per layer: draw commands submitted that no fence wait has seen finish (a frame
    // that failed half-way, or draw() called on its own).
    std::array<bool, 2> draw_pending{};

    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkRenderPass clear_pass = VK_NULL_HANDLE;
    VkRenderPass load_pass = VK_NULL_HANDLE;
    // Order matters to create_pipelines(): vertex shader first, then the main, mip and overlay
    // fragment shaders.
    std::array<VkShaderModule, 4> modules{};
    VkPipeline main_pipeline = VK_NULL_HANDLE;
    VkPipeline mip_pipeline = VK_NULL_HANDLE;
    VkPipeline overlay_pipeline = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    // One scene buffer shared by both layers and referenced by the descriptor sets of each slot.
    // It is created once and not replaced, so those sets stay valid while slots come and go.
    Buffer uniform;

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    VkImage output = VK_NULL_HANDLE;
    VkDeviceMemory output_memory = VK_NULL_HANDLE;
    VkImageView output_view = VK_NULL_HANDLE;
    VkFramebuffer output_framebuffer = VK_NULL_HANDLE;
    // Layout the output will have once the work submitted so far has run. draw() and
    // render_with_overlay() must update it whenever they record a change, or the next barrier
    // would name a wrong old layout.
    VkImageLayout output_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    Buffer readback;
    // Distance in bytes between rows in the readback buffer; at least width × 4.
    std::uint32_t padded_row = 0;

    // Indexed by the numeric value of Layer, as are draw_commands and draw_pending, so those
    // values have to be 0 and 1.
    std::array<Slot, 2> slots;

    ~State();

    Result<void> create_instance();
    Result<void> choose_adapter();
    Result<void> create_device();
    Result<void> create_pipelines();
    Result<void> create_resources();

    Result<std::uint32_t> memory_type(std::uint32_t allowed, VkMemoryPropertyFlags required,
                                      VkMemoryPropertyFlags preferred) const;
    Result<Buffer> make_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags required,
                               VkMemoryPropertyFlags preferred);
    void destroy(Buffer& buffer);
    Result<VkImage> texture(std::uint32_t width, std::uint32_t height, std::uint32_t mip_levels,
                            VkImageUsageFlags usage);
    Result<VkDeviceMemory> bind_image_memory(VkImage image);
    Result<VkImageView> view(VkImage image, std::uint32_t base_level, std::uint32_t level_count);
    Result<VkFramebuffer> framebuffer(VkImageView view, std::uint32_t width, std::uint32_t height);
    Result<Slot> make_slot(std::uint32_t width, std::uint32_t height);
    void destroy(Slot& slot);
    Result<void> ensure_slot(Layer layer, std::uint32_t width, std::uint32_t height);
    void settle();

    void pass(VkCommandBuffer commands, VkRenderPass render_pass, VkFramebuffer target, std::uint32_t width,
              std::uint32_t height, VkPipeline pipeline, VkDescriptorSet set);
    Result<void> read_output(std::vector<std::uint8_t>& output);
};

// Also cleans up after a setup that stopped half-way: handles start null and the null ones are
// skipped. Whatever is destroyed inside the first block came from the device, so without a device
// the block has nothing to do.
Compositor::State::~State() {
    if (device) {
        // Frames may still be running, for instance after a fence timeout, and Vulkan forbids
        // destroying objects in use by the GPU.
        vkDeviceWaitIdle(device);
        for (auto& slot : slots) destroy(slot);
        destroy(readback);
        destroy(uniform);
        // Users go before what they use: framebuffer, view, image, then its memory.
        if (output_framebuffer) vkDestroyFramebuffer(device, output_framebuffer, nullptr);
        if (output_view) vkDestroyImageView(device, output_view, nullptr);
        if (output) vkDestroyImage(device, output, nullptr);
        if (output_memory) vkFreeMemory(device, output_memory, nullptr);
        if (sampler) vkDestroySampler(device, sampler, nullptr);
        for (VkPipeline pipeline : {main_pipeline, mip_pipeline, overlay_pipeline}) {
            if (pipeline) vkDestroyPipeline(device, pipeline, nullptr);
        }
        for (VkShaderModule module : modules) {
            if (module) vkDestroyShaderModule(device, module, nullptr);
        }
        if (clear_pass) vkDestroyRenderPass(device, clear_pass, nullptr);
        if (load_pass) vkDestroyRenderPass(device, load_pass, nullptr);
        if (pipeline_layout) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
        if (set_layout) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
        if (fence) vkDestroyFence(device, fence, nullptr);
        // Frees the three command buffers along with the pool.
        if (command_pool) vkDestroyCommandPool(device, command_pool, nullptr);
        vkDestroyDevice(device, nullptr);
    }
    if (messenger) {
        // An extension function has to be looked up through the instance, so this must happen
        // before the instance is destroyed.
        auto destroy_messenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy_messenger) destroy_messenger(instance, messenger, nullptr);
    }
    if (instance) vkDestroyInstance(instance, nullptr);
}

// Asking for validation on a machine without the layer is not an error: the instance is then made
// plain and no reports are collected.
Result<void> Compositor::State::create_instance() {
    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = "Quorvelle compositor";
    application.pEngineName = "Quorvelle";
    application.apiVersion = VK_API_VERSION_1_0;

    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &application;

    // The validation layer brings the debug-utils extension its reports arrive through.
    const bool validate = options.validation == Validation::on && layer_installed(validation_layer);
    const char* layers[] = {validation_layer};
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkDebugUtilsMessengerCreateInfoEXT watch = messenger_info(&messages);
    if (validate) {
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = layers;
        info.enabledExtensionCount = 1;
        info.ppEnabledExtensionNames = extensions;
        info.pNext = &watch;
    }
    VkResult result = vkCreateInstance(&info, nullptr, &instance);
    if (result == VK_ERROR_INCOMPATIBLE_DRIVER) return fail("No Vulkan driver is installed");
    if (result != VK_SUCCESS) return fail(step_failed("start", result));
    if (validate) {
        auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
        // The result is ignored on purpose of flow: without a messenger the compositor still
        // works, messenger stays null and the destructor skips it.
        if (create_messenger) create_messenger(instance, &watch, nullptr, &messenger);
    }
    return {};
}

// Picks the device with the highest adapter_rank() among those that have a graphics queue, then
// checks its limits and format support. The checks apply to the chosen device only; a failure does
// not fall back to the next best one.
Result<void> Compositor::State::choose_adapter() {
    std::uint32_t count = 0;
    VkResult result = vkEnumeratePhysicalDevices(instance, &count, nullptr);
    if (result != VK_SUCCESS) return fail(step_failed("list the GPU adapters", result));
    std::vector<VkPhysicalDevice> devices(count);
    result = vkEnumeratePhysicalDevices(instance, &count, devices.data());
    if (result != VK_SUCCESS && result != VK_INCOMPLETE) return fail(step_failed("list the GPU adapters", result));
    // The second call writes back how many entries it filled, which may be fewer than the first
    // call announced.
    devices.resize(count);

    // Starts below the lowest rank, 0 for a CPU device, so that such a device can still win when
    // it is the only one.
    int best_rank = -1;
    VkPhysicalDeviceProperties best{};
    for (VkPhysicalDevice candidate : devices) {
        std::uint32_t family_count = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &family_count, nullptr);
        std::vector<VkQueueFamilyProperties> families(family_count);
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &family_count, families.data());
        std::optional<std::uint32_t> graphics;
        for (std::uint32_t i = 0; i < family_count; ++i) {
            if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) && families[i].queueCount > 0) {
                // The first graphics family is enough: Vulkan graphics queues also accept the copy
                // commands used for upload and readback.
                graphics = i;
                break;
            }
        }
        if (!graphics) continue;  // a compute-only device cannot run render passes
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(candidate, &properties);
        int rank = adapter_rank(properties.deviceType);
        // Strictly greater, so of two devices with equal rank the one listed first wins. An
        // integrated GPU (3) followed by two discrete ones (4, 4) ends with the first discrete
        // GPU.
        if (rank > best_rank) {
            best_rank = rank;
            best = properties;
            physical = candidate;
            family = *graphics;
        }
    }
    if (!physical) return fail("No GPU adapter with graphics support was found");
    // Because a CPU device ranks last, getting one here means no other device had a graphics
    // queue. It is accepted only when the options allow software adapters.
    if (best.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && options.software != SoftwareAdapters::allow) {
        return fail("Hardware GPU unavailable");
    }
    adapter = best.deviceName;
    log_line("Quorvelle compositor: " + adapter + " (Vulkan)");

    // Requiring the full limit here lets make() and ensure_slot() compare sizes with the
    // texture_limit constant instead of querying the device again.
    if (best.limits.maxImageDimension2D < texture_limit || best.limits.maxFramebufferWidth < texture_limit ||
        best.limits.maxFramebufferHeight < texture_limit) {
        return fail("The GPU does not support textures of 8192 pixels a side");
    }
    VkFormatProperties format;
    vkGetPhysicalDeviceFormatProperties(physical, pixel_format, &format);
    // Each bit serves a use below: sampled with linear filtering by the shared sampler, drawn into
    // by the mip and output passes, and blended by the webcam pass.
    const VkFormatFeatureFlags needed = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                        VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT |
                                        VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT |
                                        VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
    if ((format.optimalTilingFeatures & needed) != needed) {
        return fail("The GPU cannot filter and draw into 8-bit RGBA textures");
    }
    // Cached because memory_type() consults it for each buffer and image allocation.
    vkGetPhysicalDeviceMemoryProperties(physical, &memory_properties);
    return {};
}

// Opens one queue and no device extensions, since nothing is presented to a window, then creates
// the command buffers and the fence that each frame reuses. Needs physical and family from
// choose_adapter().
Result<void> Compositor::State::create_device() {
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue_info;
    VkResult result = vkCreateDevice(physical, &info, nullptr, &device);
    if (result != VK_SUCCESS) {
        // The destructor takes a non-null device as usable, so a failed creation must leave it
        // null.
        device = VK_NULL_HANDLE;
        return fail(step_failed("create the device", result));
    }
    vkGetDeviceQueue(device, family, 0, &queue);

    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // begin() resets one command buffer at a time; without this flag a pool only allows resetting
    // all its buffers together.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = family;
    result = vkCreateCommandPool(device, &pool_info, nullptr, &command_pool);
    if (result != VK_SUCCESS) return fail(step_failed("create a command pool", result));
    std::array<VkCommandBuffer, 3> buffers{};
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = command_pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = static_cast<std::uint32_t>(buffers.size());
    result = vkAllocateCommandBuffers(device, &allocate, buffers.data());
    if (result != VK_SUCCESS) return fail(step_failed("allocate command buffers", result));
    draw_commands = {buffers[0], buffers[1]};
    readback_commands = buffers[2];

    // Created unsignalled. render_with_overlay() resets it before each submission, so it needs no
    // signalled start.
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    result = vkCreateFence(device, &fence_info, nullptr, &fence);
    if (result != VK_SUCCESS) return fail(step_failed("create a fence", result));
    return {};
}

Result<void> Compositor::State::create_pipelines() {
    // What the validation layer says while the shaders and pipelines are made fails the
    // compositor, like a failed call does.
    const std::size_t reported_before = [&] {
        // The lock ends with this lambda. Holding it over the calls below would deadlock, because
        // the validation callback takes the same mutex and may run inside them on this thread.
        std::lock_guard lock(messages.mutex);
        return messages.errors.size();
    }();
    auto failed = [](const char* step, VkResult result) {
        return fail("GPU compositor: " + step_failed(step, result));
    };

    struct Code {
        const std::uint32_t* words;
        // Shader code size in bytes, not words. It comes from sizeof, so the generated headers
        // must provide real arrays rather than pointers.
        std::size_t bytes;
    };
    const std::array<Code, 4> code = {Code{vs_main_spirv, sizeof vs_main_spirv},
                                      Code{fs_main_spirv, sizeof fs_main_spirv},
                                      Code{fs_mip_spirv, sizeof fs_mip_spirv},
                                      Code{fs_overlay_spirv, sizeof fs_overlay_spirv}};
    for (std::size_t i = 0; i < code.size(); ++i) {
        VkShaderModuleCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        info.codeSize = code[i].bytes;
        info.pCode = code[i].words;
        VkResult result = vkCreateShaderModule(device, &info, nullptr, &modules[i]);
        if (result != VK_SUCCESS) return failed("create a shader module", result);
    }

    std::array<VkDescriptorSetLayoutBinding, 3> bindings{};
    // Binding numbers are a contract with the fragment shaders and with the writes in make_slot():
    // 0 image, 1 sampler, 2 scene. Image and sampler are separate bindings, not a combined one.
    bindings[0] = {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    bindings[1] = {1, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    bindings[2] = {2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = static_cast<std::uint32_t>(bindings.size());
    set_info.pBindings = bindings.data();
    VkResult result = vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout);
    if (result != VK_SUCCESS) return failed("create the bind group layout", result);

    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    result = vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline_layout);
    if (result != VK_SUCCESS) return failed("create the pipeline layout", result);

    // Two render passes that differ only in what happens to the target first: cleared
    // (main and mip passes) or kept (webcam pass). Barriers around each pass move the
    // target into and out of the attachment layout.
    for (VkAttachmentLoadOp load : {VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_LOAD_OP_LOAD}) {
        VkAttachmentDescription attachment{};
        attachment.format = pixel_format;
        attachment.samples = VK_SAMPLE_COUNT_1_BIT;
        attachment.loadOp = load;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        attachment.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &reference;
        VkRenderPassCreateInfo pass_info{};
        pass_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        pass_info.attachmentCount = 1;
        pass_info.pAttachments = &attachment;
        pass_info.subpassCount = 1;
        pass_info.pSubpasses = &subpass;
        // Each handle goes straight into its State field, so if the second pass fails the
        // destructor still frees the first.
        VkRenderPass& target = load == VK_ATTACHMENT_LOAD_OP_CLEAR ? clear_pass : load_pass;
        result = vkCreateRenderPass(device, &pass_info, nullptr, &target);
        if (result != VK_SUCCESS) return failed("create a render pass", result);
    }

    // Left empty: no vertex buffers are bound, so the vertex shader receives no attributes and has
    // to work from built-in inputs such as the vertex index.
    VkPipelineVertexInputStateCreateInfo vertex_input{};
    vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Only the counts matter here; the rectangles themselves are dynamic and pass() must set both
    // before it draws.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // No culling, so the winding of the triangle, and with it frontFace, does not affect what is
    // drawn.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Viewport and scissor follow each pass's target: the output or one mip level.
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;

    struct Variant {
        VkShaderModule fragment;
        const char* entry;
        bool blend;
        // Points at the State field that receives the pipeline, which leaves the ones already made
        // to the destructor when a later one fails.
        VkPipeline* pipeline;
    };
    const Variant variants[] = {{modules[1], "fs_main", false, &main_pipeline},
                                {modules[2], "fs_mip", false, &mip_pipeline},
                                {modules[3], "fs_overlay", true, &overlay_pipeline}};
    for (const Variant& variant : variants) {
        VkPipelineShaderStageCreateInfo stages[2]{};
        stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        stages[0].module = modules[0];
        stages[0].pName = "vs_main";
        stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = variant.fragment;
        stages[1].pName = variant.entry;

        VkPipelineColorBlendAttachmentState attachment{};
        attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                                    VK_COLOR_COMPONENT_A_BIT;
        if (variant.blend) {
            // colour = source × source alpha + destination × (1 − source alpha);
            // alpha = source alpha + destination alpha × (1 − source alpha).
            attachment.blendEnable = VK_TRUE;
            // With source colour 0.8 and alpha 0.5 over an opaque 0.2, colour becomes 0.4 + 0.1 =
            // 0.5 and alpha 0.5 + 1 × 0.5 = 1. Alpha uses factor ONE so that an opaque output
            // stays opaque; SRC_ALPHA would give 0.25 + 0.5 = 0.75.
            attachment.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
            attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
            attachment.colorBlendOp = VK_BLEND_OP_ADD;
            attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
            attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
            attachment.alphaBlendOp = VK_BLEND_OP_ADD;
        }
        VkPipelineColorBlendStateCreateInfo blend{};
        blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        blend.attachmentCount = 1;
        blend.pAttachments = &attachment;

        VkGraphicsPipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        info.stageCount = 2;
        info.pStages = stages;
        info.pVertexInputState = &vertex_input;
        info.pInputAssemblyState = &assembly;
        info.pViewportState = &viewport;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &multisample;
        info.pColorBlendState = &blend;
        info.pDynamicState = &dynamic;
        info.layout = pipeline_layout;
        info.renderPass = clear_pass;  // compatible with load_pass: they differ only in load operations
        info.subpass = 0;
        result = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, variant.pipeline);
        if (result != VK_SUCCESS) return failed("create a render pipeline", result);
    }

    std::lock_guard lock(messages.mutex);
    // Index reported_before is the first message added since the function began; earlier ones,
    // from instance or device creation, do not count against the pipelines.
    if (messages.errors.size() > reported_before) return fail("GPU compositor: " + messages.errors[reported_before]);
    return {};
}

// Returns the first type with both the required and the preferred flags, or else the first with
// the required ones. allowed is a bit mask in which bit i stands for type i: with 0b0110, types 1
// and 2 are considered. With preferred 0, the first type that meets required is returned at once.
Result<std::uint32_t> Compositor::State::memory_type(std::uint32_t allowed, VkMemoryPropertyFlags required,
                                                     VkMemoryPropertyFlags preferred) const {
    std::optional<std::uint32_t> fallback;
    for (std::uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
        if (!(allowed & (1u << i))) continue;
        VkMemoryPropertyFlags flags = memory_properties.memoryTypes[i].propertyFlags;
        if ((flags & required) != required) continue;
        if ((flags & preferred) == preferred) return i;
        if (!fallback) fallback = i;
    }
    if (fallback) return *fallback;
    return fail("The GPU has no suitable memory for the compositor");
}

// Creates, backs and, if host visibility is required, maps a buffer. Once the buffer exists, each
// failure path destroys the partial result, so a caller gets either a complete buffer or nothing
// to free.
Result<Buffer> Compositor::State::make_buffer(VkDeviceSize size, VkBufferUsageFlags usage,
                                              VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred) {
    Buffer made;
    made.size = size;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult result = vkCreateBuffer(device, &info, nullptr, &made.buffer);
    if (result != VK_SUCCESS) return fail(step_failed("create a buffer", result));
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(device, made.buffer, &needs);
    auto type = memory_type(needs.memoryTypeBits, required, preferred);
    if (!type) {
        destroy(made);
        return fail(type.error());
    }
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver may need more bytes than were asked for, so the allocation uses its figure and
    // not size.
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = *type;
    result = vkAllocateMemory(device, &allocate, nullptr, &made.memory);
    if (result != VK_SUCCESS) {
        destroy(made);
        return fail(step_failed("allocate buffer memory", result));
    }
    vkBindBufferMemory(device, made.buffer, made.memory, 0);
    const VkMemoryPropertyFlags flags = memory_properties.memoryTypes[*type].propertyFlags;
    made.coherent = flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    if (required & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
        // Mapped once and left mapped for the buffer's lifetime; draw() and read_output() copy
        // through this pointer each frame.
        result = vkMapMemory(device, made.memory, 0, VK_WHOLE_SIZE, 0, &made.mapped);
        if (result != VK_SUCCESS) {
            destroy(made);
            return fail(step_failed("map a buffer", result));
        }
    }
    return made;
}

// The GPU must be done with the buffer. The reset at the end turns a second call on the same
// object into a no-op.
void Compositor::State::destroy(Buffer& buffer) {
    if (buffer.mapped) vkUnmapMemory(device, buffer.memory);
    if (buffer.buffer) vkDestroyBuffer(device, buffer.buffer, nullptr);
    if (buffer.memory) vkFreeMemory(device, buffer.memory, nullptr);
    buffer = Buffer{};
}

// Returns an image without memory, owned by the caller, who must follow with bind_image_memory()
// before making views. It starts in an undefined layout, so its first barrier has to move it out
// of that.
Result<VkImage> Compositor::State::texture(std::uint32_t texture_width, std::uint32_t texture_height,
                                           std::uint32_t mip_levels, VkImageUsageFlags usage) {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = pixel_format;
    info.extent = {texture_width, texture_height, 1};
    info.mipLevels = mip_levels;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image = VK_NULL_HANDLE;
    VkResult result = vkCreateImage(device, &info, nullptr, &image);
    if (result != VK_SUCCESS) return fail(step_failed("create a texture", result));
    return image;
}

// Device-local memory is preferred but not required, so a device without a matching type still
// works. On failure the image stays with the caller, who has already stored its handle for
// cleanup.
Result<VkDeviceMemory> Compositor::State::bind_image_memory(VkImage image) {
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(device, image, &needs);
    const std::uint32_t type =
        TRY(memory_type(needs.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT));
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkResult result = vkAllocateMemory(device, &allocate, nullptr, &memory);
    if (result != VK_SUCCESS) return fail(step_failed("allocate texture memory", result));
    vkBindImageMemory(device, image, memory, 0);
    return memory;
}

// Covers level_count levels from base_level on. make_slot() asks for all levels to sample from,
// and for single levels, because a framebuffer attachment may only have one.
Result<VkImageView> Compositor::State::view(VkImage image, std::uint32_t base_level, std::uint32_t level_count) {
    VkImageViewCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = pixel_format;
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, base_level, level_count, 0, 1};
    VkImageView made = VK_NULL_HANDLE;
    VkResult result = vkCreateImageView(device, &info, nullptr, &made);
    if (result != VK_SUCCESS) return fail(step_failed("create a texture view", result));
    return made;
}

Result<VkFramebuffer> Compositor::State::framebuffer(VkImageView target, std::uint32_t target_width,
                                                     std::uint32_t target_height) {
    VkFramebufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    // Also usable with load_pass, as the two passes differ only in load operation. The output
    // framebuffer relies on this, being drawn with both.
    info.renderPass = clear_pass;
    info.attachmentCount = 1;
    info.pAttachments = &target;
    info.width = target_width;
    info.height = target_height;
    info.layers = 1;
    VkFramebuffer made = VK_NULL_HANDLE;
    VkResult result = vkCreateFramebuffer(device, &info, nullptr, &made);
    if (result != VK_SUCCESS) return fail(step_failed("create a framebuffer", result));
    return made;
}

// Runs after create_pipelines(), because framebuffer() needs clear_pass. Results go into fields
// one by one, so an early return leaves them for the destructor.
Result<void> Compositor::State::create_resources() {
    VkSamplerCreateInfo sampler_info{};
    sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler_info.magFilter = VK_FILTER_LINEAR;
    sampler_info.minFilter = VK_FILTER_LINEAR;
    // Levels are not blended into each other: the sampler picks the nearest one and filters
    // linearly within it.
    sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler_info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.minLod = 0.0f;
    // Above any level count possible here: a side of 8192 gives 14 levels. The view's own range is
    // what limits sampling.
    sampler_info.maxLod = 32.0f;
    sampler_info.maxAnisotropy = 1.0f;
    VkResult result = vkCreateSampler(device, &sampler_info, nullptr, &sampler);
    if (result != VK_SUCCESS) return fail(step_failed("create the sampler", result));

    // Written only by command-buffer updates, so the main and webcam passes of one frame
    // each read the scene recorded before them.
    uniform = TRY(make_buffer(sizeof(scene::Scene), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                              0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT));

    // The output is drawn into and copied from but never sampled, hence no SAMPLED usage.
    output = TRY(texture(width, height, 1, VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
    output_memory = TRY(bind_image_memory(output));
    output_view = TRY(view(output, 0, 1));
    output_framebuffer = TRY(framebuffer(output_view, width, height));

    padded_row = padded_row_bytes(width);
    // Holds padded rows: a canvas of 100 × 50 needs 512 × 50 = 25600 bytes, though the caller gets
    // 20000. Cached memory is preferred because the CPU reads the whole buffer; it may lack
    // coherence, which read_output() handles.
    readback = TRY(make_buffer(VkDeviceSize(padded_row) * height, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                               VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, VK_MEMORY_PROPERTY_HOST_CACHED_BIT));
    return {};
}

// Frees views and framebuffers before the image they refer to; the descriptor sets go with their
// pool. Works on a slot that make_slot() only partly filled. The caller must make sure that no
// submitted draw still uses it.
void Compositor::State::destroy(Slot& slot) {
    for (VkFramebuffer framebuffer : slot.framebuffers) {
        if (framebuffer) vkDestroyFramebuffer(device, framebuffer, nullptr);
    }
    for (VkImageView level : slot.levels) {
        if (level) vkDestroyImageView(device, level, nullptr);
    }
    if (slot.whole) vkDestroyImageView(device, slot.whole, nullptr);
    if (slot.pool) vkDestroyDescriptorPool(device, slot.pool, nullptr);
    if (slot.image) vkDestroyImage(device, slot.image, nullptr);
    if (slot.memory) vkFreeMemory(device, slot.memory, nullptr);
    destroy(slot.staging);
    slot = Slot{};
}

// Builds the texture, mip targets, descriptor sets and staging buffer for one frame size. Needs
// set_layout, sampler and the uniform buffer, so create_resources() must have succeeded first.
Result<Slot> Compositor::State::make_slot(std::uint32_t slot_width, std::uint32_t slot_height) {
    Slot slot;
    slot.width = slot_width;
    slot.height = slot_height;
    slot.level_count = mip_level_count(slot_width, slot_height);
    // Wrapped in a lambda so that a failing TRY leaves only the lambda, and the code after it can
    // free whatever was already made.
    auto made = [&]() -> Result<void> {
        slot.image = TRY(texture(slot_width, slot_height, slot.level_count,
                                 VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
        slot.memory = TRY(bind_image_memory(slot.image));
        slot.whole = TRY(view(slot.image, 0, slot.level_count));
        // Filled with nulls first, so that destroy() can tell the views and framebuffers made
        // before a failure from the missing ones.
        slot.levels.assign(slot.level_count, VK_NULL_HANDLE);
        slot.framebuffers.assign(slot.level_count, VK_NULL_HANDLE);
        for (std::uint32_t i = 0; i < slot.level_count; ++i) {
            slot.levels[i] = TRY(view(slot.image, i, 1));
            if (i > 0) {
                // Sides halve per level but never reach 0. For 1920 × 500, level 3 is 240 × 62,
                // and level 10 would be 1 × 0 without the max. draw() computes the same sizes for
                // its passes and must stay in step.
                slot.framebuffers[i] = TRY(framebuffer(slot.levels[i], std::max(slot_width >> i, 1u),
                                                       std::max(slot_height >> i, 1u)));
            }
        }

        // One set for the whole-image view and one per level; a texture of 11 levels needs 12
        // sets, each with one descriptor of each type.
        const std::uint32_t sets = slot.level_count + 1;
        const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, sets},
                                              {VK_DESCRIPTOR_TYPE_SAMPLER, sets},
                                              {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, sets}};
        VkDescriptorPoolCreateInfo pool_info{};
        pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pool_info.maxSets = sets;
        pool_info.poolSizeCount = 3;
        pool_info.pPoolSizes = sizes;
        VkResult result = vkCreateDescriptorPool(device, &pool_info, nullptr, &slot.pool);
        if (result != VK_SUCCESS) return fail(step_failed("create a descriptor pool", result));
        std::vector<VkDescriptorSetLayout> layouts(sets, set_layout);
        std::vector<VkDescriptorSet> allocated(sets);
        VkDescriptorSetAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        allocate.descriptorPool = slot.pool;
        allocate.descriptorSetCount = sets;
        allocate.pSetLayouts = layouts.data();
        result = vkAllocateDescriptorSets(device, &allocate, allocated.data());
        if (result != VK_SUCCESS) return fail(step_failed("allocate descriptor sets", result));
        slot.whole_set = allocated[0];
        slot.level_sets.assign(allocated.begin() + 1, allocated.end());

        const VkDescriptorBufferInfo scene_info{uniform.buffer, 0, sizeof(scene::Scene)};
        // Only the sampler is read for this descriptor type; view and layout are ignored.
        const VkDescriptorImageInfo sampler_info{sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
        for (std::uint32_t s = 0; s < sets; ++s) {
            // Set 0 gets the view of all levels and set s gets level s - 1, which matches how
            // allocated was split into whole_set and level_sets. The layout named here is the one
            // draw() must have each level in when a shader samples it.
            const VkDescriptorImageInfo image_info{VK_NULL_HANDLE, s == 0 ? slot.whole : slot.levels[s - 1],
                                                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
            VkWriteDescriptorSet writes[3]{};
            for (auto& write : writes) {
                write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                write.dstSet = allocated[s];
                write.descriptorCount = 1;
            }
            writes[0].dstBinding = 0;
            writes[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
            writes[0].pImageInfo = &image_info;
            writes[1].dstBinding = 1;
            writes[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
            writes[1].pImageInfo = &sampler_info;
            writes[2].dstBinding = 2;
            writes[2].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            writes[2].pBufferInfo = &scene_info;
            vkUpdateDescriptorSets(device, 3, writes, 0, nullptr);
        }

        // Sized for exactly one tightly packed frame. Coherent memory is required, so draw() can
        // write to it without a flush.
        slot.staging = TRY(make_buffer(VkDeviceSize(slot_width) * slot_height * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0));
        return {};
    }();
    if (!made) {
        destroy(slot);
        return fail(made.error());
    }
    return slot;
}

// Waits for work that was submitted without a fence wait seeing it end, so its command
// buffers and textures can be reused or released.
void Compositor::State::settle() {
    // Returns at once in the usual case, where the previous frame's fence wait already cleared
    // both flags.
    if (!draw_pending[0] && !draw_pending[1]) return;
    // Waits for the whole queue, which covers both layers and any readback copy, so both flags can
    // be cleared. Unlike the fence wait, it has no time limit.
    vkQueueWaitIdle(queue);
    draw_pending = {};
}

// Keeps the layer's slot while the frame size stays the same and replaces it otherwise. The slot
// must not be in use by the GPU; draw() settles pending work of that layer before calling.
Result<void> Compositor::State::ensure_slot(Layer layer, std::uint32_t frame_width, std::uint32_t frame_height) {
    Slot& slot = slots[static_cast<std::size_t>(layer)];
    if (slot.image && slot.width == frame_width && slot.height == frame_height) return {};
    if (frame_width > texture_limit || frame_height > texture_limit) return fail("Source exceeds GPU texture limit");
    // The new slot is made before the old one is released, so a failure leaves the layer as it
    // was. Both exist for a moment, which takes memory for two textures.
    Slot made = TRY(make_slot(frame_width, frame_height));
    destroy(slot);
    // Moves the handles over. made may then go out of scope, since a Slot frees nothing on its
    // own.
    slot = std::move(made);
    return {};
}

// Records one draw that covers the target. The target must already be in the attachment layout and
// the set's image levels in the shader-read layout; neither render pass changes layouts itself.
void Compositor::State::pass(VkCommandBuffer commands, VkRenderPass render_pass, VkFramebuffer target,
                             std::uint32_t target_width, std::uint32_t target_height, VkPipeline pipeline,
                             VkDescriptorSet set) {
    VkClearValue clear{};
    // Opaque black. It takes effect with clear_pass only; load_pass keeps the existing pixels and
    // ignores it.
    clear.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = render_pass;
    begin.framebuffer = target;
    begin.renderArea = {{0, 0}, {target_width, target_height}};
    begin.clearValueCount = 1;
    begin.pClearValues = &clear;
    vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1, &set, 0, nullptr);
    const VkViewport viewport{0.0f, 0.0f, float(target_width), float(target_height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {target_width, target_height}};
    vkCmdSetViewport(commands, 0, 1, &viewport);
    vkCmdSetScissor(commands, 0, 1, &scissor);
    // Three vertices and no vertex buffer: a single triangle whose corners come from the vertex
    // shader.
    vkCmdDraw(commands, 3, 1, 0, 0);
    vkCmdEndRenderPass(commands);
}

namespace {

// Makes work in target_stage wait for source_stage and moves the given levels from one layout to
// another. An old layout of UNDEFINED lets the driver discard the contents, so it fits only levels
// about to be fully overwritten. Restricting the range lets one level be written while its
// neighbour is sampled.
void image_barrier(VkCommandBuffer commands, VkImage image, std::uint32_t base_level, std::uint32_t level_count,
                   VkImageLayout from, VkImageLayout to, VkPipelineStageFlags source_stage, VkAccessFlags source_access,
                   VkPipelineStageFlags target_stage, VkAccessFlags target_access) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = source_access;
    barrier.dstAccessMask = target_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, base_level, level_count, 0, 1};
    vkCmdPipelineBarrier(commands, source_stage, target_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// Orders access to a whole buffer without any layout change: writes made in source_stage become
// visible to target_access in target_stage.
void buffer_barrier(VkCommandBuffer commands, VkBuffer buffer, VkPipelineStageFlags source_stage,
                    VkAccessFlags source_access, VkPipelineStageFlags target_stage, VkAccessFlags target_access) {
    VkBufferMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    barrier.srcAccessMask = source_access;
    barrier.dstAccessMask = target_access;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = buffer;
    barrier.offset = 0;
    barrier.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(commands, source_stage, target_stage, 0, 0, nullptr, 1, &barrier, 0, nullptr);
}

// fence may be null, in which case nothing signals the end of this submission by itself; draw()
// does this and leaves its mark in draw_pending.
Result<void> submit(VkQueue queue, VkCommandBuffer commands, VkFence fence) {
    VkSubmitInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    info.commandBufferCount = 1;
    info.pCommandBuffers = &commands;
    VkResult result = vkQueueSubmit(queue, 1, &info, fence);
    if (result != VK_SUCCESS) return fail(step_failed("submit the frame's commands", result));
    return {};
}

// The command buffer must not be pending on the GPU when it is reset. settle() or a successful
// fence wait has to come first.
Result<void> begin(VkCommandBuffer commands) {
    vkResetCommandBuffer(commands, 0);
    VkCommandBufferBeginInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkResult result = vkBeginCommandBuffer(commands, &info);
    if (result != VK_SUCCESS) return fail(step_failed("record commands", result));
    return {};
}

}  // namespace

// Call only after the fence was seen signalled. Copies the canvas out of the readback buffer and
// drops the padding at the end of each row.
Result<void> Compositor::State::read_output(std::vector<std::uint8_t>& output_bytes) {
    if (!readback.coherent) {
        const VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, readback.memory, 0,
                                        VK_WHOLE_SIZE};
        // Non-coherent memory may leave old data in the CPU cache, so the reads below could return
        // a previous frame without this.
        VkResult result = vkInvalidateMappedMemoryRanges(device, 1, &range);
        if (result != VK_SUCCESS) return fail(step_failed("read the frame back", result));
    }
    const std::size_t row = std::size_t(width) * 4;
    // Clearing first avoids carrying old pixels over if the vector has to grow, while its capacity
    // is kept for callers that pass the same vector for each frame.
    output_bytes.clear();
    output_bytes.resize(row * height);
    const auto* from = static_cast<const std::uint8_t*>(readback.mapped);
    for (std::uint32_t y = 0; y < height; ++y) {
        // With a width of 100, row 1 is read from byte 512 and written to byte 400.
        std::memcpy(output_bytes.data() + y * row, from + std::size_t(y) * padded_row, row);
    }
    return {};
}

Compositor::Compositor(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because destroying a unique_ptr needs the full type. A
// moved-from Compositor has no State, and its other methods must not be called.
Compositor::Compositor(Compositor&&) noexcept = default;
Compositor& Compositor::operator=(Compositor&&) noexcept = default;
Compositor::~Compositor() = default;

// If a step fails, the early return destroys the partly built State, whose destructor frees what
// exists. width and height must be set before create_resources(), which sizes the output and
// readback buffer from them.
Result<Compositor> Compositor::make(std::uint32_t canvas_width, std::uint32_t canvas_height,
                                    CompositorOptions options) {
    if (canvas_width == 0 || canvas_height == 0 || canvas_width > texture_limit || canvas_height > texture_limit) {
        return fail("The GPU canvas must be 1 to 8192 pixels a side");
    }
    auto state = std::make_unique<State>();
    state->options = options;
    state->width = canvas_width;
    state->height = canvas_height;
    TRY(state->create_instance());
    TRY(state->choose_adapter());
    TRY(state->create_device());
    TRY(state->create_pipelines());
    TRY(state->create_resources());
    return Compositor(std::move(state));
}

// Records and submits one layer without waiting for it. The screen layer clears the output and the
// webcam layer blends over it, so the screen has to be drawn first. Nothing is read back here, and
// the State fields describing the output and slot change only after a successful submission.
Result<void> Compositor::draw(std::span<const std::uint8_t> frame, std::uint32_t frame_width,
                              std::uint32_t frame_height, const scene::Scene& scene, Layer layer) {
    State& s = *state_;
    if (frame_width == 0 || frame_height == 0) return fail("A video frame has no pixels");
    // Has to match exactly: 1920 × 1080 needs 8294400 bytes. The copy into the staging buffer
    // takes its length from the span, so a longer span would run past the buffer's end.
    if (frame.size() != std::size_t(frame_width) * frame_height * 4) {
        return fail("A video frame does not hold the bytes its size needs");
    }
    const std::size_t index = static_cast<std::size_t>(layer);
    // This layer's command buffer, staging bytes and texture are about to be reused. A pending
    // draw of the other layer alone does not cause a wait.
    if (s.draw_pending[index]) s.settle();
    TRY(s.ensure_slot(layer, frame_width, frame_height));
    Slot& slot = s.slots[index];
    VkCommandBuffer commands = s.draw_commands[index];

    // The level the shader samples must exist; the scenes built for export always
    // name one, this only guards a hand-made scene.
    scene::Scene written = scene;
    const float wanted = scene.effects[2];
    std::uint32_t levels = 0;
    // Clamped to the last level. With 11 levels, a wish of 2.5 gives 2 and a wish of 12 gives 10.
    // Values below 1, and NaN, which fails the comparison, leave 0, so no mip pass runs.
    if (wanted >= 1.0f) levels = static_cast<std::uint32_t>(std::min(wanted, float(slot.level_count - 1)));
    // Rewrites the value only when its whole part is not the level in use: 2.5 stays 2.5, while 12
    // becomes 10. The test is written as a negated equality so that NaN also ends up as 0.
    if (!(std::trunc(wanted) == float(levels))) written.effects[2] = float(levels);

    // Writing into mapped memory now is fine for the GPU because the staging memory is coherent
    // and the submission comes later.
    std::memcpy(slot.staging.mapped, frame.data(), frame.size());
    TRY(begin(commands));

    // The other layer's draw may still be reading its scene from this same buffer, so the update
    // has to wait for earlier fragment shaders.
    buffer_barrier(commands, s.uniform.buffer, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_UNIFORM_READ_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    // The scene is stored in the command buffer itself, so the local copy may go away afterwards.
    // Vulkan limits such an update to 65536 bytes and requires a size that is a multiple of four.
    vkCmdUpdateBuffer(commands, s.uniform.buffer, 0, sizeof written, &written);
    buffer_barrier(commands, s.uniform.buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_UNIFORM_READ_BIT);

    // A new texture's levels start undefined, and the passes sample a view of all of
    // them; level 0 is moved with each upload below.
    if (slot.fresh && slot.level_count > 1) {
        // Levels that this frame does not rebuild need the layout too, because whole_set covers
        // them all. Nothing has used them yet, so there is no earlier stage to wait for. A texture
        // with one level is skipped since a barrier may not cover zero levels.
        image_barrier(commands, slot.image, 1, slot.level_count - 1, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0,
                      VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
    }
    // The whole level is overwritten by the upload, so its old pixels may be discarded.
    image_barrier(commands, slot.image, 0, 1, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT);
    // The row length stays 0, which tells Vulkan that the staging rows are tightly packed.
    VkBufferImageCopy upload{};
    upload.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    upload.imageExtent = {frame_width, frame_height, 1};
    vkCmdCopyBufferToImage(commands, slot.staging.buffer, slot.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &upload);
    image_barrier(commands, slot.image, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);

    // Only the levels this frame samples are rebuilt, each from the one above it.
    for (std::uint32_t i = 1; i <= levels; ++i) {
        image_barrier(commands, slot.image, i, 1, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                      VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                      VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
        // For a 1920 × 1080 frame and levels = 3 the passes draw 960 × 540 from level 0, 480 × 270
        // from level 1 and 240 × 135 from level 2.
        s.pass(commands, s.clear_pass, slot.framebuffers[i], std::max(frame_width >> i, 1u),
               std::max(frame_height >> i, 1u), s.mip_pipeline, slot.level_sets[i - 1]);
        // Needed before the next round, which samples this level, and before the final pass, which
        // may sample it as well.
        image_barrier(commands, slot.image, i, 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                      VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                      VK_ACCESS_SHADER_READ_BIT);
    }

    const bool main = layer == Layer::screen;
    if (main || s.output_layout != VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL) {
        // The main pass clears the output, so its old contents need not be kept.
        image_barrier(commands, s.output, 0, 1, main ? VK_IMAGE_LAYOUT_UNDEFINED : s.output_layout,
                      VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                      VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    } else {
        // The layout does not change, but the barrier is still needed: blending reads the output,
        // and must see the pixels that the previous draw wrote in another submission.
        image_barrier(commands, s.output, 0, 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                      VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                      VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                      VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    }
    s.pass(commands, main ? s.clear_pass : s.load_pass, s.output_framebuffer, s.width, s.height,
           main ? s.main_pipeline : s.overlay_pipeline, slot.whole_set);

    VkResult result = vkEndCommandBuffer(commands);
    if (result != VK_SUCCESS) return fail(step_failed("record commands", result));
    // No fence here; the readback fence of the same frame, or settle(), later shows that this work
    // has ended.
    TRY(submit(s.queue, commands, VK_NULL_HANDLE));
    s.draw_pending[index] = true;
    s.output_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    slot.fresh = false;
    slot.mip_passes = levels;
    return {};
}

// Draws one frame and waits for its pixels. output is untouched if drawing, submitting or waiting
// fails, since only read_output() writes to it at the end.
Result<void> Compositor::render_with_overlay(std::span<const std::uint8_t> screen, std::uint32_t screen_width,
                                             std::uint32_t screen_height, const scene::Scene& main,
                                             const std::optional<WebcamFrame>& webcam,
                                             std::vector<std::uint8_t>& output) {
    State& s = *state_;
    // After a failed or timed-out frame the queue may still hold draws and a copy that use the
    // command buffers, readback buffer and fence. They must be finished before those are reused
    // below.
    s.settle();
    TRY(draw(screen, screen_width, screen_height, main, Layer::screen));
    // Without a webcam frame, the output holds the screen layer alone.
    if (webcam) TRY(draw(webcam->bytes, webcam->width, webcam->height, webcam->scene, Layer::webcam));

    VkCommandBuffer commands = s.readback_commands;
    TRY(begin(commands));
    // Draws were submitted separately, but barriers follow submission order on the queue, so this
    // one makes the copy wait for their colour writes.
    image_barrier(commands, s.output, 0, 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                  VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferImageCopy copy{};
    // A width of 100 has padded rows of 512 bytes, so 128 texels. It must agree with padded_row,
    // which read_output() uses to step through the rows.
    copy.bufferRowLength = s.padded_row / 4;  // in texels
    copy.bufferImageHeight = s.height;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {s.width, s.height, 1};
    vkCmdCopyImageToBuffer(commands, s.output, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.readback.buffer, 1, &copy);
    // The fence alone does not make the copied bytes visible to the CPU; this barrier to the host
    // stage does. For non-coherent memory, read_output() adds the invalidate.
    buffer_barrier(commands, s.readback.buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    VkResult result = vkEndCommandBuffer(commands);
    if (result != VK_SUCCESS) return fail(step_failed("record commands", result));
    s.output_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;

    // A fence must be unsignalled when submitted and unused when reset. Resetting only after
    // recording succeeded keeps it next to the submission that signals it again.
    vkResetFences(s.device, 1, &s.fence);
    TRY(submit(s.queue, commands, s.fence));
    // The fence covers every submission before it on this queue: both draws and the copy.
    const auto limit = s.options.frame_limit;
    // Vulkan takes the limit in nanoseconds: 10 seconds become 10000000000, which needs the 64-bit
    // type.
    result = vkWaitForFences(s.device, 1, &s.fence, VK_TRUE,
                             static_cast<std::uint64_t>(std::chrono::nanoseconds(limit).count()));
    if (result == VK_TIMEOUT) {
        // Returns with draw_pending still set, so that the next call to render_with_overlay()
        // waits in settle() before it touches anything this frame uses.
        return fail("The GPU did not finish the frame within " + std::to_string(limit.count()) + " seconds");
    }
    if (result != VK_SUCCESS) return fail(step_failed("wait for the frame", result));
    s.draw_pending = {};
    return s.read_output(output);
}

// The reference points into State and is valid as long as this State exists.
const std::string& Compositor::adapter_name() const { return state_->adapter; }

// 0 until the layer has had a slot made for it; afterwards the full level count of its current
// texture, not the number rebuilt per frame.
std::uint32_t Compositor::mip_levels(Layer layer) const {
    return state_->slots[static_cast<std::size_t>(layer)].level_count;
}

// 0 when the last draw sampled level 0, and also before the first draw of a layer or of a newly
// sized texture.
std::uint32_t Compositor::mip_passes(Layer layer) const {
    return state_->slots[static_cast<std::size_t>(layer)].mip_passes;
}

// Returns a copy made under the lock, because the callback may add messages from another thread
// while the caller reads. Empty when validation is off or the layer is not installed.
std::vector<std::string> Compositor::validation_errors() const {
    std::lock_guard lock(state_->messages.mutex);
    return state_->messages.errors;
}

}  // namespace quorvelle::render
