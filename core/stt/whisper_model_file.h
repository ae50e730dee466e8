// The structure check a Whisper model file passes before whisper.cpp is given it.
//
// whisper.cpp 1.9.1 trusts the file it loads: it reads past the end of a truncated file without
// noticing, accepts a file cut before its first tensor as an "empty model", aborts the process on
// some corrupted header fields, and loads an all-f32 model that aborts at its first transcription.
// So the header and every tensor record are checked here first, without reading the weights.
#pragma once

#include <expected>
#include <string>

namespace sonvar {

// Passes when the file is a regular file holding, in order: the ggml magic, the 11
// hyper-parameters (sane, consistent with each other, a file type whisper.cpp can run), the mel
// filter bank, the token table (no longer than the vocabulary, with short tokens and the " "
// token that blank suppression looks up), and then
// exactly the tensors those hyper-parameters call for, each once, with the shape whisper.cpp
// expects and its data complete, up to the last byte of the file. The error is a short English
// reason for the debug log.
[[nodiscard]] std::expected<void, std::string> check_whisper_model_file(const std::string& path);

}  // namespace sonvar
