// libpng reports errors by longjmp. Every call into it happens in one of the
// plain functions below, which set the jump target and hold nothing with a
// destructor, so the jump skips no C++ cleanup; the error text travels back in
// the decoder state.

#include "png/png_row_reader.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace tresvale::png {

// The pointers start null so that the destructor can tell how far open() got. The message is a
// fixed array because the error handler leaves by a jump, which would skip the destructor of a
// string built there.
struct DecoderState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* file = nullptr;
    char message[256] = {};
};

namespace {

// Must not return to libpng. The text is copied, cut to 255 characters, before the jump abandons
// the frames that may hold it; the 1 makes the waiting setjmp return non-zero, which its function
// reports as failure.
extern "C" void on_error(png_structp png, png_const_charp text) {
    auto* state = static_cast<DecoderState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", text != nullptr ? text : "unknown error");
    png_longjmp(png, 1);
}

extern "C" void on_warning(png_structp, png_const_charp) {}  // nothing reaches stderr

// Chunks the caller reads itself, and that libpng would otherwise inflate.
constexpr png_byte skipped_chunks[] = "iCCP\0" "iTXt\0" "tEXt\0" "zTXt\0" "eXIf\0" "sPLT\0";
// Any chunk libpng still keeps in memory is at most this large.
constexpr png_alloc_size_t chunk_limit = 8u << 20;

// 0 on success; otherwise state->message says why.
int start_decoder(DecoderState* state, std::uint64_t max_pixels, PngHeader* header) {
    // Each function sets its own target, because a jump into a frame that has already returned is
    // undefined.
    if (setjmp(png_jmpbuf(state->png)) != 0) return 1;
    png_structp png = state->png;
    png_infop info = state->info;
    png_init_io(png, state->file);
    // Lifts libpng's own limits on width and height to the largest the format allows, leaving the
    // pixel count below to decide.
    png_set_user_limits(png, 0x7fffffffu, 0x7fffffffu);
    png_set_chunk_malloc_max(png, chunk_limit);
    png_set_chunk_cache_max(png, 1000);
    // Each name takes 5 bytes with its NUL. The array is 31 bytes with the literal's own
    // terminator, and 31 / 5 gives the 6 names.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, skipped_chunks,
                                static_cast<int>(sizeof skipped_chunks / 5));
    // An empty list sets the default for chunks libpng does not know, so those are dropped too.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    // Widened before multiplying: 70000 x 70000 is 4.9 billion, which would wrap in 32 bits and
    // slip under the limit.
    if (static_cast<std::uint64_t>(width) * height > max_pixels) {
        std::snprintf(state->message, sizeof state->message,
                      "%u x %u is %llu pixels, beyond the pixel limit of %llu", width, height,
                      static_cast<unsigned long long>(static_cast<std::uint64_t>(width) * height),
                      static_cast<unsigned long long>(max_pixels));
        return 1;
    }
    const int colour = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (colour == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);  // RGBA when a tRNS chunk gives alphas
    } else if (depth < 8) {
        // Outside palettes only grey has depths below 8. Values are scaled, not just unpacked: a
        // 2-bit 2 becomes 170.
        png_set_expand_gray_1_2_4_to_8(png);
    }
    if (depth == 16) {
        // PNG stores 16-bit samples high byte first. A first byte of 1 means the machine stores
        // the low byte first, so the samples need swapping.
        const std::uint16_t probe = 1;
        unsigned char first;
        std::memcpy(&first, &probe, 1);
        if (first == 1) png_set_swap(png);
    }
    header->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    if (header->interlaced) png_set_interlace_handling(png);
    // Has to follow the transformations and precede the getters, which then describe converted
    // rows: a 4-bit palette image 10 pixels wide reports 3 channels, depth 8 and 30 bytes per row
    // when it has no tRNS chunk.
    png_read_update_info(png, info);
    header->width = width;
    header->height = height;
    header->channels = png_get_channels(png, info);
    header->bit_depth = png_get_bit_depth(png, info);
    header->row_bytes = png_get_rowbytes(png, info);
    return 0;
}

// After an error, `out` may already hold some of the rows.
int decode_rows(DecoderState* state, std::uint8_t* out, std::size_t row_bytes, std::uint32_t rows) {
    if (setjmp(png_jmpbuf(state->png)) != 0) return 1;
    for (std::uint32_t i = 0; i < rows; ++i) png_read_row(state->png, out + i * row_bytes, nullptr);
    return 0;
}

// libpng runs all the passes over the same row pointers, so the rows must stay in place until it
// returns.
int decode_image(DecoderState* state, png_bytepp rows) {
    if (setjmp(png_jmpbuf(state->png)) != 0) return 1;
    png_read_image(state->png, rows);
    return 0;
}

}  // namespace

std::unique_ptr<PngRowReader> PngRowReader::open(int fd, std::uint64_t max_pixels, std::string& error) {
    std::unique_ptr<PngRowReader> reader(new PngRowReader());
    auto* state = new DecoderState();
    // From here the reader owns the state, so each early return below frees whatever exists
    // through the destructor.
    reader->state_ = state;
    // The descriptor may share its offset with a buffered reader elsewhere.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        error = "cannot read the file from its start";
        return nullptr;
    }
    // On success the stream owns the descriptor and fclose closes it; before that, each failing
    // path has to close it by hand.
    state->file = fdopen(fd, "rb");
    if (state->file == nullptr) {
        ::close(fd);
        error = "cannot open the file";
        return nullptr;
    }
    state->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state, on_error, on_warning);
    if (state->png != nullptr) state->info = png_create_info_struct(state->png);
    // Covers both creations, since info stays null when the read structure could not be made.
    if (state->info == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    if (start_decoder(state, max_pixels, &reader->header_) != 0) {
        error = state->message;
        return nullptr;
    }
    return reader;
}

PngRowReader::~PngRowReader() {
    if (state_ == nullptr) return;
    if (state_->png != nullptr) png_destroy_read_struct(&state_->png, &state_->info, nullptr);
    if (state_->file != nullptr) std::fclose(state_->file);
    delete state_;
}

bool PngRowReader::decode_whole(std::string& error) {
    const std::size_t rows = header_.height;
    whole_.resize(rows * header_.row_bytes);
    std::vector<png_bytep> pointers(rows);
    for (std::size_t i = 0; i < rows; ++i) pointers[i] = whole_.data() + i * header_.row_bytes;
    if (decode_image(state_, pointers.data()) != 0) {
        error = state_->message;
        return false;
    }
    return true;
}

bool PngRowReader::read_rows(std::uint8_t* out, std::uint32_t rows, std::string& error) {
    if (failed_) {
        error = "the decoder failed earlier";
        return false;
    }
    // Written as a subtraction because next_row_ never passes the height, whereas next_row_ + rows
    // could wrap. With height 100 and next_row_ 90, 11 rows are refused; the decoder is untouched,
    // so a smaller request can follow.
    if (rows > header_.height - next_row_) {
        error = "rows beyond the end of the image";
        return false;
    }
    bool ok = true;
    if (header_.interlaced) {
        // An empty buffer means not decoded yet. It is also empty once the last row has gone out,
        // and the rows > 0 test stops a zero-row call from decoding again then.
        if (whole_.empty() && rows > 0) ok = decode_whole(error);
        if (ok && rows > 0)
            std::memcpy(out, whole_.data() + next_row_ * header_.row_bytes, rows * header_.row_bytes);
        // Swapping with an empty vector gives the memory back once the last row is out; clear()
        // would keep the capacity.
        if (ok && next_row_ + rows == header_.height) std::vector<std::uint8_t>().swap(whole_);
    } else if (decode_rows(state_, out, header_.row_bytes, rows) != 0) {
        error = state_->message;
        ok = false;
    }
    if (!ok) {
        // The failure sticks, since libpng cannot resume a read it left by a jump.
        failed_ = true;
        return false;
    }
    next_row_ += rows;
    return true;
}

}  // namespace tresvale::png
