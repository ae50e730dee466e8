#include "app/catalog/model_catalog.h"

#include <gtest/gtest.h>

namespace sonvar {
namespace {

TEST(ModelCatalog, LookUpIsExactAndPathsFollowTheFileNames) {
    for (const auto& m : MODEL_CATALOG) {
        EXPECT_EQ(find_model(m.id), &m);
        EXPECT_EQ(model_path("/data", m.id), std::filesystem::path("/data/models") / m.file_name);
        EXPECT_EQ(m.sha256.size(), 64u);
    }
    EXPECT_EQ(MODEL_CATALOG[0].id, "large-v3-turbo-q5_0");
    for (const char* id : {"Small-q8_0", "small-q8_0 ", "", "tiny"}) EXPECT_EQ(find_model(id), nullptr) << id;
    EXPECT_EQ(model_path("/data", "tiny"), std::filesystem::path("/data/models/ggml-tiny.bin"));
}

}  // namespace
}  // namespace sonvar
