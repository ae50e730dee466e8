/*
 * Walks through a ggml Whisper file in file order and stops with a reason at the first thing that
 * does not fit. check_whisper_model_file opens the file and wraps it in a Reader; check_contents
 * then takes the header, mel filters and token table, and check_tensors the rest. The Reader holds
 * the single file position, so each step relies on the one before having consumed exactly its own
 * bytes. The header's numbers are checked first because the later steps compute sizes, names and
 * shapes from them. Weights are skipped by length, not read.
 */
#include "core/stt/whisper_model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <ggml.h>
#include <whisper.h>

#include "core/error.h"

namespace sonvar {

namespace {

// Reader::value copies file bytes straight into integers, with no swapping.
static_assert(std::endian::native == std::endian::little, "ggml model files are little-endian");

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;
constexpr std::int32_t kFilterBins = 201;  // 1 + 400 / 2: whisper.cpp's FFT size is fixed
// Every Whisper vocabulary has at least the English one's 51864 tokens; whisper.cpp indexes its
// special tokens at fixed positions below that.
constexpr std::int32_t kMinVocab = 51864;
// Above the English vocabulary every extra token is a language, and whisper.cpp names the
// language tokens it adds from its own table: a language beyond that table is a null name.
constexpr std::int32_t kVocabBeforeLanguages = 51766;
// The first batch of every decoding holds the start-of-transcript prompt: start, language, task
// and (for distilled models, which always get it) no-timestamps. A shorter text context overflows
// the batch.
constexpr std::int32_t kMinTextCtx = 4;
// Tokens are short pieces of text; whisper.cpp allocates what the length field says.
constexpr std::uint32_t kMaxTokenBytes = 1024;
// Keeps the map of expected tensors bounded: 1024 layers on each side make 11 + 15 * 1024 + 24 *
// 1024 = 39947 names.
constexpr std::int32_t kMaxLayers = 1024;
// Bounds the buffer allocated for a name before it is looked up.
constexpr std::int32_t kMaxNameLength = 256;
constexpr int kQuantVersionFactor = 1000;  // ftype = version * 1000 + file type

using Reason = std::unexpected<std::string>;

// Owns the descriptor. Copying is deleted because two owners would close it twice; a negative
// value from a failed open may be stored and is not closed.
struct FileDescriptor {
    explicit FileDescriptor(int f) : fd(f) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int fd;
};

// Sequential reads with a buffer; skipping over weights costs no I/O.
class Reader {
public:
    Reader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    // Cannot wrap below zero: bytes and skip refuse a request beyond the end before they move
    // offset_.
    [[nodiscard]] std::uint64_t remaining() const { return size_ - offset_; }

    // A request past the end of the file fails before anything is copied. A failed read midway
    // also returns false, but may leave part of out filled, so the contents count only on true.
    [[nodiscard]] bool bytes(void* out, std::size_t n) {
        if (n > remaining()) {
            return false;
        }
        auto* dest = static_cast<unsigned char*>(out);
        while (n > 0) {
            if (begin_ == end_ && !refill()) {
                return false;
            }
            const std::size_t take = std::min(n, end_ - begin_);
            std::memcpy(dest, buffer_.data() + begin_, take);
            dest += take;
            begin_ += take;
            offset_ += take;
            n -= take;
        }
        return true;
    }

    template <typename T>
    [[nodiscard]] bool value(T& out) {
        // Going through a byte array avoids alignment and aliasing trouble, and leaves out
        // untouched when the read fails.
        std::array<unsigned char, sizeof(T)> raw{};
        if (!bytes(raw.data(), raw.size())) {
            return false;
        }
        out = std::bit_cast<T>(raw);
        return true;
    }

    [[nodiscard]] bool skip(std::uint64_t n) {
        if (n > remaining()) {
            return false;
        }
        // With 100 bytes buffered, skipping 40 just moves begin_. Skipping 5000 empties the buffer
        // and adds 5000 to offset_, so the next refill reads from the new place and the bytes
        // between are not read.
        const std::uint64_t buffered = end_ - begin_;
        if (n <= buffered) {
            begin_ += static_cast<std::size_t>(n);
        } else {
            begin_ = end_ = 0;
        }
        offset_ += n;
        return true;
    }

private:
    // Called when the buffer is used up, so overwriting it loses nothing.
    bool refill() {
        for (;;) {
            // pread takes the position from offset_, which is what lets skip work without a seek.
            // A short read is fine, because bytes keeps asking until it has enough.
            const ssize_t got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(offset_));
            if (got > 0) {
                begin_ = 0;
                end_ = static_cast<std::size_t>(got);
                return true;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // Reached on a read error, and on end of file if the file has shrunk since its size
            // was taken.
            return false;
        }
    }

    int fd_;
    std::uint64_t size_;
    // File position of the next byte to hand out; while the buffer is not empty, that byte is
    // buffer_[begin_].
    std::uint64_t offset_ = 0;
    std::array<unsigned char, 64 * 1024> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

struct HyperParameters {
    std::int32_t n_vocab = 0;
    std::int32_t n_audio_ctx = 0;
    std::int32_t n_audio_state = 0;
    std::int32_t n_audio_head = 0;
    std::int32_t n_audio_layer = 0;
    std::int32_t n_text_ctx = 0;
    std::int32_t n_text_state = 0;
    std::int32_t n_text_head = 0;
    std::int32_t n_text_layer = 0;
    std::int32_t n_mels = 0;
    std::int32_t ftype = 0;
};

using Shape = std::array<std::int64_t, 4>;  // fastest dimension first, missing ones are 1

// The file types whisper.cpp can run. On a value it cannot map to a weight type ggml aborts the
// process while loading; an all-f32 model loads but aborts in the first convolution, which needs
// f16 kernels.
bool usable_file_type(std::int32_t ftype) {
    // 2007 splits into version 2 and type 7, which is GGML_FTYPE_MOSTLY_Q8_0 and passes; 2000
    // leaves type 0, all f32, and is refused. The values between Q4_1 and Q8_0 are refused too.
    // The sign is tested on ftype itself, since -1000 would also leave 0.
    const std::int32_t type = ftype % kQuantVersionFactor;
    return ftype >= 0 && type != GGML_FTYPE_ALL_F32 && type <= GGML_FTYPE_MOSTLY_Q1_0 &&
           (type <= GGML_FTYPE_MOSTLY_Q4_1 || type >= GGML_FTYPE_MOSTLY_Q8_0);
}

std::expected<void, std::string> check_hyper_parameters(const HyperParameters& h) {
    const auto positive = [](std::int32_t v) { return v > 0; };
    // Comes first because the head counts are divisors further down and the layer counts are later
    // converted to unsigned.
    if (!positive(h.n_audio_ctx) || !positive(h.n_audio_state) || !positive(h.n_audio_head) ||
        !positive(h.n_audio_layer) || !positive(h.n_text_ctx) || !positive(h.n_text_state) ||
        !positive(h.n_text_head) || !positive(h.n_text_layer) || !positive(h.n_mels)) {
        return Reason("hyper-parameter not positive");
    }
    // Language ids start at 0, hence the + 1. With 99 as the highest id, the largest vocabulary
    // accepted is 51766 + 99 + 1 = 51866.
    if (h.n_vocab < kMinVocab || h.n_vocab > kVocabBeforeLanguages + whisper_lang_max_id() + 1) {
        return Reason(fmt::format("vocabulary of {} tokens", h.n_vocab));
    }
    if (h.n_text_ctx < kMinTextCtx) {
        return Reason(fmt::format("text context of {} tokens", h.n_text_ctx));
    }
    if (h.n_audio_layer > kMaxLayers || h.n_text_layer > kMaxLayers) {
        return Reason("too many layers");
    }
    // The decoder's cross-attention works on the encoder's output, so both widths must match. Each
    // head takes an equal share: a width of 512 fits 8 heads of 64, but not 7.
    if (h.n_audio_state != h.n_text_state || h.n_audio_state % h.n_audio_head != 0 ||
        h.n_text_state % h.n_text_head != 0) {
        return Reason("state widths and heads do not fit together");
    }
    if (!usable_file_type(h.ftype)) {
        return Reason(fmt::format("unusable file type {}", h.ftype));
    }
    return {};
}

// The tensors whisper.cpp creates for these hyper-parameters, by name.
std::map<std::string, Shape> expected_tensors(const HyperParameters& h) {
    const std::int64_t a = h.n_audio_state;
    const std::int64_t t = h.n_text_state;
    // These eleven tensors exist once per model; the 11 in check_tensors' count stands for them
    // and must change along with this list.
    std::map<std::string, Shape> out{
        {"encoder.positional_embedding", {a, h.n_audio_ctx, 1, 1}},
        {"encoder.conv1.weight", {3, h.n_mels, a, 1}},
        {"encoder.conv1.bias", {1, a, 1, 1}},
        {"encoder.conv2.weight", {3, a, a, 1}},
        {"encoder.conv2.bias", {1, a, 1, 1}},
        {"encoder.ln_post.weight", {a, 1, 1, 1}},
        {"encoder.ln_post.bias", {a, 1, 1, 1}},
        {"decoder.positional_embedding", {t, h.n_text_ctx, 1, 1}},
        {"decoder.token_embedding.weight", {t, h.n_vocab, 1, 1}},
        {"decoder.ln.weight", {t, 1, 1, 1}},
        {"decoder.ln.bias", {t, 1, 1, 1}},
    };
    // Adds one layer's tensors: six for the MLP and nine for each attention, so 15 for an encoder
    // layer and 24 for a decoder layer, which has cross-attention as well. check_tensors repeats
    // these numbers in its count. The prefix ends in a dot, giving names such as
    // "encoder.blocks.0.attn.query.weight".
    const auto block = [&out](const std::string& prefix, std::int64_t s, bool cross) {
        const Shape vec{s, 1, 1, 1};
        const Shape square{s, s, 1, 1};
        out[prefix + "mlp_ln.weight"] = vec;
        out[prefix + "mlp_ln.bias"] = vec;
        out[prefix + "mlp.0.weight"] = {s, 4 * s, 1, 1};
        out[prefix + "mlp.0.bias"] = {4 * s, 1, 1, 1};
        out[prefix + "mlp.2.weight"] = {4 * s, s, 1, 1};
        out[prefix + "mlp.2.bias"] = vec;
        const auto attention = [&](const std::string& attn) {
            out[prefix + attn + "_ln.weight"] = vec;
            out[prefix + attn + "_ln.bias"] = vec;
            out[prefix + attn + ".query.weight"] = square;
            out[prefix + attn + ".query.bias"] = vec;
            // The key projection has no bias, so a file that carries one is refused as having an
            // unexpected tensor.
            out[prefix + attn + ".key.weight"] = square;
            out[prefix + attn + ".value.weight"] = square;
            out[prefix + attn + ".value.bias"] = vec;
            out[prefix + attn + ".out.weight"] = square;
            out[prefix + attn + ".out.bias"] = vec;
        };
        attention("attn");
        if (cross) {
            attention("cross_attn");
        }
    };
    for (std::int32_t i = 0; i < h.n_audio_layer; ++i) {
        block(fmt::format("encoder.blocks.{}.", i), a, false);
    }
    for (std::int32_t i = 0; i < h.n_text_layer; ++i) {
        block(fmt::format("decoder.blocks.{}.", i), t, true);
    }
    return out;
}

std::expected<void, std::string> check_tensors(Reader& in, const HyperParameters& h) {
    // Every record takes its three fields, a dimension and a name of at least one byte, so a file
    // too short for the count is refused before the names are built.
    constexpr std::uint64_t kSmallestRecord = 5 * sizeof(std::int32_t) + 1;
    // Six layers on each side give 11 + 90 + 144 = 245 tensors, which need at least 245 * 21 =
    // 5145 bytes. The layer counts are widened first so that the sum is done in 64 bits.
    const auto count = 11 + 15 * static_cast<std::uint64_t>(h.n_audio_layer) +
                       24 * static_cast<std::uint64_t>(h.n_text_layer);
    if (count * kSmallestRecord > in.remaining()) {
        return Reason(fmt::format("no room for {} tensors", count));
    }
    std::map<std::string, Shape> expected = expected_tensors(h);
    // Saved now because the map shrinks as tensors are found.
    const std::size_t wanted = expected.size();
    std::size_t seen = 0;
    // Runs to the last byte of the file, so bytes after the final tensor are taken for another
    // record and refused.
    while (in.remaining() > 0) {
        std::int32_t n_dims = 0;
        std::int32_t name_length = 0;
        std::int32_t type = 0;
        if (!in.value(n_dims) || !in.value(name_length) || !in.value(type)) {
            return Reason(fmt::format("tensor record {} cut short", seen));
        }
        // The type must be in range before the ggml calls below, which use it to look up the
        // type's properties.
        if (n_dims < 1 || n_dims > 4 || name_length < 1 || name_length > kMaxNameLength || type < 0 ||
            type >= GGML_TYPE_COUNT) {
            return Reason(fmt::format("tensor record {} malformed", seen));
        }
        const auto ggml_type_of = static_cast<ggml_type>(type);
        const std::int64_t block = ggml_blck_size(ggml_type_of);
        const std::size_t block_bytes = ggml_type_size(ggml_type_of);
        if (block <= 0 || block_bytes == 0) {
            return Reason(fmt::format("tensor record {} has the retired type {}", seen, type));
        }
        // Dimensions the record leaves out stay 1, as in the expected shapes, so the two arrays
        // compare directly.
        Shape shape{1, 1, 1, 1};
        std::int64_t elements = 1;
        for (std::int32_t d = 0; d < n_dims; ++d) {
            std::int32_t extent = 0;
            if (!in.value(extent)) {
                return Reason(fmt::format("tensor record {} cut short", seen));
            }
            if (extent < 1) {
                return Reason(fmt::format("tensor record {} has an empty dimension", seen));
            }
            shape[static_cast<std::size_t>(d)] = extent;
            // Cannot overflow 64 bits: elements is at most 2^31 - 1 after each round, and so is
            // the extent it is multiplied by.
            elements *= extent;
            // whisper.cpp counts elements in 32 bits
            if (elements > std::numeric_limits<std::int32_t>::max()) {
                return Reason(fmt::format("tensor record {} too large", seen));
            }
        }
        std::string name(static_cast<std::size_t>(name_length), '\0');
        if (!in.bytes(name.data(), name.size())) {
            return Reason(fmt::format("tensor record {} cut short", seen));
        }
        // Found names are erased below, so a second record with the same name ends up here as
        // well.
        const auto it = expected.find(name);
        if (it == expected.end()) {
            return Reason("unexpected or repeated tensor " + debug_quote(name));
        }
        if (it->second != shape) {
            return Reason("wrong shape of tensor " + debug_quote(name));
        }
        // Rows are stored in whole blocks. This also makes the division of elements by block below
        // exact.
        if (shape[0] % block != 0) {
            return Reason("partial block in tensor " + debug_quote(name));
        }
        // A 512 x 512 tensor in blocks of 32 elements and 18 bytes takes 262144 / 32 * 18 = 147456
        // bytes.
        const auto data_bytes = static_cast<std::uint64_t>(elements / block) * block_bytes;
        if (!in.skip(data_bytes)) {
            return Reason("tensor " + debug_quote(name) + " cut short");
        }
        expected.erase(it);
        ++seen;
    }
    // Unknown and repeated names were refused above, so a difference here means missing tensors.
    if (seen != wanted) {
        return Reason(fmt::format("{} of {} tensors present", seen, wanted));
    }
    return {};
}

std::expected<void, std::string> check_contents(Reader& in) {
    std::uint32_t magic = 0;
    if (!in.value(magic) || magic != kGgmlMagic) {
        return Reason("not a ggml file");
    }

    HyperParameters h;
    // The list is in file order; reordering it would put values into the wrong fields without a
    // read error.
    for (std::int32_t* field : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer,
                                &h.n_text_ctx, &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels, &h.ftype}) {
        if (!in.value(*field)) {
            return Reason("header cut short");
        }
    }
    if (auto ok = check_hyper_parameters(h); !ok) {
        return ok;
    }

    std::int32_t n_mel = 0;
    std::int32_t n_fft = 0;
    if (!in.value(n_mel) || !in.value(n_fft)) {
        return Reason("mel filters cut short");
    }
    if (n_mel != h.n_mels || n_fft != kFilterBins) {
        return Reason(fmt::format("mel filters of {}x{}", n_mel, n_fft));
    }
    // For 80 mel bands this is 80 * 201 * 4 = 64320 bytes. Both factors have passed the checks
    // above, so the product cannot overflow.
    if (!in.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * sizeof(float))) {
        return Reason("mel filters cut short");
    }

    // whisper.cpp sizes its logits by the header's vocabulary and fills in the tokens the table
    // lacks, but aborts at the first transcription when the table holds more.
    std::int32_t n_tokens = 0;
    if (!in.value(n_tokens) || n_tokens < 0 || n_tokens > h.n_vocab) {
        return Reason("bad token count");
    }
    // Each token has at least its four-byte length field, so an impossible count is refused before
    // the loop starts.
    if (static_cast<std::uint64_t>(n_tokens) * sizeof(std::uint32_t) > in.remaining()) {
        return Reason("token table cut short");
    }
    bool has_space = false;
    for (std::int32_t i = 0; i < n_tokens; ++i) {
        std::uint32_t length = 0;
        if (!in.value(length)) {
            return Reason("token table cut short");
        }
        if (length > kMaxTokenBytes) {
            return Reason(fmt::format("token {} of {} bytes", i, length));
        }
        // Only a one-byte token can be the space, so longer ones are skipped unread. An empty
        // token also takes the skip and is accepted.
        if (length == 1) {
            char c = 0;
            if (!in.value(c)) {
                return Reason("token table cut short");
            }
            has_space = has_space || c == ' ';
        } else if (!in.skip(length)) {
            return Reason("token table cut short");
        }
    }
    if (!has_space) {
        return Reason("no \" \" token");
    }

    return check_tensors(in, h);
}

}  // namespace

std::expected<void, std::string> check_whisper_model_file(const std::string& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        return Reason(std::error_code(errno, std::generic_category()).message());
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so that type and size belong to the very file being
    // read.
    if (::fstat(file.fd, &st) != 0) {
        return Reason(std::error_code(errno, std::generic_category()).message());
    }
    // A directory can be opened read-only too, and st_size is a usable end of data only for a
    // regular file.
    if (!S_ISREG(st.st_mode)) {
        return Reason("not a regular file");
    }
    // On the heap because the Reader contains its 64 KiB buffer. It is declared after the
    // descriptor it borrows, and so is destroyed before it.
    const auto reader = std::make_unique<Reader>(file.fd, static_cast<std::uint64_t>(st.st_size));
    return check_contents(*reader);
}

}  // namespace sonvar
