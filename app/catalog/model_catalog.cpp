/*
 * Scans the fixed catalogue for an id, returning a pointer into that constant table, and derives
 * model paths from ids alone.
 */
#include "app/catalog/model_catalog.h"

#include <fmt/format.h>

namespace sonvar {

const ModelInfo* find_model(std::string_view id) {
    for (const auto& m : MODEL_CATALOG) {
        if (m.id == id) return &m;
    }
    return nullptr;
}

std::filesystem::path model_path(const std::filesystem::path& data_dir, std::string_view id) {
    return data_dir / "models" / fmt::format("ggml-{}.bin", id);
}

}  // namespace sonvar
