// Resumable download of a speech model into the models folder, installed under its final name
// only after its SHA-256 digest matched.
//
//   auto path = download_model_file(data_dir / "models", "ggml-small-q8_0.bin", sha256_hex, 264,
//                                    [&](std::uint64_t downloaded, std::uint64_t total) { ... });
//
// Bytes arrive in "<file>.part"; an interrupted download leaves them there and the next call asks
// the server for the rest ("Range: bytes=N-"). A finished file whose digest differs is deleted, so
// the attempt after that starts over. An existing final file is returned at once, unexamined.
//
// Verification takes no second pass: each piece of the body is written and hashed, on two helper
// threads, while the next one arrives; on resume the bytes already on disk are hashed first, while
// the request for the rest is on its way.
//
// Blocks the calling thread for the whole transfer; there is no cancellation. At most one download
// may run per process at a time (the caller guarantees it): nothing here guards the files against
// two runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http/http_client.h"

namespace sonvar {

// Where the model files are published; a model's URL is this base followed by its file name.
inline constexpr std::string_view MODEL_BASE_URL = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";
// Replaces MODEL_BASE_URL when set and not empty (a mirror, or a loopback server in tests). A base
// without a final "/" gets one.
inline constexpr const char* MODEL_BASE_URL_ENV = "SONVAR_MODEL_BASE_URL";

// Called on the downloading thread, synchronously, between reads: `downloaded` counts the bytes
// of the model in the partial file (earlier attempts included), `total` the expected size of the
// whole file (announced by the server, or estimated from the catalogue size and then never
// corrected). Once before the first byte, after every further 4 MiB, and once at the end.
using DownloadProgressCallback = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// The model's address: the base (MODEL_BASE_URL or its override) followed by the file name.
[[nodiscard]] std::string model_url(std::string_view file_name);

// Downloads `file_name` into `models_dir` (created with its parents if missing), resuming a
// partial file, and returns the installed file's path. `size_mb` (MiB) estimates the total when
// the server announces no length. Every failure is a CoreError of kind Model.
[[nodiscard]] CoreResult<std::filesystem::path> download_model_file(const std::filesystem::path& models_dir,
                                                                    std::string_view file_name,
                                                                    std::string_view expected_sha256,
                                                                    std::uint32_t size_mb,
                                                                    const DownloadProgressCallback& on_progress);

// Hashes `partial` from disk; on a match (hex digits compared regardless of case) renames it to `final_path`
// and returns that, otherwise deletes it and fails.
[[nodiscard]] CoreResult<std::filesystem::path> verify_and_install_model(const std::filesystem::path& partial,
                                                                         const std::filesystem::path& final_path,
                                                                         std::string_view expected_sha256);

// The download client of the process (connect time-out 15 s; 3600 s for the response and then for
// each single read of the body), separate from the API client. Created on first use, exactly once
// even when several threads get there together, and kept until the process ends. Falls back to
// the client's plain default configuration if it cannot be built with these settings.
[[nodiscard]] const HttpClient& download_http_client();

}  // namespace sonvar
