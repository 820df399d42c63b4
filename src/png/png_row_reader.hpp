// A PNG decoder that hands out rows one after another (libpng's sequential
// row interface), with a bounded buffer: one row for a progressive file, the
// whole image only for an interlaced one, whose last pass completes the rows.
//
// Samples come out as the tool holds them: 8 bits, or 16 bits in the machine's
// byte order; grey, grey + alpha, RGB or RGBA as stored; low bit depths are
// scaled to 8 bits, a palette becomes RGB, or RGBA when the file has a tRNS
// chunk. No other transformation is applied (no gamma, no sBIT, no tRNS for
// grey or RGB). Metadata chunks are skipped: the caller reads them itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tresvale::png {

struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;        // of the decoded rows: 1 to 4
    std::uint32_t bit_depth = 0;       // of the decoded rows: 8 or 16
    bool interlaced = false;
    std::size_t row_bytes = 0;         // of one decoded row
};

struct DecoderState;  // libpng's structures and the error text

class PngRowReader {
public:
    // Reads the header and the chunks before the pixels from `fd` (a
    // descriptor of its own, closed by the reader), from the file's start.
    // Refuses an image of more than `max_pixels` pixels before any pixel
    // memory is allocated. On failure returns null with `error` set.
    static std::unique_ptr<PngRowReader> open(int fd, std::uint64_t max_pixels, std::string& error);
    ~PngRowReader();
    PngRowReader(const PngRowReader&) = delete;
    PngRowReader& operator=(const PngRowReader&) = delete;

    const PngHeader& header() const noexcept { return header_; }
    std::uint32_t next_row() const noexcept { return next_row_; }

    // Decodes the next `rows` rows into `out`, one after another, each
    // `row_bytes` long. False with `error` set when the data is damaged;
    // the reader is unusable afterwards.
    bool read_rows(std::uint8_t* out, std::uint32_t rows, std::string& error);

private:
    PngRowReader() = default;
    bool decode_whole(std::string& error);

    DecoderState* state_ = nullptr;
    PngHeader header_;
    std::uint32_t next_row_ = 0;
    bool failed_ = false;
    std::vector<std::uint8_t> whole_;  // an interlaced image, once decoded
};

}  // namespace tresvale::png
