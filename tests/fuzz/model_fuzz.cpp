// Fuzzes the model-file check, whisper.cpp's load and one transcription. The input picks the
// shape of a generated model (small dimensions, so each run is quick) and then patches bytes of
// the written file; whatever passes the check must load and transcribe a second of silence.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/stt/local.h"
#include "tests/fixtures/tiny_whisper_model.h"

namespace {

constexpr std::size_t kShapeBytes = 9;
constexpr std::size_t kPatchBytes = 5;  // a 32-bit offset, then a byte to XOR there
constexpr std::size_t kMaxPatches = 16;

sonvar::test::TinyWhisperModelShape shape_of(const std::uint8_t* b) {
    sonvar::test::TinyWhisperModelShape s;
    s.vocab = 51862 + b[0] % 6;
    s.audio_ctx = 1 + b[1] % 32;
    s.state = 4 * (1 + b[2] % 4);
    s.heads = 1 + b[3] % 4;
    s.layers = 1 + b[4] % 3;
    s.text_ctx = 1 + b[5] % 16;
    s.mels = 1 + b[6] % 96;
    switch (b[7] % 3) {
        case 0: s.text_tokens = 50257; break;
        case 1: s.text_tokens = s.vocab - 2 + b[8] % 4; break;
        default: s.text_tokens = 221 + b[8] * 200; break;
    }
    return s;
}

// The written model of the last shape asked for: generating the weights costs more than the
// rest of a run, and mutations mostly keep the shape and change the patches.
const std::vector<char>* model_bytes(const std::uint8_t* shape_bytes, const std::string& path) {
    static std::array<std::uint8_t, kShapeBytes> cached_shape{};
    static std::vector<char> cached;
    static bool valid = false;
    if (valid && std::equal(cached_shape.begin(), cached_shape.end(), shape_bytes)) {
        return &cached;
    }
    valid = false;
    if (!sonvar::test::write_tiny_whisper_model(path, shape_of(shape_bytes))) {
        return nullptr;
    }
    std::ifstream in(path, std::ios::binary);
    cached.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::copy(shape_bytes, shape_bytes + kShapeBytes, cached_shape.begin());
    valid = !cached.empty();
    return valid ? &cached : nullptr;
}

// The model file of this process, removed when the fuzzer ends normally.
struct ModelPath {
    std::string path = "/dev/shm/sonvar-model-fuzz-" + std::to_string(::getpid()) + ".bin";
    ModelPath() = default;
    ModelPath(const ModelPath&) = delete;
    ModelPath& operator=(const ModelPath&) = delete;
    ~ModelPath() { ::unlink(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kShapeBytes) {
        return 0;
    }
    static const ModelPath file;
    const std::string& path = file.path;
    const std::vector<char>* model = model_bytes(data, path);
    if (model == nullptr) {
        return 0;
    }
    std::vector<char> bytes = *model;
    for (std::size_t at = kShapeBytes, n = 0; at + kPatchBytes <= size && n < kMaxPatches; at += kPatchBytes, ++n) {
        std::uint32_t offset = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            offset |= static_cast<std::uint32_t>(data[at + i]) << (8U * i);
        }
        bytes[offset % bytes.size()] ^= static_cast<char>(data[at + 4]);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    const auto engine = sonvar::load_whisper_model(path, "fuzz");
    if (engine) {
        (void)sonvar::transcribe_local(*engine, sonvar::AudioClip{std::vector<float>(16000), 16000}, "es");
    }
    return 0;
}
