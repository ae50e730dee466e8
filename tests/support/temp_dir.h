// A fresh folder under $TMPDIR (or /tmp) for one test, removed with everything in it afterwards.
// Unique per process and call, so tests running in parallel never share one.
#pragma once

#include <filesystem>

namespace sonvar::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace sonvar::test
