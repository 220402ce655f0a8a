#version 450
// The compositor's fragment stages: the framed recording on its gradient (main_pass,
// entry point fs_main), one mip level from the level above (mip_pass, fs_mip) and the
// webcam bubble (overlay_pass, fs_overlay). The build compiles this file once per entry
// point. All arithmetic is in 32-bit floats on
// the stored 8-bit values; nothing is converted between colour spaces.

layout(set = 0, binding = 0) uniform texture2D image;
layout(set = 0, binding = 1) uniform sampler image_sampler;
layout(set = 0, binding = 2, std140) uniform Scene {
    vec4 canvas;   // canvas width, height, source frame width, height
    vec4 rect;     // content left, top, width, height
    vec4 camera;   // zoom, centre x, centre y, corner radius
    vec4 effects;  // shadow 0..1, unit (short side / 1080), mip level, mirror
    vec4 color_a;  // gradient at the top-left
    vec4 color_b;  // gradient at the bottom-right
} scene;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

// Signed distance from p (relative to the top-left corner) to the edge of a size-sized
// rectangle with rounded corners: negative inside.
float rounded_distance(vec2 p, vec2 size, float radius) {
    vec2 q = abs(p - size * 0.5) - (size * 0.5 - vec2(radius));
    return length(max(q, vec2(0.0))) + min(max(q.x, q.y), 0.0) - radius;
}

float sinc(float x) {
    if (abs(x) < 0.0001) {
        return 1.0;
    }
    float v = x * 3.14159265359;
    return sin(v) / v;
}

float lanczos(float x) {
    if (abs(x) >= 3.0) {
        return 0.0;
    }
    return sinc(x) * sinc(x / 3.0);
}

// Lanczos-3 resampling of the scene's mip level, widened by the texels per output pixel
// when the picture shrinks.
vec3 sample_image(vec2 at) {
    int lod = int(scene.effects.z);
    ivec2 size = textureSize(sampler2D(image, image_sampler), lod);
    vec2 d = vec2(size);
    vec2 position = at * d - 0.5;
    vec2 base = floor(position);
    vec2 span = max(vec2(1.0), d / (scene.rect.zw * scene.camera.x));
    ivec2 r = ivec2(ceil(3.0 * span));
    vec3 sum = vec3(0.0);
    float weights = 0.0;
    for (int y = 1 - r.y; y <= r.y; y++) {
        for (int x = 1 - r.x; x <= r.x; x++) {
            float weight = lanczos((base.y + float(y) - position.y) / span.y) *
                           lanczos((base.x + float(x) - position.x) / span.x);
            ivec2 texel = clamp(ivec2(base) + ivec2(x, y), ivec2(0), size - ivec2(1));
            vec3 value = texelFetch(sampler2D(image, image_sampler), texel, lod).rgb;
            sum += value * weight;
            weights += weight;
        }
    }
    return clamp(sum / weights, vec3(0.0), vec3(1.0));
}

void main_pass() {
    vec2 p = gl_FragCoord.xy;
    float unit = scene.effects.y;
    float m = clamp((p.x + p.y) / (scene.canvas.x + scene.canvas.y), 0.0, 1.0);
    vec3 background = scene.color_a.rgb * (1.0 - m) + scene.color_b.rgb * m;
    vec2 local = p - scene.rect.xy;

    float sd = max(0.0, rounded_distance(local - vec2(0.0, 12.0 * unit), scene.rect.zw, scene.camera.w));
    float falloff = sd / (22.0 * unit);
    float shadow = exp(-0.5 * falloff * falloff) * scene.effects.x * 0.58;
    background = background * (1.0 - shadow);

    float d = rounded_distance(local, scene.rect.zw, scene.camera.w);
    float coverage = clamp(0.5 - d, 0.0, 1.0);
    if (coverage <= 0.0) {
        color = vec4(background, 1.0);
        return;
    }
    vec2 at = (local / scene.rect.zw) / scene.camera.x + (1.0 - 1.0 / scene.camera.x) * scene.camera.yz;
    color = vec4(background * (1.0 - coverage) + sample_image(at) * coverage, 1.0);
}

// The bound view holds the level above alone; linear filtering at half size averages
// each 2 x 2 block of it.
void mip_pass() {
    color = textureLod(sampler2D(image, image_sampler), uv, 0.0);
}

void overlay_pass() {
    vec2 p = gl_FragCoord.xy;
    vec2 local = p - scene.rect.xy;
    float coverage = clamp(0.5 - rounded_distance(local, scene.rect.zw, scene.camera.w), 0.0, 1.0);
    if (coverage <= 0.0) {
        discard;
    }
    vec2 at = local / scene.rect.zw;
    if (scene.effects.w > 0.5) {
        at.x = 1.0 - at.x;
    }
    // The square bubble shows the centre of the frame, cropping its longer side.
    float ratio = scene.canvas.z / scene.canvas.w;
    if (ratio > 1.0) {
        at.x = (at.x - 0.5) / ratio + 0.5;
    } else {
        at.y = (at.y - 0.5) * ratio + 0.5;
    }
    color = vec4(sample_image(at), coverage);
}

// The build compiles this file once per stage, naming the stage's function with ENTRY.
void main() {
    ENTRY();
}
