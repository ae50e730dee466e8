// The fixed catalogue of downloadable Whisper models and where their files live.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace sonvar {

struct ModelInfo {
    std::string_view id;
    std::string_view display_name;
    std::string_view file_name;
    std::uint32_t size_mb;  // MB of 1,048,576 bytes; estimates the total when a server sends no length
    std::uint32_t min_ram_gb;
    std::string_view sha256;  // of the file published under file_name
};

inline constexpr std::array<ModelInfo, 3> MODEL_CATALOG{{
    {"large-v3-turbo-q5_0", "Turbo (recomendado)", "ggml-large-v3-turbo-q5_0.bin", 574, 16,
     "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"},
    {"large-v3-turbo-q8_0", "Turbo — máxima calidad", "ggml-large-v3-turbo-q8_0.bin", 874, 16,
     "317eb69c11673c9de1e1f0d459b253999804ec71ac4c23c17ecf5fbe24e259a1"},
    {"small-q8_0", "Compacto (equipos con poca RAM)", "ggml-small-q8_0.bin", 264, 8,
     "49c8fb02b65e6049d5fa6c04f81f53b867b5ec9540406812c643f177317f779f"},
}};

// Exact, case-sensitive match on the id; nullptr when the id is not in the catalogue.
[[nodiscard]] const ModelInfo* find_model(std::string_view id);

// <data_dir>/models/ggml-<id>.bin, for any id (the catalogue is not consulted).
[[nodiscard]] std::filesystem::path model_path(const std::filesystem::path& data_dir, std::string_view id);

}  // namespace sonvar
