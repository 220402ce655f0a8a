#version 450
// One triangle that covers the whole target; uv runs from (0, 0) at the target's
// top-left to (1, 1) at its bottom-right. The build names the entry point vs_main.

layout(location = 0) out vec2 uv;

void main() {
    int i = gl_VertexIndex;
    vec2 c = vec2(float((i * 2) & 2), float(i & 2));
    // Vulkan's clip space has y pointing down: y = 2c.y - 1 keeps uv (0, 0) at the top
    // row, so the mip pass never flips a level upside down.
    gl_Position = vec4(2.0 * c.x - 1.0, 2.0 * c.y - 1.0, 0.0, 1.0);
    uv = c;
}
